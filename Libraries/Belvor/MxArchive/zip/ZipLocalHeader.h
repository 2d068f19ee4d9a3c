#pragma once
// The fixed part of a local file header (30 bytes: signature, versions, flags, method, DOS
// time, CRC, both 32-bit sizes and the lengths of the name and extra field that follow), and
// the data descriptor that may follow an item's data.
#include <cstdint>

struct ZipLocalHeader {
  static constexpr uint32_t kSize = 30;

  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dosDateTime = 0;  // DOS date in the high word, DOS time in the low one
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t size = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;

  // Writes the 30 fixed bytes; answers the byte after them.
  uint8_t* encode(uint8_t* out) const;
  // Takes the fixed part: all 30 bytes, or with signatureRead the 26 after the signature.
  // A wrong signature throws 1101.
  void decode(const uint8_t* bytes, bool signatureRead);
};

// A data descriptor: CRC and both sizes, after an optional signature.
struct ZipDataDescriptor {
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;

  // Parses from the bytes available (at least 12, or 20 for Zip64, beyond an optional
  // 4-byte signature); answers the bytes it takes, 0 when they are too few.
  uint32_t decode(const uint8_t* bytes, uint32_t available, bool zip64);
};
