/*
 * Delivers the data of one LHA member by copying it to a destination stream. The factory refuses
 * an unusable method id before it makes a stream and attaches the source. copyTo then seeks to the
 * member's start and either passes the bytes on unchanged or runs a new decoder. The byte counters
 * come from the base, and a copy adds to them.
 */
#include "formats/LhaExtractStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxStatus.h"
#include "codec/LhaDecoder.h"
#include "core/MxThrow.h"

namespace {
constexpr uint32_t kUnknownMethod = 1277;

// Folder and link entries (-lhd-) carry no data: they copy as an empty member.
bool isStored(const char* id) {
  return std::strcmp(id, "-lh0-") == 0 || std::strcmp(id, "-lz4-") == 0 || std::strcmp(id, "-lhd-") == 0;
}
bool isExpandable(const char* id) {
  // Tested from left to right, so a short id such as "-lh" stops at its terminator and is not read
  // past it.
  return std::strncmp(id, "-lh", 3) == 0 && id[3] >= '4' && id[3] <= '7' && id[4] == '-' && id[5] == 0;
}
}  // namespace

LhaExtractStream::LhaExtractStream(MxArchiveItem* item, const char* methodId)
    : CompressStream(false), item_(item), method_(item ? item->getMethod() : 255) {
  // The array starts zeroed and its last byte is left out of the copy, so the id stays terminated.
  std::strncpy(methodId_, methodId, sizeof methodId_ - 1);
}

LhaExtractStream::~LhaExtractStream() { closeQuietly(); }

uint32_t LhaExtractStream::read(void*, uint32_t) { MX_THROW(MxStatus::NotReadable); }

void LhaExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  MxStream* source = streamOrThrow();
  if (!item_) {
    if (bytesRead) *bytesRead = 0;
    if (bytesWritten) *bytesWritten = 0;
    return;
  }
  source->seek(static_cast<int64_t>(startPosition_), MxSeek::Begin, MxSeek::CurrentDisk);
  const uint64_t size = item_->getSize();
  uint64_t stored = 0;
  uint64_t consumed = 0;
  if (isStored(methodId_)) {
    uint8_t buffer[32768];
    while (consumed < size) {
      // A member of 70000 bytes is asked for as 32768, 32768 and 4464.
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, size - consumed));
      const uint32_t got = source->read(buffer, want);
      if (got == 0) break;
      consumed += got;
      // Without a destination the bytes count as stored, so the member is read through and nothing
      // is written.
      const uint32_t put = destination ? destination->write(buffer, got) : got;
      stored += put;
      if (put != got) {
        // Counted before the throw, so the totals include the partial write.
        compressedCount_ += consumed;
        uncompressedCount_ += stored;
        MX_THROW(MxStatus::ShortWrite);
      }
    }
  } else {
    LhaDecoder decoder;
    uint32_t result = 0;
    try {
      // The factory has let through just '4' to '7' for this character.
      result = decoder.decode(methodId_[3], size, source, destination, &stored);
    } catch (...) {
      compressedCount_ += item_->getCompressedSize();
      uncompressedCount_ += stored;
      throw;
    }
    if (result != 0) MX_THROW(result);
    consumed = item_->getCompressedSize();
  }
  compressedCount_ += consumed;
  uncompressedCount_ += stored;
  if (bytesRead) *bytesRead = compressedCount_;
  if (bytesWritten) *bytesWritten = uncompressedCount_;
}

MxPtr<MxCompressStream> createLhaExtractStream(MxStream* source, MxArchiveItem* item, const char* methodId) {
  if (!source || !item || !methodId) MX_THROW(MxStatus::InvalidArgument);
  if (!isStored(methodId) && !isExpandable(methodId)) {
    MxString text(methodId, MxNpos, MxCodePage::Ansi);
    // The id travels as the exception's text.
    MxException error(kUnknownMethod, text.str());
    error.setSource(__FILE_NAME__, __LINE__);
    throw error;
  }
  auto* stream = new (std::nothrow) LhaExtractStream(item, methodId);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(stream);
  stream->setStream(source, 0xFFFF, 0);
  return out;
}
