/*
 * Implements the in-memory stream and the session owner used by codec tests. Reads and writes
 * share one position, which seek() moves.
 */
#include "CodecTestSupport.h"

#include <algorithm>
#include <cstring>

#include "MxArchive/MxException.h"
#include "MxArchive/MxIds.h"

namespace codec::test {

uint32_t VectorStream::read(void* buffer, uint32_t count) {
  // Clamping the position first keeps the subtraction from wrapping: at position 12 of 10 bytes, n
  // is 0.
  uint64_t n = std::min<uint64_t>(count, data_.size() - std::min<uint64_t>(pos_, data_.size()));
  if (readPiece_ != 0) n = std::min<uint64_t>(n, readPiece_);
  if (n) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<uint32_t>(n);
}

uint32_t VectorStream::write(const void* buffer, uint32_t count) {
  // The limit is a stream position: with limit 10, position 8 and count 5, two bytes are stored,
  // or none if a status is thrown.
  if (pos_ + count > writeLimit_) {
    if (throwStatus_ != 0) throw MxException(throwStatus_);
    count = static_cast<uint32_t>(writeLimit_ > pos_ ? writeLimit_ - pos_ : 0);
  }
  if (data_.size() < pos_ + count) data_.resize(pos_ + count);
  if (count) std::memcpy(data_.data() + pos_, buffer, count);
  pos_ += count;
  return count;
}

uint64_t VectorStream::seek(int64_t offset, uint32_t origin, int32_t) {
  int64_t base = origin == MxSeek::Begin ? 0 : origin == MxSeek::Current ? static_cast<int64_t>(pos_)
                                                                         : static_cast<int64_t>(data_.size());
  // Seeking before the start stops at 0; seeking past the end is allowed, and a later write
  // zero-fills the gap.
  pos_ = static_cast<uint64_t>(std::max<int64_t>(0, base + offset));
  return pos_;
}

void* FakeOwner::getInterface(uint32_t id) { return hasSession_ && id == MxClsid::Session ? this : nullptr; }

}  // namespace codec::test
