#pragma once
// A read or write buffer in front of a stream. The stream is in read mode or in write mode:
// a read after writing flushes, a write after reading drops what was read ahead and moves the
// inner stream back to where the reader stands (an inner stream that cannot move back refuses
// the write).
#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"

class BufferedStream : public FilteredStream {
 public:
  BufferedStream(MxStream* inner, uint32_t size);
  ~BufferedStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  void close() override;
  // The inner stream's bits; "at end" only once no byte read ahead waits here.
  uint32_t getStat(MxStat* stat) override;

 private:
  bool refill(MxStream* inner);
  // Writes the pending bytes; a short write keeps what the inner stream did not take and
  // raises 202.
  void writePending(MxStream* inner);

  MxBuffer buffer_;
  uint32_t cursor_ = 0;
  uint32_t limit_ = 0;
  bool writing_ = false;
};
