#pragma once
// The running CRC-32 as an MxHash; its value is 4 bytes, little-endian.
#include "MxArchive/MxHash.h"
#include "MxArchive/MxObject.h"

class Crc32Hash : public MxObjectImpl<MxHash> {
 public:
  void* getInterface(uint32_t id) override;
  uint16_t getAlgorithm() override { return MxHashAlg::Crc32; }
  void update(const void* data, uint32_t length) override;
  void getValue(MxBuffer& out) override;
  void setValue(const void* data, uint32_t size) override;
  void reset() override { value_ = 0; }

 private:
  uint32_t value_ = 0;
};
