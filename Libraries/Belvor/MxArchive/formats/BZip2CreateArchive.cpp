/*
 * Supplies the bzip2 parts of writing a compressed file: the item, the encoder, the sizes read
 * from the encoder afterwards, and a matching reader. A second group of methods decides whether a
 * source's data can be taken over still compressed and which sizes apply then.
 */
#include "formats/BZip2CreateArchive.h"

#include <new>

#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "codec/BZip2CompressStream.h"
#include "core/MxThrow.h"
#include "formats/BZip2ArchiveItem.h"
#include "formats/BZip2ExtractArchive.h"

namespace {
constexpr uint16_t kCopyReencode = 0x2000;
}  // namespace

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
  // Without options the level passed on is 0.
  if (options) level = options->getCompressMethod().getLevel();
  return MxPtr<MxStream>(createBZip2CompressStream(output, level, 0x8000).get());
}

void BZip2CreateArchive::finishItem(BaseArchiveItem& item, MxStream& encoder) {
  // The cast is unchecked and relies on encoder being the stream that openCompressor returned.
  auto& compressor = static_cast<MxCompressStream&>(encoder);
  item.setCompressedSize(compressor.getCompressedSize());
  item.setSize(compressor.getUncompressedSize());
}

MxPtr<ExtractArchive> BZip2CreateArchive::newReader() {
  return MxPtr<ExtractArchive>(createBZip2ExtractArchive().get());
}

// Picks the flags for opening the source item so that its bzip2 data come out still compressed, or
// 0 when they can't be taken that way. A bzip2 source needs copyModes to be exactly 0, while a ZIP
// source only needs bit 0x2000 clear: with copyModes 1 the first gives 0 and the second still
// gives Decrypt.
uint32_t BZip2CreateArchive::storedCopyFlags(MxExtractArchive& reader, MxArchiveItem& item, uint16_t copyModes) {
  if (item.getFlags() & MxItemFlags::Folder) return 0;
  if (reader.getArchiveType() == 1 && copyModes == 0) return MxOpenFlags::Raw;
  // A ZIP item's stored data of the same method (decrypted, still compressed).
  if (reader.getArchiveType() == 0 && reader.getInterface(MxClsid::ZipExtractArchive) && item.getMethod() == 12 &&
      !(copyModes & kCopyReencode))
    return MxOpenFlags::Decrypt;
  return 0;
}

void BZip2CreateArchive::takeStoredFields(BaseArchiveItem& item, MxArchiveItem& source) {
  // No encoder has counted anything on this path, so the stored size comes from the source item.
  item.setCompressedSize(source.getCompressedSize());
}

uint64_t BZip2CreateArchive::storedCopyTotal(BaseArchiveItem& item) { return item.getSize(); }

MxPtr<BZip2CreateArchive> createBZip2CreateArchive() {
  auto* writer = new (std::nothrow) BZip2CreateArchive();
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BZip2CreateArchive>(writer);
}
