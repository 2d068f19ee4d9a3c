#pragma once
// What every fuzz target writes its output into: a stream that counts what it is given and
// keeps nothing; past the cap it takes nothing more, which stops a decoder, so that a small
// input cannot expand into gigabytes. Beside it, the pipe the readers' front-to-back scans read
// their input from.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "MxArchive/MxStat.h"
#include "core/StreamBase.h"

namespace fuzzsupport {

constexpr uint64_t kOutputCap = 1u << 20;

class Sink : public MxStreamImpl<> {
 public:
  uint32_t write(const void*, uint32_t count) override {
    if (written_ + count > kOutputCap) count = static_cast<uint32_t>(kOutputCap - written_);
    written_ += count;
    return count;
  }
  uint64_t seek(int64_t, uint32_t, int32_t) override { return written_; }
  uint32_t getStat(MxStat*) override { return MxStreamCaps::Writable; }

 private:
  uint64_t written_ = 0;
};

// Reads the input once, front to back, and cannot seek.
class Pipe : public MxForwardReadStream<> {
 public:
  Pipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t read(void* buffer, uint32_t count) override {
    const size_t n = std::min<size_t>(count, size_ - position_);
    if (n) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return static_cast<uint32_t>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzzsupport
