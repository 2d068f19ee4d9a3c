/*
 * Describes the single member of a bzip2 file with what the archive stream's stat can tell. The
 * plain size is missing at first, and the info mask reports it as known once setSize has been
 * called.
 */
#include "formats/BZip2ArchiveItem.h"

#include <new>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"

BZip2ArchiveItem::BZip2ArchiveItem() { flags_ |= 0x100; }

void* BZip2ArchiveItem::getInterface(uint32_t id) {
  if (id == MxClsid::BZip2ArchiveItem) return static_cast<MxArchiveItemUpdate*>(this);
  return BaseArchiveItem::getInterface(id);
}

const char16_t* BZip2ArchiveItem::getMethodName(MxString& out) {
  out = MxCompressMethod::getName(MX_CM_BZIP2);
  return out.str();
}

void BZip2ArchiveItem::setSize(uint64_t size) {
  BaseArchiveItem::setSize(size);
  // Adds the size bit to the mask that getInfoMask returns: 0x1E004B becomes 0x1E006B.
  knownFields_ |= 0x20;
}

void BZip2ArchiveItem::nameFromArchive(MxStream* stream, BZip2ArchiveItem& item) {
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  if (stream) stream->getStat(&stat);
  // The mask is read back after getStat, and a field is taken over only if its bit is set.
  const uint16_t mask = stat.getUsageMask();
  const MxString name = memberNameFor((mask & MX_STAT_NAME) ? stat.getName().str() : nullptr,
                                      {u"bz2", u"bz", u"bzip2"}, {u"tbz2", u"tbz"}, true);
  item.setName(name.str());
  if (mask & MX_STAT_SIZE) item.setCompressedSize(stat.getSize());
  // Bit 0x10 is dropped, so attributes 0x30 are stored as 0x20.
  if (mask & MX_STAT_ATTRIBUTES) item.setAttributes(stat.getAttributes() & ~0x10u);
  if (mask & MX_STAT_MODIFY_DATE) item.setDate(stat.getModifyDate(), MX_DATE_MODIFY);
}

MxPtr<BZip2ArchiveItem> createBZip2ArchiveItem() {
  auto* item = new (std::nothrow) BZip2ArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BZip2ArchiveItem>(item);
}
