/*
 * Lists a gzip file as one item and decodes it on extraction, with any further members appended.
 * readMember parses the header, and createDecoder sets an inflating stream on a buffered source.
 * copyItemData then sends the plain data through a CRC-32 hash, the output cap and the end-of-line
 * stream to the output. Trailers and later headers are read from that same buffered source, so the
 * decoder has to leave it directly behind the deflated data.
 */
#include "formats/GZipExtractArchive.h"

#include <new>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
#include "codec/VeskExtractStream.h"
#include "core/BufferWindowStream.h"
#include "core/HashStream.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"
#include "formats/GZipArchiveItem.h"

namespace {
constexpr int32_t kOpCheck = 18;
constexpr uint32_t kCrcMismatch = 1002;

// Puts the least significant byte first whatever the host's byte order: 78 56 34 12 gives
// 0x12345678.
uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A short read is not taken for the end of the data; a read of 0 bytes is. The result is below n
// just when the source ran out.
uint32_t readUpTo(MxStream* stream, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(buffer + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}
}  // namespace

void* GZipExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::GZipExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

// out stays empty unless the header was read in full; otherwise the result carries the item's
// error code.
uint32_t GZipExtractArchive::readMember(MxStream* source, bool, MxPtr<BaseArchiveItem>& out) {
  out.reset();
  MxPtr<GZipArchiveItem> item = createGZipArchiveItem();
  const uint32_t result = item->readHeader(source, true);
  if (result == 0) out = MxPtr<BaseArchiveItem>(item.get());
  return result;
}

// The window is handed back through buffered because it reads ahead by up to 65536 bytes. A
// trailer read from source itself would miss what the window has already taken.
MxPtr<MxStream> GZipExtractArchive::createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>& buffered) {
  buffered = createBufferWindowStream(source, 0x10000);
  return MxPtr<MxStream>(VeskExtractStream::create(buffered.get(), 8, 0x8000).get());
}

uint64_t GZipExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* item, MxStream* itemStream,
                                          MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  uint32_t openFlags = 0;
  // Stays null for a missing stream or one of another type. The data are then copied, but no
  // trailer is checked and no further member is read.
  MxStream* buffered = nullptr;
  if (itemStream) {
    if (void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream)) {
      auto* typed = static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p));
      openFlags = static_cast<uint32_t>(typed->getOpenFlags());
      buffered = typed->getBufferedSource();
    }
  }
  MxPtr<MxStream> out;
  wrapEolStream(out, output, openFlags);
  uint64_t total = 0;
  uint32_t status = 0;
  // The plain size is known only from the data: the limits hold against the output.
  OutputCapRules rules;
  rules.sizeLimit = sizeLimit();
  MxPtr<OutputCapStream> cap(new OutputCapStream(out.get(), this, rules));
  MxPtr<MxHashStream> hash = createHashStream(cap.get(), MxHashAlg::Crc32);
  if (!hash) MX_THROW(MxStatus::NoMemory);
  // count belongs to the current member and is compared with its trailer, while total adds up the
  // members. Members of 5 and 7 bytes are checked against 5 and 7, and the total is 12.
  uint64_t count = 0, written = 0;
  if (itemStream) mxStreamCopyTo(itemStream, hash.get(), ~0ull, &count, &written);
  total += count;
  if (buffered) {
    for (;;) {
      uint8_t trailer[8];
      const uint32_t n = readUpTo(buffered, trailer, 8);
      // The trailer keeps the size modulo 2^32, so count is cut to 32 bits: 4294967301 bytes
      // compare as 5.
      if (n < 8 || le32(trailer) != hash->getValue32(MxHashAlg::Crc32) ||
          le32(trailer + 4) != static_cast<uint32_t>(count)) {
        status = kCrcMismatch;
        break;
      }
      // A further member directly after this one belongs to the same data.
      MxPtr<GZipArchiveItem> next = createGZipArchiveItem();
      // Bytes that are no gzip header, or the end of the file, finish the loop with status 0;
      // padding after the last member is therefore no error.
      if (next->readHeader(buffered, false) != 0) break;
      MxPtr<MxCompressStream> decoder = VeskExtractStream::create(buffered, 8, 0x8000);
      // A new hash starts the CRC afresh for this member. The cap is kept, so its limit applies to
      // the sum of the members.
      hash = createHashStream(cap.get(), MxHashAlg::Crc32);
      if (!hash) MX_THROW(MxStatus::NoMemory);
      count = 0;
      mxStreamCopyTo(decoder.get(), hash.get(), ~0ull, &count, &written);
      total += count;
    }
  }
  hash.reset();
  if (out) out->close();
  // 0x20 marks a known plain size. The decoded total is stored when that bit is missing and does
  // not replace a size already known.
  if (!(item->getInfoMask() & 0x20)) {
    if (auto* update = static_cast<MxArchiveItemUpdate*>(item->getInterface(MxIid::ArchiveItemUpdate)))
      update->setSize(total);
  }
  // The result is reported for good data (0) as well as bad (1002), and before the throw below, so
  // the callback hears of the failure first.
  if (ArchiveContext* context = contextOf(contextObject))
    context->notifyEvent(static_cast<MxExtractArchive*>(this), item, kOpCheck, nullptr, status);
  // Data that fail their trailer (a wrong CRC or length, or a member cut before its trailer)
  // are not the file: the copy fails, so that no wrong or short file is kept as extracted.
  if (status != 0) MX_THROW(status);
  return total;
}

uint32_t GZipExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                            uint32_t openFlags) {
  if (!(flags_ & MxReaderFlags::Sequential)) return ExtractArchive::enumerateItems(context, callback, userData, openFlags);
  return SingleMemberExtractArchive::enumerateItems(context, callback, userData, openFlags);
}

MxPtr<GZipExtractArchive> createGZipExtractArchive() {
  auto* reader = new (std::nothrow) GZipExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<GZipExtractArchive>(reader);
}
