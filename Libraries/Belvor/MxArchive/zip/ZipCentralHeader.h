#pragma once
// The fixed part of a central directory file header (46 bytes), and the Zip64 extended
// information field (0x0001) that carries the values whose 32-bit or 16-bit header fields hold
// their escape values.
#include <cstdint>

struct ZipCentralHeader {
  static constexpr uint32_t kSize = 46;

  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dosDateTime = 0;
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t size = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;
  uint16_t commentLength = 0;
  uint16_t diskStart = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint32_t localHeaderOffset = 0;

  uint8_t* encode(uint8_t* out) const;
  // All 46 bytes, or with signatureRead the 42 after the signature. A wrong signature or a
  // name length of 0 throws 1102.
  void decode(const uint8_t* bytes, bool signatureRead);
};

inline constexpr uint16_t kZip64FieldId = 0x0001;
inline constexpr uint32_t kZip32Escape = 0xFFFFFFFF;
inline constexpr uint16_t kZip16Escape = 0xFFFF;

// The values a Zip64 field may carry, in their order in the field.
struct Zip64Values {
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint64_t offset = 0;
  uint32_t disk = 0;
};

// Which values a Zip64 field holds.
namespace Zip64Member {
inline constexpr uint32_t Size = 1;
inline constexpr uint32_t CompressedSize = 2;
inline constexpr uint32_t Offset = 4;
inline constexpr uint32_t Disk = 8;
}  // namespace Zip64Member

// Length of a Zip64 field holding the members, its 4-byte header included (0 for none).
uint16_t zip64FieldLength(uint32_t members);
// Writes the field (header and the members in field order); answers the byte after it.
// fieldLength is the total the caller planned: 4 or less throws 104.
uint8_t* writeZip64Field(uint8_t* out, uint16_t fieldLength, uint32_t members,
                         const Zip64Values& values);
// Takes the members that the header escaped from a field's data, in order, while the data
// holds them; answers the members taken.
uint32_t readZip64Field(const uint8_t* data, uint32_t length, uint32_t escaped,
                        Zip64Values& values);
