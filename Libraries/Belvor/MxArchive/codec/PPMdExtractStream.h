#pragma once
// The extract stream of method 98 (PPMd, variant I): copyTo reads the parameter word and
// decodes the whole item; read passes the raw compressed bytes through.
#include <cstdint>

#include "codec/CompressStream.h"

class PPMdExtractStream : public CompressStream {
 public:
  // Null when the object cannot be allocated.
  static MxPtr<MxCompressStream> create(MxStream* stream);

  void* getInterface(uint32_t id) override;
  // Decodes the whole item to destination; count is not used.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override;
  uint32_t getMethodID() override;

  // As read from the parameter word of the last item (0 before one was read).
  uint16_t order() const { return order_; }
  uint16_t memoryMB() const { return memoryMB_; }

 private:
  PPMdExtractStream();

  uint16_t order_ = 0;
  uint16_t memoryMB_ = 0;
};
