#pragma once
// An output filter for text that mainframe hosts store as records: each record is a 4-byte
// little-endian length and that many bytes; the filter writes the record bytes and, between
// records, the terminator of its mode.
#include <cstdint>

#include "core/FilteredStream.h"

class ZipRecordLenStream : public FilteredStream {
 public:
  // Mode 4 counts as 1; modes without a terminator pass the records through bare.
  ZipRecordLenStream(MxStream* destination, uint32_t mode);
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  MxPtr<MxStream> clone() override { return {}; }

 private:
  uint32_t writeInner(const void* data, uint32_t n);

  uint32_t mode_;
  uint32_t recordLength_ = 0;
  uint32_t passed_ = 0;
  uint8_t lengthBytes_[4] = {};
  uint8_t lengthFill_ = 0;
  bool inRecord_ = false;
  bool recordDone_ = false;
};
