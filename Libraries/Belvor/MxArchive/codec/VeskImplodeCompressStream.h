#pragma once
// The compress stream of method 10 when the in-house engine is not asked for: it feeds the
// callback method-10 compressor. param is the dictionary size, flag the literal mode.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

class VeskImplodeCompressStream : public CompressStream {
 public:
  // dictionarySize 1024, 2048 or 4096 (anything else is 104); literalMode 1 for text.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint16_t dictionarySize, uint8_t literalMode);
  ~VeskImplodeCompressStream() override;

  uint32_t write(const void* buffer, uint32_t count) override;
  void close() override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;
  void end() override;

 private:
  VeskImplodeCompressStream();

  MxBuffer work_;
};
