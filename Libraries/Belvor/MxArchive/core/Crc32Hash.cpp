/*
 * Carries a CRC-32 across updates by feeding the last value back into crc32Buffer.
 */
#include "core/Crc32Hash.h"

#include <cstring>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/Crc32.h"
#include "core/MxThrow.h"

void* Crc32Hash::getInterface(uint32_t id) {
  return id == MxIid::Hash ? static_cast<MxHash*>(this) : nullptr;
}

void Crc32Hash::update(const void* data, uint32_t length) {
  // crc32Buffer answers 0 for a null pointer, so an empty update with null would wipe the running
  // value if it were passed on.
  if (length != 0) value_ = crc32Buffer(value_, data, length);
}

void Crc32Hash::getValue(MxBuffer& out) {
  auto* p = static_cast<uint8_t*>(out.allocate(4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value_ >> (8 * i));
}

void Crc32Hash::setValue(const void* data, uint32_t size) {
  if (data == nullptr || size != 4) MX_THROW(MxStatus::InvalidArgument);
  const auto* p = static_cast<const uint8_t*>(data);
  // The top byte is widened to unsigned first, because shifting it by 24 as an int could reach the
  // sign bit.
  value_ = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
