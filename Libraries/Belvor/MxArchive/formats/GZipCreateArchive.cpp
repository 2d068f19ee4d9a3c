/*
 * Supplies the gzip steps of a single-member writer: it makes the item, writes its header, opens
 * the deflate encoder and a CRC-32 check, and ends the member with a trailer. openCheck leaves its
 * hash in hash_, and finishItem reads and releases it, so the two belong to the same member, in
 * that order. Copying from another archive takes a second path: storedCopyFlags decides whether
 * packed data can be taken over, takeStoredFields brings the CRC and packed size, and
 * finishStoredCopy adds a trailer where the source has none.
 */
#include "formats/GZipCreateArchive.h"

#include <new>

#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "codec/DeflateCompressStream.h"
#include "core/HashStream.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "formats/GZipArchiveItem.h"
#include "formats/GZipExtractArchive.h"

namespace {
// Bit of copyModes that keeps ZIP data from being taken over as stored. A gzip source needs
// copyModes to be 0, so the bit rules that out too.
constexpr uint16_t kCopyReencode = 0x2000;
}  // namespace

void* GZipCreateArchive::getInterface(uint32_t id) {
  if (id == MxClsid::GZipCreateArchive) return static_cast<MxCreateArchive*>(this);
  return CreateArchive::getInterface(id);
}

// Works on a copy of the stat, because the name is cut down to its file name part and the caller's
// stat must keep the full path.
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

// Without options the level passed on is 0. The 8 is deflate, the same number
// GZipArchiveItem::getMethod answers.
MxPtr<MxStream> GZipCreateArchive::openCompressor(MxStream* output, MxItemOptions* options) {
  uint16_t level = 0;
  if (options) level = options->getCompressMethod().getLevel();
  return MxPtr<MxStream>(DeflateCompressStream::create(output, 8, level).get());
}

MxPtr<MxStream> GZipCreateArchive::openCheck(MxStream* below) {
  hash_ = createHashStream(below, MxHashAlg::Crc32);
  if (!hash_) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(hash_.get());
}

// The encoder must be the one from openCompressor, since it is cast to MxCompressStream for its
// byte counts. CRC and size are set before writeTrailer, which writes them out.
void GZipCreateArchive::finishItem(BaseArchiveItem& item, MxStream& encoder) {
  auto& compressor = static_cast<MxCompressStream&>(encoder);
  auto& gz = static_cast<GZipArchiveItem&>(item);
  gz.setCrc(hash_ ? hash_->getValue32(MxHashAlg::Crc32) : 0);
  gz.setSize(compressor.getUncompressedSize());
  gz.setCompressedSize(compressor.getCompressedSize());
  // 0x50020 joins 0x10000 (CRC), 0x40000 (compressed size) and 0x20 (plain size), the three values
  // set above.
  gz.addKnown(0x50020);
  gz.writeTrailer(output_.get());
  hash_.reset();
}

MxPtr<ExtractArchive> GZipCreateArchive::newReader() {
  return MxPtr<ExtractArchive>(createGZipExtractArchive().get());
}

// Answers how to open the source so that its deflated data can be copied; 0 means that they must
// be compressed anew.
uint32_t GZipCreateArchive::storedCopyFlags(MxExtractArchive& reader, MxArchiveItem& item, uint16_t copyModes) {
  if (item.getFlags() & MxItemFlags::Folder) return 0;
  if (reader.getArchiveType() == 3 && copyModes == 0) return MxOpenFlags::Raw;
  // A ZIP item's stored data of the same method (decrypted, still compressed). The trailer
  // needs its CRC: a CRC of 0 for data that are not empty may be one the item does not keep
  // (AES items store none), so such an item is compressed anew.
  const bool crcKnown = (item.getInfoMask() & 0x10000) && (item.getCrc() != 0 || item.getSize() == 0);
  if (reader.getArchiveType() == 0 && reader.getInterface(MxClsid::ZipExtractArchive) && item.getMethod() == 8 &&
      !(copyModes & kCopyReencode) && crcKnown)
    return MxOpenFlags::Decrypt;
  return 0;
}

// Fields the source does not claim to know are left as they are, so a meaningless 0 is never
// marked as known.
void GZipCreateArchive::takeStoredFields(BaseArchiveItem& item, MxArchiveItem& source) {
  auto& gz = static_cast<GZipArchiveItem&>(item);
  const uint32_t known = source.getInfoMask();
  if (known & 0x10000) {
    gz.setCrc(source.getCrc());
    gz.addKnown(0x10000);
  }
  if (known & 0x40000) {
    gz.setCompressedSize(source.getCompressedSize());
    gz.addKnown(0x40000);
  }
}

void GZipCreateArchive::finishStoredCopy(BaseArchiveItem& item, uint32_t copyFlags) {
  // A gzip source brings its own trailer; a ZIP item's deflated data need one.
  if (copyFlags == MxOpenFlags::Decrypt) static_cast<GZipArchiveItem&>(item).writeTrailer(output_.get());
}

MxPtr<GZipCreateArchive> createGZipCreateArchive() {
  auto* writer = new (std::nothrow) GZipCreateArchive();
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<GZipCreateArchive>(writer);
}
