#include "formats/BZip2CreateArchive.h"

#include <new>

#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "codec/BZip2CompressStream.h"
#include "core/MxThrow.h"
#include "formats/BZip2ArchiveItem.h"
#include "formats/BZip2ExtractArchive.h"

void* BZip2CreateArchive::getInterface(uint32_t id) {
  if (id == MxClsid::BZip2CreateArchive) return static_cast<MxCreateArchive*>(this);
  return CreateArchive::getInterface(id);
}

MxPtr<BaseArchiveItem> BZip2CreateArchive::newItem(const MxStat& stat) {
  MxPtr<BZip2ArchiveItem> item = createBZip2ArchiveItem();
  item->setStat(stat, 0);
  return MxPtr<BaseArchiveItem>(item.get());
}

MxPtr<MxStream> BZip2CreateArchive::openCompressor(MxStream* output, MxItemOptions* options) {
  uint16_t level = 0;
  if (options) level = options->getCompressMethod().getLevel();
  return MxPtr<MxStream>(createBZip2CompressStream(output, level, 0x8000).get());
}

void BZip2CreateArchive::finishItem(BaseArchiveItem& item, MxStream& encoder) {
  auto& compressor = static_cast<MxCompressStream&>(encoder);
  item.setCompressedSize(compressor.getCompressedSize());
  item.setSize(compressor.getUncompressedSize());
}

MxPtr<ExtractArchive> BZip2CreateArchive::newReader() {
  return MxPtr<ExtractArchive>(createBZip2ExtractArchive().get());
}

MxPtr<BZip2CreateArchive> createBZip2CreateArchive() {
  auto* writer = new (std::nothrow) BZip2CreateArchive();
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BZip2CreateArchive>(writer);
}
