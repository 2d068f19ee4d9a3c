/*
 * Presents a .Z file as an archive of one item, described entirely by the archive stream's own
 * stat, and expands it through the LZW stream that createDecoder puts over the source.
 */
#include "formats/CompressLZWExtractArchive.h"

#include <new>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "codec/CompressLZWExtractStream.h"
#include "core/MxThrow.h"
#include "formats/CompressLZWArchiveItem.h"
#include "formats/FormatSupport.h"

void* CompressLZWExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::CompressLZWExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

void CompressLZWExtractArchive::itemFromStream(MxStream* stream, CompressLZWArchiveItem& item) {
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  // Only fields whose bit is in the returned mask are used; the others stay unset in the item.
  if (stream) stream->getStat(&stat);
  const uint16_t mask = stat.getUsageMask();
  const MxString name = memberNameFor((mask & MX_STAT_NAME) ? stat.getName().str() : nullptr, {u"z"}, {}, false);
  item.setName(name.str());
  // The archive file's size is the compressed size; the plain size is not known here.
  if (mask & MX_STAT_SIZE) item.setCompressedSize(stat.getSize());
  // Bit 0x10 is cleared, so 0x30 becomes 0x20.
  if (mask & MX_STAT_ATTRIBUTES) item.setAttributes(stat.getAttributes() & ~0x10u);
  if (mask & MX_STAT_MODIFY_DATE) item.setDate(stat.getModifyDate(), MX_DATE_MODIFY);
}

uint32_t CompressLZWExtractArchive::readMember(MxStream* source, bool, MxPtr<BaseArchiveItem>& out) {
  MxPtr<CompressLZWArchiveItem> item = createCompressLZWArchiveItem();
  itemFromStream(source, *item);
  out = MxPtr<BaseArchiveItem>(item.get());
  // Success is answered without reading the source, so damaged data show up only in the decoder.
  return 0;
}

MxPtr<MxStream> CompressLZWExtractArchive::createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>&) {
  return MxPtr<MxStream>(createCompressLZWExtractStream(source).get());
}

MxPtr<CompressLZWExtractArchive> createCompressLZWExtractArchive() {
  auto* reader = new (std::nothrow) CompressLZWExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CompressLZWExtractArchive>(reader);
}
