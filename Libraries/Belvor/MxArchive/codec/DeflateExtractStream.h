#pragma once
// The default extract stream of methods 8 and 9: copyTo runs the callback inflater over the
// whole item; plain read calls go through an engine-backed stream made on the first read.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

class DeflateExtractStream : public CompressStream {
 public:
  static MxPtr<MxCompressStream> create(MxStream* stream, uint32_t method);
  ~DeflateExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // Decodes the whole item to destination (null: decode and discard); count is not used.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;
  uint32_t getStat(MxStat* stat) override;
  uint64_t getCompressedSize() override;
  uint64_t getUncompressedSize() override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;

 private:
  explicit DeflateExtractStream(uint32_t method);

  MxPtr<MxCompressStream> reader_;
  uint32_t method_;
  MxBuffer work_;
  bool decodedAll_ = false;  // a copy decoded the stream to its end
};
