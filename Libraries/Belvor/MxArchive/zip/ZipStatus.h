#pragma once
// Statuses of the ZIP records.
#include <cstdint>

namespace ZipStatus {
inline constexpr uint32_t BadLocalHeader = 1101;    // a local header is short or has no signature
inline constexpr uint32_t BadCentralHeader = 1102;  // a central header is short, unsigned or nameless
inline constexpr uint32_t BadEndRecord = 1103;      // the end records are short or unsigned
inline constexpr uint32_t ExtraBlockTooLarge = 1109;  // an extra-field block cannot be built
}  // namespace ZipStatus

namespace ZipSignature {
inline constexpr uint32_t LocalHeader = 0x04034B50;
inline constexpr uint32_t CentralHeader = 0x02014B50;
inline constexpr uint32_t EndRecord = 0x06054B50;
inline constexpr uint32_t Zip64EndRecord = 0x06064B50;
inline constexpr uint32_t Zip64Locator = 0x07064B50;
inline constexpr uint32_t ExtraDataRecord = 0x08064B50;
inline constexpr uint32_t DataDescriptor = 0x08074B50;
inline constexpr uint32_t DigitalSignature = 0x05054B50;
}  // namespace ZipSignature
