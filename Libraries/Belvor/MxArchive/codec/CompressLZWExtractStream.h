#pragma once
// The extract stream of Unix compress (.Z) data (method id 0x10000): read decodes on demand,
// copyTo expands the whole source into a destination.
#include <cstdint>
#include <memory>

#include "codec/CompressStream.h"
#include "codec/LzwDecoder.h"

class CompressLZWExtractStream : public CompressStream {
 public:
  static MxPtr<MxCompressStream> create(MxStream* source);
  ~CompressLZWExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // Expands the rest of the source into destination (null: expand and discard); count is not
  // consulted. Corrupt data: 404.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;
  uint32_t getMethodID() override { return 0x10000; }

 protected:
  void begin() override;
  void end() override;

 private:
  CompressLZWExtractStream();
  std::unique_ptr<LzwDecoder> decoder_;
};

MxPtr<MxCompressStream> createCompressLZWExtractStream(MxStream* source);
