#pragma once
// The extract stream of method 16: the item holds a small header, the expansion dictionary
// (raw or deflated) and the compressed symbols. A pull decoder: read expands, copyTo is the
// generic copy through read.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "codec/CompressStream.h"

struct CmpscState;

class ZOS_CMPSCExtractStream : public CompressStream {
 public:
  // A null stream gives a null stream back.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint64_t size);
  ~ZOS_CMPSCExtractStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t getMethodID() override;

 protected:
  void begin() override;

 private:
  explicit ZOS_CMPSCExtractStream(uint64_t size);
  // Reads the header and the dictionary and starts the expansion; MxException 401 when they
  // are not usable.
  void open();
  uint32_t readSome(uint8_t* buffer, uint32_t count);

  uint8_t version_ = 0;
  uint8_t flags_ = 0;
  uint8_t symbolBits_ = 0;
  uint32_t dictionaryLength_ = 0;
  MxBuffer dictionary_;
  MxBuffer work_;
  CmpscState* state_ = nullptr;
  bool ended_ = false;
  uint64_t size_;
};
