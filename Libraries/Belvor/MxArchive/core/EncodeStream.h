#pragma once
// Turns the bytes written to it into 7-bit text on its output stream. Write-only; close
// finishes the last group and line and lets the output go.
#include <string>

#include "MxArchive/MxEncode.h"
#include "core/FilteredStream.h"

class EncodeStream : public FilteredStream {
 public:
  // ownsBuffer: the output is a buffer this stream put in front of the caller's stream, and
  // is closed (flushed) with it.
  EncodeStream(MxStream* output, uint32_t encoding, uint32_t lineEnd, bool ownsBuffer);
  ~EncodeStream() override;

  uint32_t read(void*, uint32_t) override { MX_THROW(MxStatus::NotReadable); }
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  void close() override;
  uint32_t getStat(MxStat* stat) override;

 private:
  void writeOut(const void* data, uint32_t n);
  void emitLine();
  void encodeGroup(const uint8_t* group, uint32_t n);
  void writeSixBit(const uint8_t* data, uint32_t n);
  void writeQuoted(const uint8_t* data, uint32_t n);
  void addQuoted(uint8_t c);
  void endQuotedLine();
  void softBreak();
  void reset();

  uint32_t encoding_;
  const char* alphabet_;
  uint32_t lineLength_;
  std::string lineEnd_;
  bool ownsBuffer_;
  std::string line_;
  uint32_t lineBytes_ = 0;
  uint8_t pending_[3] = {};
  uint32_t pendingCount_ = 0;
  bool endsInWhiteSpace_ = false;
  bool afterCR_ = false;  // the last write ended with a CR
  uint64_t total_ = 0;
};

// The encoder over output, behind a buffer of bufferSize bytes unless that is 0 (the form the
// library uses; mxCreateEncodeStream is its export).
MxPtr<MxStream> createEncodeStream(MxStream* output, uint32_t encoding, uint32_t lineEnd, uint32_t bufferSize);
