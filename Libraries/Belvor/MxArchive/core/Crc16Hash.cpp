/*
 * Keeps a running 16-bit checksum, folding in one byte per step through a table built in the
 * constructor. The value travels as two bytes, low byte first, so a saved one can be set again to
 * continue.
 */
#include "core/Crc16Hash.h"

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

Crc16Hash::Crc16Hash(uint16_t kind) : kind_(kind) {
  if (kind != MxHashAlg::Crc16) MX_THROW(MxStatus::InvalidArgument);
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // Runs each byte value through eight single-bit steps: 0x80 shifts down to 1 in seven, and the
    // eighth gives 0xA001.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    table_[b] = static_cast<uint16_t>(c);
  }
}

void* Crc16Hash::getInterface(uint32_t id) {
  return id == MxIid::Hash ? static_cast<MxHash*>(this) : nullptr;
}

void Crc16Hash::update(const void* data, uint32_t length) {
  // Tested before the pointer, so an empty update may pass null.
  if (length == 0) return;
  if (data == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t v = value_;
  for (uint32_t i = 0; i < length; ++i) v = static_cast<uint16_t>((v >> 8) ^ table_[(p[i] ^ v) & 0xFF]);
  value_ = v;
}

void Crc16Hash::getValue(MxBuffer& out) {
  auto* p = static_cast<uint8_t*>(out.allocate(2));
  p[0] = static_cast<uint8_t>(value_);
  p[1] = static_cast<uint8_t>(value_ >> 8);
}

void Crc16Hash::setValue(const void* data, uint32_t size) {
  if (data == nullptr || size != 2) MX_THROW(MxStatus::InvalidArgument);
  const auto* p = static_cast<const uint8_t*>(data);
  value_ = static_cast<uint16_t>(p[0] | p[1] << 8);
}
