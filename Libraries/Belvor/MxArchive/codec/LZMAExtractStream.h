#pragma once
// The extract stream of method 14 (LZMA): copyTo decodes the whole item; read passes the raw
// compressed bytes through.
#include <cstdint>

#include "codec/CompressStream.h"

class LZMAExtractStream : public CompressStream {
 public:
  // size: the plain size of the item, all ones when unknown (then the data must end with the
  // end marker).
  static MxPtr<MxCompressStream> create(MxStream* stream, uint64_t size);
  ~LZMAExtractStream() override;

  void* getInterface(uint32_t id) override;
  // Decodes the whole item to destination (null: decode and discard); count is not used.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override;
  uint32_t getMethodID() override;

 private:
  explicit LZMAExtractStream(uint64_t size);

  uint64_t size_;
};
