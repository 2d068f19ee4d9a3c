#pragma once
// CRC-32 as ZIP uses it (reflected polynomial 0xEDB88320, preset and result complemented).
#include <cstdint>

// The CRC-32 of the data continuing from previous (0 to start); a null data pointer answers 0.
uint32_t crc32Buffer(uint32_t previous, const void* data, uint32_t length);
