/*
 * Cuts the bytes of an inner stream into lines through a read-ahead buffer. read calls readLine,
 * which takes its bytes from peek, and peek alone refills buffer_. The bytes from cursor_ up to
 * count_ have left the inner stream but are not yet handed out, so seek and getStat correct the
 * inner stream's answers for them.
 */
#include "core/LineStream.h"

#include <new>

#include "MxArchive/MxStat.h"

namespace {
constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';
constexpr uint32_t kDefaultBufferSize = 4096;
}  // namespace

LineStream::LineStream(MxStream* inner, uint32_t flags, uint32_t bufferSize)
    : FilteredStream(inner), flags_(flags) {
  buffer_.allocate(bufferSize);
}

void* LineStream::getInterface(uint32_t id) {
  if (id == MxClsid::LineStream) return this;
  return FilteredStream::getInterface(id);
}

// Leaves the byte unconsumed; the caller steps cursor_ on. Once a refill brings nothing, atEnd_
// keeps later calls from asking the inner stream again until a seek to the beginning clears it.
bool LineStream::peek(MxStream* inner, uint8_t& byte) {
  if (cursor_ >= count_) {
    if (atEnd_) return false;
    cursor_ = 0;
    count_ = inner->read(buffer_.base(), buffer_.size());
    if (count_ == 0) {
      atEnd_ = true;
      return false;
    }
  }
  byte = static_cast<const uint8_t*>(buffer_.base())[cursor_];
  return true;
}

uint32_t LineStream::readLine(MxStream* inner, uint8_t* out, uint32_t count) {
  uint32_t length = 0;
  uint8_t c = 0;
  partial_ = false;
  foundLine_ = false;
  endedLine_ = false;
  while (peek(inner, c)) {
    foundLine_ = true;
    if (c == kCR || c == kLF) {
      endedLine_ = true;
      ++cursor_;
      // A CR LF split across two refills is still one line end.
      if (c == kCR && peek(inner, c) && c == kLF) ++cursor_;
      break;
    }
    // Reached only when another ordinary byte is waiting, so a line that just fits is not partial:
    // with count 4, "abcd" LF comes back whole, while "abcde" LF gives "abcd" and then "e".
    // Returning here also skips the stripping, as these blanks may lie inside the line.
    if (length == count) {
      partial_ = true;  // the rest of the line comes with the next read
      return count;
    }
    out[length++] = c;
    ++cursor_;
  }
  if (flags_ & MxLineFlags::StripTrailingBlanks)
    while (length > 0 && (out[length - 1] == ' ' || out[length - 1] == '\t')) --length;
  if (length < count) out[length] = 0;
  return length;
}

uint32_t LineStream::read(void* buffer, uint32_t count) {
  if (buffer == nullptr || count == 0) MX_THROW(MxStatus::InvalidArgument);
  MxStream* inner = innerOrThrow();
  auto* out = static_cast<uint8_t*>(buffer);
  out[0] = 0;
  for (;;) {
    const uint32_t length = readLine(inner, out, count);
    if (length != 0 || !(flags_ & MxLineFlags::SkipEmptyLines)) return length;
    uint8_t next;
    // The end of the data also gives length 0; without this look ahead the loop would not end
    // there.
    if (!peek(inner, next)) return 0;
  }
}

uint64_t LineStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  if (offset > 0) MX_THROW(MxStatus::InvalidArgument);
  MxStream* inner = innerOrThrow();
  if (origin == MxSeek::Begin) {
    const uint64_t position = inner->seek(offset, MxSeek::Begin, disk);
    cursor_ = count_ = 0;
    atEnd_ = false;
    return position;
  }
  // The inner stream stands behind the whole buffer: at 4096 with 4096 bytes buffered and 100
  // taken, the answer is 100.
  if (origin == MxSeek::Current) return inner->tell() - (count_ - cursor_);
  return 0;
}

uint32_t LineStream::getStat(MxStat* stat) {
  uint32_t caps = innerOrThrow()->getStat(stat) &
                  ~(MxStreamCaps::Writable | MxStreamCaps::RelativeSeek |
                    MxStreamCaps::MultiVolume | MxStreamCaps::Shared);
  if (atEnd_) caps |= MxStreamCaps::AtEnd;
  // The inner stream may be at its end while bytes still wait in the buffer.
  if (cursor_ < count_) caps &= ~MxStreamCaps::AtEnd;
  return caps;
}

MxPtr<MxStream> createLineStream(MxStream* stream, uint32_t flags, uint32_t bufferSize) {
  if (stream == nullptr || bufferSize == 0) MX_THROW(MxStatus::InvalidArgument);
  LineStream* created = new (std::nothrow) LineStream(stream, flags, bufferSize);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}

MxPtr<MxStream> mxCreateLineStream(MxStream* stream, uint32_t flags) {
  return createLineStream(stream, flags, kDefaultBufferSize);
}
