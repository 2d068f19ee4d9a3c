#pragma once
// The bodies that most streams share: reading or writing not supported, one volume, always
// open, no clone, tell through seek, reserve through setSize, copyTo through mxStreamCopyTo.
#include "MxArchive/MxIds.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxStream.h"
#include "core/MxThrow.h"

// Primary is MxStream or an interface derived from it (MxMultiStream).
template <class Primary, class... Extra>
class MxStreamBase : public MxObjectImpl<Primary, Extra...> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::Stream ? static_cast<MxStream*>(this) : nullptr;
  }
  uint32_t read(void*, uint32_t) override { MX_THROW(MxStatus::NotReadable); }
  uint32_t write(const void*, uint32_t) override { MX_THROW(MxStatus::NotWritable); }
  void flush() override {}
  uint64_t tell() override { return this->seek(0, MxSeek::Current, MxSeek::CurrentDisk); }
  int32_t getDisk() override { return 0; }
  int32_t getDiskCount() override { return 1; }
  bool isOpen() override { return true; }
  MxPtr<MxStream> clone() override { return {}; }
  void close() override {}
  bool setSize(uint64_t) override { return false; }
  bool reserve(uint32_t count, uint32_t) override { return this->setSize(this->tell() + count); }
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override {
    mxStreamCopyTo(this, destination, count, bytesRead, bytesWritten);
  }
};

template <class... Extra>
using MxStreamImpl = MxStreamBase<MxStream, Extra...>;

// A stream that hands out its bytes once, front to back: seek only tells where it stands
// (position_, which read keeps), and the stat names reading alone.
template <class... Extra>
class MxForwardReadStream : public MxStreamImpl<Extra...> {
 public:
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    if (offset == 0 && origin == MxSeek::Current) return position_;
    MX_THROW(MxStatus::SeekNotSupported);
  }
  uint32_t getStat(MxStat* stat) override {
    if (stat) stat->setUsageMask(0);
    return MxStreamCaps::Readable;
  }

 protected:
  uint64_t position_ = 0;
};
