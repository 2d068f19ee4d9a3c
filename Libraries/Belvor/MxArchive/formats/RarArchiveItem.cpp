/*
 * Holds what a RAR member's header says about it, on top of the general archive item. The reader
 * makes an item through the factory and fills it with the setters; the getters then answer from
 * the stored values.
 */
#include "formats/RarArchiveItem.h"

#include <new>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

RarArchiveItem::RarArchiveItem() = default;

void* RarArchiveItem::getInterface(uint32_t id) {
  // The cast fixes which base the untyped pointer refers to, so a caller must cast it back to
  // MxArchiveItem.
  if (id == MxClsid::RarArchiveItem) return static_cast<MxArchiveItem*>(this);
  return BaseArchiveItem::getInterface(id);
}

void RarArchiveItem::setComment(const char16_t* comment) {
  comment_.empty();
  if (comment) comment_ = comment;
}

const char16_t* RarArchiveItem::getMethodName(MxString& out) {
  // The method's low byte is itself a character code: 0x33 gives "RAR 3".
  const char16_t text[] = {u'R', u'A', u'R', u' ', static_cast<char16_t>(method_ & 0xFF), 0};
  out = MxString(text);
  return out.str();
}

void RarArchiveItem::setHeader(uint32_t headerFlags, uint32_t method, uint32_t crc) {
  headerFlags_ = headerFlags;
  method_ = method;
  crc_ = crc;
}

void RarArchiveItem::setModifyDate(uint16_t dosDate, uint16_t dosTime) { modifyDate_ = MxDate(dosDate, dosTime); }

MxPtr<RarArchiveItem> createRarArchiveItem() {
  auto* item = new (std::nothrow) RarArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<RarArchiveItem>(item);
}
