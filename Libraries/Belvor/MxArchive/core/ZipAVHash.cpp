/*
 * Computes a running sum and XOR over data handed to update in pieces of any size. getValue and
 * setValue use the same 4-byte layout, so a saved value can be loaded and the calculation
 * continued.
 */
#include "core/ZipAVHash.h"

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

void* ZipAVHash::getInterface(uint32_t id) {
  if (id == MxIid::Hash || id == MxClsid::ZipAVHash) return static_cast<MxHash*>(this);
  return nullptr;
}

void ZipAVHash::update(const void* data, uint32_t length) {
  if (length == 0) return;
  if (data == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t sum = sum_;
  uint8_t x = xor_;
  for (uint32_t i = 0; i < length; ++i) {
    // The sum wraps at 65536. The bytes 01 02 FF give sum 0x0102 and XOR 0xFC, stored as 02 01 FC
    // 00.
    sum = static_cast<uint16_t>(sum + p[i]);
    x ^= p[i];
  }
  sum_ = sum;
  xor_ = x;
}

void ZipAVHash::getValue(MxBuffer& out) {
  auto* p = static_cast<uint8_t*>(out.allocate(4));
  p[0] = static_cast<uint8_t>(sum_);
  p[1] = static_cast<uint8_t>(sum_ >> 8);
  p[2] = xor_;
  p[3] = 0;
}

void ZipAVHash::setValue(const void* data, uint32_t size) {
  if (data == nullptr || size != 4) MX_THROW(MxStatus::InvalidArgument);
  const auto* p = static_cast<const uint8_t*>(data);
  sum_ = static_cast<uint16_t>(p[0] | p[1] << 8);
  xor_ = p[2];
}
