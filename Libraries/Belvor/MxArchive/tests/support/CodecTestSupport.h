// Helpers for the codec stream tests: a growable in-memory stream whose capabilities and
// failures a test chooses, and a stand-in for an object that owns a session.
#pragma once

#include <cstdint>
#include <vector>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxStream.h"
#include "MxTestStatus.h"
#include "core/StreamBase.h"

// Expects the expression to raise an MxException with that status.
#define EXPECT_MX_STATUS(expr, status) EXPECT_EQ(statusOf([&] { (void)(expr); }), (status))

namespace codec::test {

using Bytes = std::vector<uint8_t>;

class VectorStream : public MxStreamImpl<> {
 public:
  explicit VectorStream(Bytes data = {}, uint32_t caps = 0x25E) : data_(std::move(data)), caps_(caps) {}

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat*) override { return caps_; }

  const Bytes& data() const { return data_; }
  uint64_t position() const { return pos_; }
  // Reads hand out at most this many bytes per call (0: no limit).
  void setReadPiece(uint32_t n) { readPiece_ = n; }
  // From this many bytes written on, writes store nothing (or throw the given status).
  void failWritesAfter(uint64_t n, uint32_t throwStatus = 0) {
    writeLimit_ = n;
    throwStatus_ = throwStatus;
  }

 private:
  Bytes data_;
  uint32_t caps_;
  uint64_t pos_ = 0;
  uint32_t readPiece_ = 0;
  uint64_t writeLimit_ = UINT64_MAX;
  uint32_t throwStatus_ = 0;
};

// An owner that answers the session id, or not.
class FakeOwner : public MxObjectImpl<MxObject> {
 public:
  explicit FakeOwner(bool hasSession) : hasSession_(hasSession) {}
  void* getInterface(uint32_t id) override;

 private:
  bool hasSession_;
};

}  // namespace codec::test
