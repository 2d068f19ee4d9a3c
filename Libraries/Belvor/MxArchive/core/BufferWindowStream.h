#pragma once
// Keeps the last bytes read from a sequential source, so that a decoder can give unused
// input back with a short backward seek. Read-only.
#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"

class BufferWindowStream : public FilteredStream {
 public:
  BufferWindowStream(MxStream* inner, uint32_t windowSize);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override { MX_THROW(MxStatus::NotWritable); }
  // Only moves from the current position (or from the end, after reading to it); backwards
  // no further than the window reaches.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;
  void close() override;

 private:
  uint64_t position() const { return total_ - (validEnd_ - cursor_); }
  void remember(const uint8_t* data, uint32_t k);

  MxBuffer window_;
  uint32_t cursor_ = 0;
  uint32_t validEnd_ = 0;
  uint32_t filled_ = 0;
  uint64_t total_ = 0;
};

// A null stream: 201; a window of 0 bytes: 104.
MxPtr<MxStream> createBufferWindowStream(MxStream* stream, uint32_t windowSize);
