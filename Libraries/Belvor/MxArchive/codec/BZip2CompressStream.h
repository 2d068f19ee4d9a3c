#pragma once
// The bzip2 compress stream (method 12): written plain bytes go through the bzip2 library's
// compressor, whose output reaches the underlying stream through a buffer of fixed size.
// Serves .bz2 files and ZIP items of method 12.
#include <bzlib.h>

#include <cstdint>
#include <vector>

#include "codec/CompressStream.h"

class BZip2CompressStream : public CompressStream {
 public:
  // blockSize 0 or above 9 becomes 9; bufferSize 0 becomes 0x8000. A null stream: 104.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint16_t blockSize, uint32_t bufferSize);
  ~BZip2CompressStream() override;

  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  // Finishes the bzip2 stream and writes its last bytes; the destructor does the same without
  // reporting failures.
  void close() override;
  uint32_t getMethodID() override { return 12; }

 protected:
  void begin() override;
  void end() override;

 private:
  BZip2CompressStream(uint16_t blockSize, uint32_t bufferSize);
  void writeOut();

  bz_stream bz_{};
  std::vector<char> buffer_;
  uint32_t bufferSize_;
  int blockSize_;
};

MxPtr<MxCompressStream> createBZip2CompressStream(MxStream* stream, uint16_t blockSize,
                                                  uint32_t bufferSize);
