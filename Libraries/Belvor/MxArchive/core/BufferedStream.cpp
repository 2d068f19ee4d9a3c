#include "core/BufferedStream.h"

#include <algorithm>
#include <cstring>
#include <new>

BufferedStream::BufferedStream(MxStream* inner, uint32_t size) : FilteredStream(inner) {
  buffer_.allocate(size);
}

BufferedStream::~BufferedStream() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report the failed flush; close() does for callers who ask.
  }
}

void* BufferedStream::getInterface(uint32_t id) {
  if (id == MxClsid::BufferedStream) return this;
  return FilteredStream::getInterface(id);
}

bool BufferedStream::refill(MxStream* inner) {
  cursor_ = 0;
  limit_ = inner->read(buffer_.base(), buffer_.size());
  return limit_ != 0;
}

void BufferedStream::writePending(MxStream* inner) {
  const uint32_t pending = cursor_;
  if (pending == 0) return;
  const uint32_t put = inner->write(buffer_.base(), pending);
  if (put < pending) {
    uint8_t* base = buffer_;
    std::memmove(base, base + put, pending - put);
    cursor_ = pending - put;
    MX_THROW(MxStatus::ShortWrite);
  }
  cursor_ = 0;
}

uint32_t BufferedStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (writing_) flush();
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const uint8_t* base = buffer_;
  auto* out = static_cast<uint8_t*>(buffer);
  if (count == 1) {
    if (cursor_ >= limit_ && !refill(inner)) return 0;
    *out = base[cursor_++];
    return 1;
  }
  uint32_t done = 0;
  while (done < count) {
    if (cursor_ >= limit_ && !refill(inner)) break;
    const uint32_t n = std::min(count - done, limit_ - cursor_);
    std::memcpy(out + done, base + cursor_, n);
    cursor_ += n;
    done += n;
  }
  return done;
}

uint32_t BufferedStream::write(const void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (!writing_) {
    // The inner stream stands past the bytes read ahead: the write belongs where the reader
    // stands, so the inner stream goes back over the unread bytes first.
    if (cursor_ < limit_) {
      inner->seek(-static_cast<int64_t>(limit_ - cursor_), MxSeek::Current, MxSeek::CurrentDisk);
      cursor_ = limit_ = 0;
    }
    cursor_ = 0;
    limit_ = buffer_.size();
    writing_ = true;
  }
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint8_t* base = buffer_;
  uint32_t done = 0;
  while (done < count) {
    if (cursor_ == limit_) writePending(inner);
    const uint32_t n = std::min(count - done, limit_ - cursor_);
    std::memcpy(base + cursor_, in + done, n);
    cursor_ += n;
    done += n;
  }
  return count;
}

void BufferedStream::flush() {
  MxStream* inner = innerOrThrow();
  if (writing_) writePending(inner);
  writing_ = false;
  cursor_ = 0;
  limit_ = 0;
}

uint64_t BufferedStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* inner = innerOrThrow();
  const uint64_t inner_position = inner->tell();
  const uint32_t unread = writing_ ? 0 : limit_ - cursor_;
  if (offset == 0 && origin == MxSeek::Current) {
    return writing_ ? inner_position + cursor_ : inner_position - unread;
  }
  flush();
  // The inner stream stands past the bytes read ahead: a move from the current position
  // counts from where the caller stands.
  if (origin == MxSeek::Current) offset -= static_cast<int64_t>(unread);
  return inner->seek(offset, origin, disk);
}

uint32_t BufferedStream::getStat(MxStat* stat) {
  const uint32_t caps = innerOrThrow()->getStat(stat);
  // The inner stream ends where the read-ahead ends: a reader that takes "at end" for "no more
  // data" would lose the bytes still waiting here.
  if (!writing_ && cursor_ < limit_) return caps & ~MxStreamCaps::AtEnd;
  return caps;
}

void BufferedStream::close() {
  if (inner_) flush();
  FilteredStream::close();
  buffer_.release();
}

MxPtr<MxStream> mxCreateBufferedStream(MxStream* stream, uint32_t size) {
  if (stream == nullptr || size == 0) MX_THROW(MxStatus::InvalidArgument);
  BufferedStream* created = new (std::nothrow) BufferedStream(stream, size);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}
