/*
 * Splits a 64-bit value into bytes by shifting, whatever the host's byte order.
 */
#include "core/MxByteStore.h"

uint8_t* storeUInt64(uint8_t* p, uint64_t value, bool littleEndian) {
  for (int i = 0; i < 8; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (7 - i);
    p[i] = static_cast<uint8_t>(value >> shift);
  }
  return p + 8;
}
