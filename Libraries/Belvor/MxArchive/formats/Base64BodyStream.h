#pragma once
// The body of a "begin-base64" text file: the lines of a line stream up to the "====" line
// that closes it, without their line ends, for a MIME Base64 decoder to read. Read-only.
#include <cstdint>
#include <string>

#include "core/FilteredStream.h"

class LineStream;

class Base64BodyStream : public FilteredStream {
 public:
  // lines must be a LineStream. With wholeOnly, lines that run out before the "====" line
  // (a body cut short) end the reading with 405 instead of ending the body.
  Base64BodyStream(MxStream* lines, bool wholeOnly);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override;
  // Only the position (offset 0 from the current one): the bytes delivered so far.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;

 private:
  LineStream* lines_;
  std::string line_;
  size_t linePos_ = 0;
  bool wholeOnly_;
  bool ended_ = false;
  uint64_t total_ = 0;
};

// A Base64 decoder of the body of a "begin-base64" file over a line stream.
MxPtr<MxStream> createBase64BodyDecoder(MxStream* lines, bool wholeOnly = false);
