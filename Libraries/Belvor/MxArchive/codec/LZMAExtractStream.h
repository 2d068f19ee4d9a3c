#pragma once
// The extract stream of method 14 (LZMA): copyTo decodes the whole item; read passes the raw
// compressed bytes through until an item of unknown size was decoded to its end marker, and
// nothing after that.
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
  uint32_t read(void* buffer, uint32_t count) override;

 private:
  explicit LZMAExtractStream(uint64_t size);

  uint64_t size_;
  bool finished_ = false;  // decoded to the end marker of an item of unknown size
};
