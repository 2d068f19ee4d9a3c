#pragma once
// The default compress stream of methods 8 (deflate) and 9 (deflate64): it feeds the callback
// deflate compressor, whose output reaches the underlying stream through the write callback.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

class DeflateCompressStream : public CompressStream {
 public:
  // level 0 becomes 5, above 9 becomes 9.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t method, uint16_t level);
  ~DeflateCompressStream() override;

  uint32_t write(const void* buffer, uint32_t count) override;
  // Emits the last block; the destructor does the same without reporting failures.
  void close() override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;
  void end() override;

 private:
  explicit DeflateCompressStream(uint32_t method);

  MxBuffer work_;
  uint32_t method_;
  bool finished_ = false;  // the coder finished its stream: its work area may serve another
};
