#pragma once
// Compress stream over the in-house engine: methods 8 (deflate), 9 (deflate64) and 10 (the
// implode format), driven through the engine's stream record with one staging buffer.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"
#include "vesk/VeskStream.h"

class VeskCompressStream : public CompressStream {
 public:
  // Methods 8 and 9: level 0 becomes 5, above 9 becomes 9. Method 10: level is the dictionary
  // size (not 1024, 2048 or 4096: 4096) and literalMode 1 selects text literals.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t method, uint16_t level,
                                        uint16_t literalMode, uint32_t bufferSize);
  ~VeskCompressStream() override;

  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  void close() override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;
  void end() override;

 private:
  VeskCompressStream(uint32_t method, uint32_t bufferSize);
  int code(int flush);
  void drain();

  uint32_t method_;
  uint32_t bufferSize_;
  MxBuffer buffer_;
  VeskStreamState engineState_{};
  bool wroteData_ = false;
};
