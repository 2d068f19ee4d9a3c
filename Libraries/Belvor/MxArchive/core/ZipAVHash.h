#pragma once
// The ZIP AV checksum: the 16-bit sum and the 8-bit XOR of the data bytes. Its value is 4
// bytes: the sum (little-endian), the XOR, and a zero byte.
#include "MxArchive/MxHash.h"
#include "MxArchive/MxObject.h"

class ZipAVHash : public MxObjectImpl<MxHash> {
 public:
  void* getInterface(uint32_t id) override;
  uint16_t getAlgorithm() override { return MxHashAlg::ZipAV; }
  void update(const void* data, uint32_t length) override;
  void getValue(MxBuffer& out) override;
  void setValue(const void* data, uint32_t size) override;
  void reset() override {
    sum_ = 0;
    xor_ = 0;
  }

 private:
  uint16_t sum_ = 0;
  uint8_t xor_ = 0;
};
