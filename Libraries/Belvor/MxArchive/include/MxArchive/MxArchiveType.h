#pragma once
// The archive type ids (MX_ARCHIVE_TYPE) that pick a reader or writer.
#include <cstdint>

namespace MxArchiveType {
inline constexpr uint32_t Zip = 0;
inline constexpr uint32_t BZip2 = 1;
inline constexpr uint32_t Cab = 2;
inline constexpr uint32_t GZip = 3;
inline constexpr uint32_t Tar = 4;  // 4 to 7: the TAR dialects
inline constexpr uint32_t Rar = 8;
inline constexpr uint32_t Lha = 9;
inline constexpr uint32_t Arj = 10;
inline constexpr uint32_t UU = 11;
inline constexpr uint32_t XX = 12;
inline constexpr uint32_t BinHex = 14;  // 13 as well
inline constexpr uint32_t ZipLocal = 17;  // ZIP read by its local headers
inline constexpr uint32_t Compress = 19;  // .Z
inline constexpr uint32_t Detect = 255;   // still to be detected; what detection answers for none
}  // namespace MxArchiveType
