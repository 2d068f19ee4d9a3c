/*
 * Describes the single member of a .Z file, whose info mask grows once its plain size is set.
 */
#include "formats/CompressLZWArchiveItem.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

CompressLZWArchiveItem::CompressLZWArchiveItem() { flags_ |= 0x100; }

void* CompressLZWArchiveItem::getInterface(uint32_t id) { return BaseArchiveItem::getInterface(id); }

const char16_t* CompressLZWArchiveItem::getMethodName(MxString& out) {
  out = u"compress";
  return out.str();
}

void CompressLZWArchiveItem::setSize(uint64_t size) {
  BaseArchiveItem::setSize(size);
  // The size counts as known only from here on: the initial mask 0x1E004B becomes 0x1E006B.
  knownFields_ |= 0x20;
}

MxPtr<CompressLZWArchiveItem> createCompressLZWArchiveItem() {
  auto* item = new (std::nothrow) CompressLZWArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CompressLZWArchiveItem>(item);
}
