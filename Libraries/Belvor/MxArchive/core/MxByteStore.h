#pragma once
// Storing fixed-size numbers into byte blocks in either byte order.
#include <cstdint>

// Writes the value's 8 bytes at p (little-endian when asked, else big-endian); answers the
// byte after them. The caller provides the room.
uint8_t* storeUInt64(uint8_t* p, uint64_t value, bool littleEndian);
