/*
 * Passes reads on to the inner stream and keeps a copy of the latest bytes. A backward seek only
 * moves cursor_ within that copy, and the next read replays from there before it asks the inner
 * stream for more. Forward seeks read and discard.
 */
#include "core/BufferWindowStream.h"

#include <algorithm>
#include <cstring>
#include <new>

BufferWindowStream::BufferWindowStream(MxStream* inner, uint32_t windowSize)
    : FilteredStream(inner) {
  window_.allocate(windowSize);
}

// The window holds the last min(W, total) bytes of the stream, oldest first.
void BufferWindowStream::remember(const uint8_t* data, uint32_t k) {
  uint8_t* window = window_;
  const uint32_t size = window_.size();
  if (k >= size) {
    std::memcpy(window, data + (k - size), size);
    filled_ = size;
  } else if (filled_ + k <= size) {
    std::memcpy(window + filled_, data, k);
    filled_ += k;
  } else {
    // Drops just enough of the oldest bytes. With a window of 8, 6 filled and 4 new, the last 4
    // old bytes move to the front and the new ones follow.
    const uint32_t keep = size - k;
    std::memmove(window, window + (filled_ - keep), keep);
    std::memcpy(window + keep, data, k);
    filled_ = size;
  }
  // Moves the cursor to the end, so remember may run only after all replayed bytes are used up, as
  // read ensures.
  cursor_ = validEnd_ = filled_;
  total_ += k;
}

uint32_t BufferWindowStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  if (cursor_ < validEnd_) {
    done = std::min(count, validEnd_ - cursor_);
    std::memcpy(out, static_cast<const uint8_t*>(window_) + cursor_, done);
    cursor_ += done;
    if (done == count || cursor_ < validEnd_) return done;
  }
  const uint32_t k = inner->read(out + done, count - done);
  // At the end of the input the window stays as it was, so seeking back still works.
  if (k > 0) remember(out + done, k);
  return done + k;
}

uint64_t BufferWindowStream::seek(int64_t offset, uint32_t origin, int32_t) {
  innerOrThrow();
  if (origin == MxSeek::End) {
    mxStreamCopyTo(this, nullptr, ~0ull, nullptr, nullptr);
  } else if (origin != MxSeek::Current) {
    MX_THROW(MxStatus::SeekNotSupported);
  }
  if (offset < 0) {
    const uint64_t back = static_cast<uint64_t>(-offset);
    // cursor_ is the number of kept bytes before the current position, and so the furthest step
    // back.
    if (back > cursor_) MX_THROW(MxStatus::SeekNotSupported);
    cursor_ -= static_cast<uint32_t>(back);
  } else if (offset > 0) {
    mxStreamCopyTo(this, nullptr, static_cast<uint64_t>(offset), nullptr, nullptr);
  }
  return position();
}

uint32_t BufferWindowStream::getStat(MxStat* stat) {
  if (stat && inner_) inner_->getStat(stat);
  return MxStreamCaps::Readable | MxStreamCaps::RelativeSeek | MxStreamCaps::ReadAccess;
}

void BufferWindowStream::close() {
  FilteredStream::close();
  window_.release();
  cursor_ = validEnd_ = filled_ = 0;
}

MxPtr<MxStream> createBufferWindowStream(MxStream* stream, uint32_t windowSize) {
  if (stream == nullptr) MX_THROW(MxStatus::NotOpen);
  if (windowSize == 0) MX_THROW(MxStatus::InvalidArgument);
  BufferWindowStream* created = new (std::nothrow) BufferWindowStream(stream, windowSize);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}
