#pragma once
// The extract stream of imploded items: copyTo runs the method 6 or method 10 decoder over the
// whole item; plain reads of a method-10 item go through an engine-backed stream made on the
// first read (method 6 cannot be read that way).
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

class VeskImplodeExtractStream : public CompressStream {
 public:
  // method 6 or 10; flags: the general-purpose flags of a method-6 item, 0 for method 10.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t method, uint32_t flags);
  ~VeskImplodeExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;
  uint32_t getStat(MxStat* stat) override;
  uint64_t getCompressedSize() override;
  uint64_t getUncompressedSize() override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;

 private:
  VeskImplodeExtractStream(uint32_t method, uint32_t flags);

  MxPtr<MxCompressStream> reader_;
  uint32_t method_;
  uint32_t flags_;
  MxBuffer work_;
};
