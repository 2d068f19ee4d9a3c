#pragma once
// The decoding stream of one ARJ item: every copy reads the item's header again and decodes its
// data by the method there. It only copies (read fails with 207).
#include <cstdint>
#include <memory>

#include "codec/CompressStream.h"

class ArjDecoder;
class MxArchiveItem;

class ArjExtractStream : public CompressStream {
 public:
  explicit ArjExtractStream(MxArchiveItem* item);
  ~ArjExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // Decodes the whole item into destination (count is not consulted); the output counter
  // tells the bytes the destination stored.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;
  uint32_t getMethodID() override;

 private:
  MxArchiveItem* item_;  // not counted: the caller keeps the item alive
  std::unique_ptr<ArjDecoder> decoder_;
};

MxPtr<MxCompressStream> createArjExtractStream(MxStream* source, MxArchiveItem* item);
