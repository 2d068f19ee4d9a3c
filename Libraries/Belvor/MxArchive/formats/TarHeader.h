#pragma once
// The TAR header block check shared by the TAR reader and archive-type detection.
#include <cstdint>

inline constexpr uint32_t kTarBlockSize = 512;

// Whether the 512-byte block's checksum equals checksum: 256 plus the unsigned sum of every
// byte outside the checksum field (bytes 148 to 155). With -1 the value is read from the
// field as octal text; an unreadable field gives false. A null block throws 104.
bool checkTarHeader(const uint8_t* block, int64_t checksum);
