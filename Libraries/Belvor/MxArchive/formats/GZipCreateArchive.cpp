#include "formats/GZipCreateArchive.h"

#include <new>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "codec/DeflateCompressStream.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "formats/GZipArchiveItem.h"
#include "formats/GZipExtractArchive.h"

void* GZipCreateArchive::getInterface(uint32_t id) {
  if (id == MxClsid::GZipCreateArchive) return static_cast<MxCreateArchive*>(this);
  return CreateArchive::getInterface(id);
}

MxPtr<BaseArchiveItem> GZipCreateArchive::newItem(const MxStat& stat) {
  MxPtr<GZipArchiveItem> item = createGZipArchiveItem();
  MxStat taken(stat);
  if ((taken.getUsageMask() & MX_STAT_NAME) && !taken.getName().isEmpty()) {
    MxString last(getFileNamePart(taken.getName().str()));
    taken.setName(last.str());
  }
  item->setStat(taken, 0);
  return MxPtr<BaseArchiveItem>(item.get());
}

void GZipCreateArchive::writeHeader(BaseArchiveItem& item) {
  static_cast<GZipArchiveItem&>(item).writeHeader(output_.get());
}

MxPtr<MxStream> GZipCreateArchive::openCompressor(MxStream* output, MxItemOptions* options) {
  uint16_t level = 0;
  if (options) level = options->getCompressMethod().getLevel();
  return MxPtr<MxStream>(DeflateCompressStream::create(output, 8, level).get());
}

MxPtr<MxStream> GZipCreateArchive::openCheck(MxStream* below) {
  hash_ = mxCreateHashStream(below, MxHashAlg::Crc32);
  if (!hash_) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(hash_.get());
}

void GZipCreateArchive::finishItem(BaseArchiveItem& item, MxStream& encoder) {
  auto& compressor = static_cast<MxCompressStream&>(encoder);
  auto& gz = static_cast<GZipArchiveItem&>(item);
  gz.setCrc(hash_ ? hash_->getValue32(MxHashAlg::Crc32) : 0);
  gz.setSize(compressor.getUncompressedSize());
  gz.setCompressedSize(compressor.getCompressedSize());
  gz.addKnown(0x50020);
  gz.writeTrailer(output_.get());
  hash_.reset();
}

MxPtr<ExtractArchive> GZipCreateArchive::newReader() {
  return MxPtr<ExtractArchive>(createGZipExtractArchive().get());
}

MxPtr<GZipCreateArchive> createGZipCreateArchive() {
  auto* writer = new (std::nothrow) GZipCreateArchive();
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<GZipCreateArchive>(writer);
}
