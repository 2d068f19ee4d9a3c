#pragma once
// The byte adapters between the method-98 coder and the toolkit's streams: one byte at a time
// for the coder, whole blocks of 0x8000 bytes to and from the stream, with a count of the
// bytes that passed.
#include <cstdint>
#include <memory>

#include "MxArchive/MxStream.h"
#include "codec/PpmdModel.h"

class MyPPMDStream : public PpmdByteIn, public PpmdByteOut {
 public:
  static constexpr uint32_t BufferSize = 0x8000;

  explicit MyPPMDStream(MxStream* stream);

  // The next byte of the stream, -1 at its end.
  int readByte() override {
    if (cursor_ == limit_ && !refill()) return -1;
    count_++;
    return buffer_[cursor_++];
  }
  void writeByte(uint8_t value) override {
    if (limit_ == BufferSize) flush();
    buffer_[limit_++] = value;
    count_++;
  }
  // Up to size bytes; fewer only at the end of the stream.
  uint32_t readBlock(uint8_t* out, uint32_t size);
  // Writes what is buffered to the stream (a short write is MxException 202).
  void flush();

  uint64_t count() const { return count_; }

 private:
  bool refill();

  MxStream* stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t cursor_ = 0;
  uint32_t limit_ = 0;
  bool ended_ = false;
  uint64_t count_ = 0;
};
