#pragma once
// Reads one text line per read: CR, LF or CR LF ends a line and is consumed; the line comes
// back with a NUL after it when there is room.
#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"

namespace MxLineFlags {
inline constexpr uint32_t StripTrailingBlanks = 0x1;
inline constexpr uint32_t SkipEmptyLines = 0x2;
}  // namespace MxLineFlags

class LineStream : public FilteredStream {
 public:
  LineStream(MxStream* inner, uint32_t flags, uint32_t bufferSize);

  void* getInterface(uint32_t id) override;
  // Answers the length of the line; 0 for an empty line and at the end of the data, which
  // getStat tells apart (bit 0x001).
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override { MX_THROW(MxStatus::NotWritable); }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;

  // The last read returned the first part of a longer line; the rest comes next.
  bool lastReadPartial() const { return partial_; }
  // The last read met a line (bytes or a line end) rather than the end of the data.
  bool lastReadFoundLine() const { return foundLine_; }
  // The last read ended at a line end (CR, LF or CR LF), not at the end of the data.
  bool lastReadEndedLine() const { return endedLine_; }

 private:
  // The next byte, refilling as needed; false at the end of the data.
  bool peek(MxStream* inner, uint8_t& byte);
  uint32_t readLine(MxStream* inner, uint8_t* out, uint32_t count);

  MxBuffer buffer_;
  uint32_t cursor_ = 0;
  uint32_t count_ = 0;
  uint32_t flags_;
  bool atEnd_ = false;
  bool partial_ = false;
  bool foundLine_ = false;
  bool endedLine_ = false;
};

// Library-internal form with a buffer size of its own (a null stream or size 0: 104).
MxPtr<MxStream> createLineStream(MxStream* stream, uint32_t flags, uint32_t bufferSize);
