#pragma once
// The compress stream of method 98 (PPMd, variant I). It pulls its plain data through copyFrom
// (interface 62) and writes the 2-byte parameter word and the coded data to the underlying
// stream; it cannot be written to.
#include <cstdint>

#include "codec/CompressStream.h"

class PPMdCompressStream : public CompressStream, public MxCompressStreamCopyFrom {
 public:
  // order is clamped to 2..16; memoryMB 0 becomes 16, above 256 becomes 256. Null when the
  // object cannot be allocated.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint8_t order, uint16_t memoryMB);

  int32_t addRef() override { return CompressStream::addRef(); }
  int32_t release() override { return CompressStream::release(); }
  void* getInterface(uint32_t id) override;

  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t getMethodID() override;
  // Codes everything source holds; size is not used.
  void copyFrom(MxStream* source, uint64_t size, uint64_t* bytesRead, uint64_t* bytesWritten) override;

  uint8_t order() const { return order_; }
  uint16_t memoryMB() const { return memoryMB_; }

 private:
  PPMdCompressStream(uint8_t order, uint16_t memoryMB);

  uint8_t order_;
  uint16_t memoryMB_;
};
