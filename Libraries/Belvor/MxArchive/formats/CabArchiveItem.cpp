/*
 * Builds the item that stands for one file of a cabinet: it is marked compressed from construction
 * on, answers "CAB" as its method and takes its modify date from a DOS date and time pair.
 */
#include "formats/CabArchiveItem.h"

#include <new>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {
constexpr uint16_t kItemCompressed = 0x100;
}  // namespace

CabArchiveItem::CabArchiveItem() { setFlags(kItemCompressed, kItemCompressed); }

const char16_t* CabArchiveItem::getMethodName(MxString& out) {
  out = MxString(u"CAB");
  return out.str();
}

void CabArchiveItem::setModifyDate(uint16_t dosDate, uint16_t dosTime) { modifyDate_ = MxDate(dosDate, dosTime); }

MxPtr<CabArchiveItem> createCabArchiveItem() {
  auto* item = new (std::nothrow) CabArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CabArchiveItem>(item);
}
