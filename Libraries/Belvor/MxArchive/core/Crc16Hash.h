#pragma once
// CRC-16/ARC (polynomial 0x8005 processed reflected, initial value 0, no final XOR) as an
// MxHash; its value is 2 bytes, little-endian.
#include "MxArchive/MxHash.h"
#include "MxArchive/MxObject.h"

class Crc16Hash : public MxObjectImpl<MxHash> {
 public:
  // The kind must be 3 (104 otherwise).
  explicit Crc16Hash(uint16_t kind = MxHashAlg::Crc16);

  void* getInterface(uint32_t id) override;
  uint16_t getAlgorithm() override { return kind_; }
  void update(const void* data, uint32_t length) override;
  void getValue(MxBuffer& out) override;
  void setValue(const void* data, uint32_t size) override;
  void reset() override { value_ = 0; }

 private:
  uint16_t kind_;
  uint16_t table_[256];
  uint16_t value_ = 0;
};
