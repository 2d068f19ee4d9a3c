/*
 * Limits an inner stream to a window of length_ bytes. Reads and writes go through clip, which
 * cuts a request to what the window has left, then to the inner stream, which moves along with
 * position_. Both work from the inner stream's own position, so nothing else may move that stream
 * while the window is in use.
 */
#include "core/SubStream.h"

#include <new>

#include "MxArchive/MxStat.h"

SubStream::SubStream(MxStream* inner, uint64_t length) : FilteredStream(inner), length_(length) {}

// position_ grows only by counts already clipped here, so the subtraction does not wrap. With
// length_ 100 and position_ 90, a request for 64 becomes 10. The cast loses nothing, because left
// is then no larger than count.
uint32_t SubStream::clip(uint32_t count) const {
  const uint64_t left = length_ - position_;
  return count < left ? count : static_cast<uint32_t>(left);
}

uint32_t SubStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t n = clip(count);
  if (n == 0) return 0;
  const uint32_t got = inner->read(buffer, n);
  position_ += got;
  return got;
}

uint32_t SubStream::write(const void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t n = clip(count);
  if (n == 0) return 0;
  const uint32_t put = inner->write(buffer, n);
  // Only a shortfall against the clipped count is an error. A write cut off at the end of the
  // window returns the smaller count, and 0 once the window is full.
  if (put < n) MX_THROW(MxStatus::ShortWrite);
  position_ += put;
  return put;
}

uint64_t SubStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* inner = innerOrThrow();
  // Two moves are accepted: asking for the position, which leaves the inner stream alone, and
  // rewinding, which takes the inner stream back to the window's start.
  if (offset == 0 && (disk == 0 || disk == MxSeek::CurrentDisk)) {
    if (origin == MxSeek::Current) return position_;
    if (origin == MxSeek::Begin) {
      inner->seek(static_cast<int64_t>(basePosition_), MxSeek::Begin, baseDisk_);
      position_ = 0;
      return 0;
    }
  }
  MX_THROW(MxStatus::SeekNotSupported);
}

MxPtr<MxStream> SubStream::clone() {
  MxPtr<MxStream> innerClone = innerOrThrow()->clone();
  if (!innerClone) return {};
  SubStream* copy = new (std::nothrow) SubStream(innerClone.get(), length_);
  if (copy == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> result(copy);
  copy->position_ = position_;
  return result;
}

uint32_t SubStream::getStat(MxStat* stat) {
  const uint32_t caps = innerOrThrow()->getStat(stat);
  if (stat) stat->setSize(length_);
  // These two are masked because seek refuses non-zero offsets and getDisk answers 0.
  return caps & ~(MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume);
}

MxPtr<MxStream> createSubStream(MxStream* parent, uint64_t length) {
  if (parent == nullptr || length == 0 || !parent->isOpen()) MX_THROW(MxStatus::InvalidArgument);
  SubStream* stream = new (std::nothrow) SubStream(parent, length);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(stream);
}

MxPtr<MxStream> mxCreateSubStream(MxStream* inner, uint64_t length) { return createSubStream(inner, length); }
