#pragma once
// The bzip2 extract stream (method 12): reads compressed bytes from the underlying stream and
// delivers what the bzip2 library's decompressor makes of them. One bzip2 stream ends the data
// unless the stream was made for several: then a further stream that follows directly (as
// parallel compressors and concatenated files have) is decoded too. Input read past the end is
// given back to a seekable underlying stream.
#include <bzlib.h>

#include <cstdint>
#include <vector>

#include "codec/CompressStream.h"

class BZip2ExtractStream : public CompressStream {
 public:
  // bufferSize 0 becomes 0x8000. A null stream: 104.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t bufferSize, bool multiStream);
  ~BZip2ExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t getMethodID() override { return 12; }

 protected:
  void begin() override;
  void end() override;

 private:
  BZip2ExtractStream(uint32_t bufferSize, bool multiStream);
  bool refill();
  // After the end of one bzip2 stream: whether another one follows in the input.
  bool nextStreamFollows();
  void giveBack();

  bz_stream bz_{};
  std::vector<char> buffer_;
  uint32_t bufferSize_;
  bool multiStream_;
  bool ended_ = false;
  bool inputDone_ = false;
};

MxPtr<MxCompressStream> createBZip2ExtractStream(MxStream* stream, uint32_t bufferSize,
                                                 bool multiStream = false);
