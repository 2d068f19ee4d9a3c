// The exported functions that make a ZIP item from a central record in memory and save an
// item's central record into memory.
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxStream.h"
#include "core/MxThrow.h"
#include "zip/ZipArchiveItem.h"

#include <new>

// Builds and saves central records through a temporary item, reporting every failure as a status
// code so that no exception reaches the caller. An MxException gives its own status, a failed
// allocation NoMemory and anything else ForeignException. Creating parses the bytes through a
// memory stream, while saving first prepares a plan and then writes the header from it.
uint32_t mxCreateZipArchiveItem(const MxBuffer& record, MxArchiveItemUpdate** item) {
  try {
    if (!item) return MxStatus::InvalidArgument;
    MxPtr<ZipArchiveItem> created = createZipArchiveItem();
    if (record.size() == 0) MX_THROW(MxStatus::InvalidArgument);
    MxPtr<MxStream> stream =
        mxCreateMemoryStream(const_cast<void*>(record.base()), record.size());
    created->readCentralHeader(stream.get(), 0, MxCodePage::Oem);
    // The caller's old item is released only after the record was read, so a record that fails to
    // parse leaves the pointer as it was.
    if (*item) (*item)->release();
    *item = static_cast<MxArchiveItemUpdate*>(created.detach());
    return MxStatus::Ok;
  } catch (const MxException& e) {
    return e.getStatus();
  } catch (const std::bad_alloc&) {
    return MxStatus::NoMemory;
  } catch (...) {
    return MxStatus::ForeignException;
  }
}

uint32_t mxSaveZipArchiveItemCD(MxArchiveItem* item, MxBuffer& out) {
  if (!item) return MxStatus::NullObject;
  try {
    MxPtr<ZipArchiveItem> zip(static_cast<ZipArchiveItem*>(item->getInterface(MxClsid::ZipArchiveItem)));
    if (!zip) {
      // Any other item is first turned into a ZIP item with the same values.
      zip = createZipArchiveItem();
      MxStat stat;
      item->getStat(stat, 1, nullptr);
      zip->setStat(stat, 0);
      zip->setDataOffset(item->getDataOffset(0), item->getVolume(0), 0);
      zip->updateItemFlags();
    }
    CentralHeaderPlan plan;
    const uint32_t total = zip->prepareCentralHeader(plan, 5, ZipWriteFlags::AlwaysZip64,
                                                     MxCodePage::Oem);
    // The plan fixes the exact length beforehand, so the buffer is allocated once and the same
    // plan must be passed to the writer.
    auto* bytes = static_cast<uint8_t*>(out.allocate(total, true));
    zip->writeCentralHeader(bytes, plan);
    return MxStatus::Ok;
  } catch (const MxException& e) {
    return e.getStatus();
  } catch (const std::bad_alloc&) {
    return MxStatus::NoMemory;
  } catch (...) {
    return MxStatus::ForeignException;
  }
}
