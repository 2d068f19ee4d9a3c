#pragma once
// What every fuzz target writes its output into: a stream that counts what it is given and
// keeps nothing; past the cap it takes nothing more, which stops a decoder, so that a small
// input cannot expand into gigabytes.
#include <cstdint>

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

}  // namespace fuzzsupport
