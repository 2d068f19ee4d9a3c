/*
 * Fills the one entry of a text-encoded file from a stat and keeps, in knownFields_, the mask of
 * fields that the entry reports as known.
 */
#include "formats/UUArchiveItem.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

void UUArchiveItem::setSize(uint64_t size) {
  BaseArchiveItem::setSize(size);
  knownFields_ |= 0x20;
}

void UUArchiveItem::takeStat(const MxStat& stat) {
  const uint16_t mask = stat.getUsageMask();
  if (mask & MX_STAT_NAME) {
    setName(stat.getName().str());
    knownFields_ |= 0x01;
  }
  if (mask & MX_STAT_ATTRIBUTES) {
    setAttributes(stat.getAttributes());
    knownFields_ |= 0x02;
  }
  if (mask & MX_STAT_MODIFY_DATE) {
    setDate(stat.getModifyDate(), MX_DATE_MODIFY);
    knownFields_ |= 0x08;
  }
  // The stat has one size, so it serves as both stored and plain size; setSize already marks 0x20,
  // and 0x40020 adds the other bit.
  if (mask & MX_STAT_SIZE) {
    setCompressedSize(stat.getSize());
    setSize(stat.getSize());
    knownFields_ |= 0x40020;
  }
}

MxPtr<UUArchiveItem> createUUArchiveItem() {
  auto* item = new (std::nothrow) UUArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<UUArchiveItem>(item);
}
