#pragma once
// Extract stream over the in-house engine: methods 8, 9 and 10. Compressed input is read ahead
// into one staging buffer; at the end of the data the underlying stream is moved back to the
// first byte after it when it can seek backwards.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"
#include "vesk/VeskStream.h"

class VeskExtractStream : public CompressStream {
 public:
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t method, uint32_t bufferSize);
  ~VeskExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;
  void end() override;

 private:
  VeskExtractStream(uint32_t method, uint32_t bufferSize);
  int code(int flush);
  void endOfData();

  uint32_t method_;
  uint32_t bufferSize_;
  MxBuffer buffer_;
  VeskStreamState engineState_{};
  bool finished_ = false;
  bool sourceDone_ = false;
};
