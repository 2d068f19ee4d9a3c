// The ZIP reader in sequential mode: items are extracted as their local headers pass by, the
// records found by their signatures, front to back, without the central directory.
#include <cstring>
#include <new>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "archive/ArchiveContext.h"
#include "core/MxThrow.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipBytes.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipScanStream.h"
#include "zip/ZipStatus.h"

namespace {

constexpr uint32_t kCancel = 4;
constexpr uint32_t kStop = 3;
constexpr uint32_t kSkipped = 1;
constexpr uint16_t kDataDescriptor = 0x0008;
constexpr uint16_t kMaskedHeader = 0x2000;
constexpr uint16_t kZip64Field = 0x0001;

bool hasExtraField(ZipArchiveItem* item, uint16_t wanted) {
  const uint8_t* position = item->getExtraData();
  uint32_t remaining = item->getExtraLength();
  uint16_t id = 0;
  uint32_t size = 0;
  while (position && remaining != 0) {
    const uint8_t* data = item->nextExtraField(position, &id, &size, &remaining);
    if (!data) break;
    if (id == wanted) return true;
    remaining -= size;
    position = data + size;
  }
  return false;
}

// Ends a scan that was running, whatever way the scan leaves.
template <class Scanned>
struct ScanGuard {
  MxPtr<ZipScanStream>& scan;
  Scanned& scanned;
  ~ScanGuard() {
    scan.reset();
    scanned.clear();
  }
};

// The longest symbolic link target a link's data are read for (as the central-directory
// reader reads them).
constexpr uint32_t kLinkTargetMax = 4096;

}  // namespace

ZipExtractArchive::ScanWindow ZipExtractArchive::classifyWindow(const uint8_t w[4],
                                                                 uint32_t* shift) {
  *shift = 0;
  if (w[0] == 0x50 && w[1] == 0x4B) {
    switch (zipbytes::get32(w)) {
      case ZipSignature::LocalHeader:
        return ScanWindow::Local;
      case ZipSignature::CentralHeader:
        return ScanWindow::Central;
      case ZipSignature::EndRecord:
        return ScanWindow::End;
      case ZipSignature::Zip64EndRecord:
        return ScanWindow::Zip64End;
      default:
        return ScanWindow::OtherPair;
    }
  }
  if (w[1] == 0x50 && w[2] == 0x4B) *shift = 1;
  else if (w[2] == 0x50 && w[3] == 0x4B) *shift = 2;
  else if (w[3] == 0x50) *shift = 3;
  return ScanWindow::Resync;
}

uint32_t ZipExtractArchive::enumerateItems(MxObject* contextObject, MxEnumerateCallback callback,
                                           void* userData, uint32_t openFlags) {
  if (!(flags_ & MxReaderFlags::Sequential))
    return ExtractArchive::enumerateItems(contextObject, callback, userData, openFlags);
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source;
  if (ArchiveContext* context = contextOf(contextObject)) {
    MxPtr<MxObject> bound = context->getArchiveObject(static_cast<MxExtractArchive*>(this));
    if (bound) source = static_cast<MxStream*>(bound->getInterface(MxIid::Stream));
  }
  if (!source) source = stream_;
  if (!source) MX_THROW(MxStatus::NullObject);
  scan_ = new ZipScanStream(source.get());
  scanned_.clear();
  ScanGuard<decltype(scanned_)> guard{scan_, scanned_};

  uint32_t extracted = 0;
  uint64_t entries = 0;  // no end record tells the count in advance: the limit holds as they come
  uint8_t w[4];
  if (!scan_->readFully(w, 4)) return 0;
  for (;;) {
    uint32_t shift = 0;
    switch (classifyWindow(w, &shift)) {
      case ScanWindow::Local: {
        if (++entries > itemLimit()) MX_THROW(ZipReaderStatus::TooManyItems);
        scanEntryStart_ = scan_->position() - 4;
        // An item that fails was reported in its phase 2; the scan goes on to the next one.
        const uint32_t result = extractLocalEntry(contextObject, callback, userData, openFlags);
        if (result == 0) ++extracted;
        else if (result == kStop) return extracted;
        break;
      }
      case ScanWindow::Central: {
        MxPtr<ZipArchiveItem> passed = createZipArchiveItem();
        passed->readCentralHeader(scan_.get(), 1, MxCodePage::Oem);
        reviseScannedItem(*passed, contextObject, callback, userData);
        break;
      }
      case ScanWindow::End:
      case ScanWindow::Zip64End: {
        ZipCentralDirEnd end(MxCodePage::Oem);
        end.readFromStream(scan_.get(), zipbytes::get32(w) == ZipSignature::Zip64EndRecord);
        getRoot()->setComment(end.comment.str());
        getRoot()->setVolumeCount(static_cast<int32_t>(end.disk + 1));
        return extracted;
      }
      case ScanWindow::OtherPair:
        break;
      case ScanWindow::Resync:
        if (shift != 0) {
          for (uint32_t i = 0; i + shift < 4; ++i) w[i] = w[i + shift];
          if (!scan_->readFully(w + 4 - shift, shift)) return extracted;
          continue;
        }
        break;
    }
    if (!scan_->readFully(w, 4)) return extracted;
  }
}

