/*
 * Finds the BinHex text inside a file, reads its header and offers the data fork as the one
 * member. readMember must run first, because it sets the header length that createDecoder skips,
 * or leaves a decoder already past the header. createDecoder limits reading to the data fork and
 * also hands out the decoder beneath that limit. copyItemData uses this decoder after the last
 * data byte to read and compare the stored CRC.
 */
#include "formats/BinHexExtractArchive.h"

#include <cstring>
#include <new>
#include <string>

#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/ItemPath.h"
#include "core/LineStream.h"
#include "core/MxThrow.h"
#include "core/SubStream.h"
#include "formats/FormatNames.h"
#include "formats/FormatSupport.h"

namespace {
constexpr uint32_t kNoHeader = 1402;
constexpr uint32_t kHeaderCrc = 1401;
constexpr uint32_t kDataCrc = 1002;
constexpr int32_t kOpCheck = 18;
constexpr char kMarker[] = "(This file must be converted with BinHex 4.0)";
// The terminating zero is not counted, which gives 45 characters here and 28 for the shorter start
// below.
constexpr size_t kMarkerLength = sizeof kMarker - 1;
// Tools other than the original put their own words after this (and no version).
constexpr char kMarkerStart[] = "(This file must be converted";
constexpr size_t kMarkerStartLength = sizeof kMarkerStart - 1;
constexpr uint32_t kLineBuffer = 4096;

// Reads exactly n bytes; false when the data end first.
bool readExactly(MxStream* stream, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(buffer + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

bool BinHexExtractArchive::findStart(MxStream* linesStream) {
  auto* lines = static_cast<LineStream*>(linesStream->getInterface(MxClsid::LineStream));
  if (!lines) MX_THROW(MxStatus::InvalidArgument);
  char part[100];
  for (bool found = false; !found;) {
    // One whole line; of a very long one only its first and last bytes matter.
    std::string line;
    uint32_t n;
    do {
      n = lines->read(part, sizeof part);
      line.append(part, n);
      // Keeps memory bounded on input without line ends. Once the line passes 180 bytes, the
      // middle goes and the first and last 45 stay: 200 bytes lose 110 and keep 90.
      if (line.size() > 4 * kMarkerLength) line.erase(kMarkerLength, line.size() - 2 * kMarkerLength);
    } while (lines->lastReadPartial());
    // An empty line with a line end is no end of input; only a read that found neither text nor a
    // line end is.
    if (line.empty() && !lines->lastReadFoundLine()) return false;
    // The short start must open the line, while the full marker may also follow other text at its
    // end.
    found = line.compare(0, kMarkerStartLength, kMarkerStart) == 0 ||
            (line.size() >= kMarkerLength && line.compare(line.size() - kMarkerLength, kMarkerLength, kMarker) == 0);
  }
  for (;;) {
    char c = 0;
    // Reading single characters leaves the stream right behind the colon, where the encoded data
    // begin.
    const uint32_t n = lines->read(&c, 1);
    if (n == 0) {
      if (!lines->lastReadFoundLine()) return false;
      // Nothing was read but a line end was found, so the search for the colon goes on in the next
      // line.
      continue;
    }
    if (c == ':') return true;
  }
}

uint32_t BinHexExtractArchive::readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) {
  out.reset();
  pending_.reset();
  MxPtr<MxStream> lines = createLineStream(source, MxLineFlags::SkipEmptyLines, kLineBuffer);
  if (!findStart(lines.get())) return kNoHeader;
  // Taken before the decoder exists, because the decoder reads ahead in blocks and moves this
  // position.
  const uint64_t dataStart = lines->tell();
  MxStat stat;
  stat.setUsageMask(MX_STAT_ALL);
  source->getStat(&stat);
  MxPtr<BinHexDecodeStream> decoder = createBinHexDecodeStream(lines.get());
  uint8_t length = 0;
  if (!readExactly(decoder.get(), &length, 1)) return kNoHeader;
  // After the length byte come the name, a zero byte and 18 bytes: type, creator, flags and the
  // lengths of the two forks. 255 is the longest name the length byte allows.
  uint8_t header[255 + 1 + 18];
  if (!readExactly(decoder.get(), header, length + 1u + 18u)) return kNoHeader;
  // Must precede readStoredCrc, whose two bytes would change the register.
  const uint16_t expected = decoder->expectedCrc();
  uint16_t stored = 0;
  if (!decoder->readStoredCrc(stored)) return kNoHeader;
  // A header cut short is returned as 1402, but a complete one with a wrong CRC is thrown.
  if (stored != expected) MX_THROW(kHeaderCrc);
  // Counts the length byte, the name, the 19 bytes after it and the two CRC bytes: a 5-byte name
  // gives 27.
  headerLength_ = length + 22u;

  auto* raw = new (std::nothrow) BaseArchiveItem();
  if (!raw) MX_THROW(MxStatus::NoMemory);
  MxPtr<BaseArchiveItem> item(raw);
  // A Macintosh name may hold "/": only its last part is taken, and a name that is none
  // gives way to the archive file's.
  const MxString decoded = decodeStoredName(reinterpret_cast<const char*>(header), length);
  MxString name(getFileNamePart(decoded.str()));
  if (name.isEmpty() || name == u"." || name == u"..")
    name = memberNameFor((stat.getUsageMask() & MX_STAT_NAME) ? stat.getName().str() : nullptr, {u"hqx"}, {}, false);
  item->setName(name.str());
  if (stat.getUsageMask() & MX_STAT_MODIFY_DATE) item->setDate(stat.getModifyDate(), MX_DATE_MODIFY);
  if (stat.getUsageMask() & MX_STAT_SIZE) item->setCompressedSize(stat.getSize());
  // The data fork length follows the zero byte and ten bytes of type, creator and flags; for a
  // 5-byte name it lies at offsets 16 to 19. The resource fork length after it is not used.
  item->setSize(be32(header + length + 1 + 10));
  item->setDataOffset(dataStart, 0, 0);
  // With sequential access the header can't be read a second time, so the decoder that has just
  // passed it is kept for createDecoder.
  if (!listing && (flags_ & MxReaderFlags::Sequential)) pending_ = decoder;
  out = item;
  return 0;
}

MxPtr<MxStream> BinHexExtractArchive::createDecoder(MxStream* source, MxArchiveItem* item, MxPtr<MxStream>& buffered) {
  MxPtr<BinHexDecodeStream> decoder = std::move(pending_);
  if (!decoder) {
    decoder = createBinHexDecodeStream(source);
    uint8_t skip[255 + 22];
    // A fresh decoder starts at the first encoded character and has to expand the header again to
    // reach the data. A length of 0 means that no header has been read.
    if (headerLength_ == 0 || !readExactly(decoder.get(), skip, headerLength_)) MX_THROW(kNoHeader);
  }
  // The header bytes have gone through the register; the stored CRC after the data fork covers
  // that fork alone.
  decoder->resetCrc();
  // The window below stops at the end of the data fork, so copyItemData needs the decoder itself
  // to read the CRC behind it.
  buffered = MxPtr<MxStream>(decoder.get());
  // An empty data fork is a window of no bytes (which the exported maker refuses).
  auto* window = new (std::nothrow) SubStream(decoder.get(), item->getSize());
  if (!window) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(window);
}

uint64_t BinHexExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* item, MxStream* itemStream,
                                            MxStream* output) {
  if (!item || !itemStream) MX_THROW(MxStatus::InvalidArgument);
  BinHexDecodeStream* decoder = nullptr;
  if (void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream)) {
    MxStream* below = static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p))->getBufferedSource();
    if (below) decoder = static_cast<BinHexDecodeStream*>(below->getInterface(MxClsid::BinHexDecodeStream));
  }
  if (!decoder) MX_THROW(MxStatus::InvalidArgument);
  // The copy has to consume the whole data fork, since the decoder then stands exactly at the
  // stored CRC.
  const uint64_t count = copyPlainItemData(this, item, itemStream, output);
  const uint16_t expected = decoder->expectedCrc();
  uint16_t stored = 0;
  // After a short copy the CRC is not read at all: the status is then the early end, not 1002.
  const uint32_t status = count < item->getSize() ? MxStatus::DataEndsEarly
                          : (decoder->readStoredCrc(stored) && stored == expected) ? 0
                                                                                   : kDataCrc;
  if (ArchiveContext* context = contextOf(contextObject))
    context->notifyEvent(static_cast<MxExtractArchive*>(this), item, kOpCheck, nullptr, status);
  // A data fork cut short or failing its CRC is not the file: the copy fails, so that no wrong
  // or short file is kept as extracted.
  if (status != 0) MX_THROW(status);
  return count;
}

MxPtr<BinHexExtractArchive> createBinHexExtractArchive() {
  auto* reader = new (std::nothrow) BinHexExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BinHexExtractArchive>(reader);
}
