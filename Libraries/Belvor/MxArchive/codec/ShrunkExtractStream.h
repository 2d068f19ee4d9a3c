#pragma once
// The extract stream of method 1 (shrink): copyTo decodes the whole item; it cannot be read.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

class ShrunkExtractStream : public CompressStream {
 public:
  static MxPtr<MxCompressStream> create(MxStream* stream);
  ~ShrunkExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // Decodes the whole item to destination (null: decode and discard); count is not used.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override;
  uint32_t getStat(MxStat* stat) override;
  uint32_t getMethodID() override;

 private:
  ShrunkExtractStream();

  MxBuffer work_;
};