uint32_t ZipExtractArchive::extractLocalEntry(MxObject* context, MxEnumerateCallback callback,
                                              void* userData, uint32_t openFlags) {
  MxPtr<ZipArchiveItem> item = createZipArchiveItem();
  item->readLocalHeader(scan_.get(), 1, MxCodePage::Oem);
  const uint16_t general = item->getGeneralFlags();
  if (general & kMaskedHeader) MX_THROW(ZipReaderStatus::MaskedLocalHeader);
  // Encrypted stored data are longer than the plain data. zip writing to a pipe puts the plain
  // size in such an item's header as its compressed size too (12 bytes short of what it
  // writes, the encryption header) and sets a descriptor: only that has the sizes right.
  if ((general & kDataDescriptor) && item->isEncrypted() && item->getMethod() == MX_CM_STORE &&
      item->getCompressedSize() <= item->getSize()) {
    item->setCompressedSize(0);
    item->setSize(0);
  }
  MxArchiveItem* node = getRoot()->addItemByPath(item.get(), MxAddFlags::RenameOnClash);
  if (!node && (item->getFlags() & MxItemFlags::Folder)) {
    // A folder named only by dots and separators ("./" of an archiver started in the folder)
    // is the top of the tree, the destination itself: as in the listing, it is not an entry.
    const uint64_t size = item->getCompressedSize();
    return scan_->skip(size) == size ? kSkipped : ZipReaderStatus::SkippedDataShort;
  }
  MxArchiveItem* archiveItem = node ? node : static_cast<MxArchiveItemUpdate*>(item.get());

  MxPtr<MxStream> output;
  const int32_t answer = callback(context, archiveItem, 0, &output, 0, userData);
  if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
  if (answer == static_cast<int32_t>(kStop)) return kStop;
  if (answer != 0) {
    if (general & kDataDescriptor) {
      // Only decoding finds the end of the data.
      try {
        MxPtr<MxStream> data;
        openItemStream(data, context, archiveItem, MxOpenFlags::Extract);
        copyItemData(context, archiveItem, data.get(), nullptr);
      } catch (const MxException& e) {
        if (e.getStatus() == kCancel) throw;
        return e.getStatus();
      }
      return kSkipped;
    }
    const uint64_t size = item->getCompressedSize();
    return scan_->skip(size) == size ? kSkipped : ZipReaderStatus::SkippedDataShort;
  }
  uint32_t status = 0;
  const int32_t supply = callback(context, archiveItem, 1, &output, 0, userData);
  if (supply == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
  try {
    MxPtr<MxStream> data;
    openItemStream(data, context, archiveItem, openFlags);
    copyItemData(context, archiveItem, data.get(), output.get());
  } catch (const MxException& e) {
    if (e.getStatus() == kCancel) throw;
    status = e.getStatus();
  }
  if (callback(context, archiveItem, 2, &output, status, userData) == static_cast<int32_t>(kCancel))
    MX_THROW(kCancel);
  if (status == 0 && !(archiveItem->getFlags() & MxItemFlags::Folder))
    scanned_[scanEntryStart_] = std::make_pair(item, archiveItem);
  return status;
}

void ZipExtractArchive::reviseScannedItem(ZipArchiveItem& central, MxObject* context,
                                          MxEnumerateCallback callback, void* userData) {
  const auto at = scanned_.find(central.getDataOffset(0));
  if (at == scanned_.end()) return;
  ZipArchiveItem* item = at->second.first.get();
  MxArchiveItem* node = at->second.second;
  scanned_.erase(at);
  if (!item->takeLinkRecord(central)) return;
  MxPtr<MxStream> written;
  const int32_t answer = callback(context, node, 3, &written, 0, userData);
  if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
  if (!written || !item->wantsDataLinkTarget()) return;
  // The target is the data, as they were written.
  try {
    char bytes[kLinkTargetMax + 1];
    uint32_t length = 0;
    for (uint32_t n = 1; n != 0 && length < sizeof bytes; length += n)
      n = written->read(bytes + length, static_cast<uint32_t>(sizeof bytes) - length);
    if (length != 0 && length <= kLinkTargetMax && std::memchr(bytes, 0, length) == nullptr) {
      MxString target;
      target.append(bytes, length, MxCodePage::Utf8);
      item->setDataLinkTarget(target);
    }
  } catch (const MxException& e) {
    // A link whose data cannot be read again stays a link without a target.
    if (e.getStatus() == kCancel) throw;
  }
}

void ZipExtractArchive::readTrailingDescriptor(ZipArchiveItem* item, bool openEnded) {
  // With sizes in the header the data must have been read to its end; a decoder that stopped
  // early leaves the descriptor somewhere the scan will find by resynchronising.
  if (!openEnded && scan_->position() != scanDataStart_ + item->getCompressedSize()) return;
  MxBuffer bytes;
  item->readDataDescriptor(scan_.get(), hasExtraField(item, kZip64Field), bytes);
}
