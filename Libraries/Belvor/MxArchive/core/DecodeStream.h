#pragma once
// Turns 7-bit text read from its input back into bytes. Read-only. Every encoding but MIME
// Base64 reads its input through a line stream.
#include <string>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxEncode.h"
#include "core/FilteredStream.h"

class LineStream;

class DecodeStream : public FilteredStream {
 public:
  DecodeStream(MxStream* input, uint32_t encoding, uint32_t bufferSize);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override { MX_THROW(MxStatus::NotWritable); }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;
  // The line-format data ended without their closing line (the "end" or "====" line or a line
  // of no bytes): the input ran out, or its last line is shorter than its count says.
  bool endedEarly() const { return ended_ && cutShort_; }

 private:
  // Each decodes more into waiting_, or sets ended_.
  void decodeLengthLine();
  void decodeBlock();
  void decodeQuotedLine();
  void copyLine();
  // One whole line, also when it is longer than the buffer; false when no line is left.
  bool nextLine(std::string& line);

  uint32_t encoding_;
  uint8_t reverse_[256];
  MxBuffer input_;
  LineStream* lines_ = nullptr;  // the input, for every id but MIME Base64
  std::string waiting_;
  size_t waitingPos_ = 0;
  uint32_t quad_ = 0;
  uint32_t quadCount_ = 0;
  bool ended_ = false;
  bool cutShort_ = false;
  uint64_t total_ = 0;
};

// The decoder of input (read through a line stream of bufferSize bytes where the encoding
// needs lines) (the form the library uses; mxCreateDecodeStream is its export).
MxPtr<MxStream> createDecodeStream(MxStream* input, uint32_t encoding, uint32_t bufferSize);
