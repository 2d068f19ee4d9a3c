#pragma once
// The compress stream of method 14 (LZMA). It pulls its plain data through copyFrom (interface
// 62) and writes the ZIP LZMA header and the LZMA data to the underlying stream; it cannot be
// written to.
#include <cstdint>

#include "codec/CompressStream.h"

class LZMACompressStream : public CompressStream, public MxCompressStreamCopyFrom {
 public:
  // level bit 0 picks the algorithm (1 normal, 0 fast); options bit 0 leaves out the end marker.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint16_t level, uint16_t options);

  int32_t addRef() override { return CompressStream::addRef(); }
  int32_t release() override { return CompressStream::release(); }
  void* getInterface(uint32_t id) override;

  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t getMethodID() override;
  // Compresses everything source holds; size (all ones: unknown) sets the dictionary size.
  void copyFrom(MxStream* source, uint64_t size, uint64_t* bytesRead, uint64_t* bytesWritten) override;

  // The dictionary copyFrom uses for an expected plain size.
  static uint32_t dictionaryFor(uint64_t size);

 private:
  LZMACompressStream(uint16_t level, uint16_t options);

  uint16_t level_;
  uint16_t options_;
  MxPtr<MxStream> sourceRef_;
};
