#pragma once
// Text conversions of the certificate library: results in new task-allocated memory, always
// NUL-terminated, and failures as a status word instead of an exception.
#include <cstdint>

inline constexpr uint32_t kCertlibStatusNoMemory = 0x10000001;
inline constexpr uint32_t kCertlibStatusNoTranslation = 0x10000080;
inline constexpr uint32_t kCertlibStatusConversion = 0x10000081;

// length in characters, -1 up to the NUL. A null or empty text answers null and leaves
// status alone; byteLength never counts the NUL.
char* certlibWideToMultiByte(const char16_t* text, int32_t length, uint32_t* byteLength,
                             uint32_t codePage, uint32_t* status);
// length in bytes, -1 up to the NUL.
char16_t* certlibMultiByteToWide(const char* text, int32_t length, uint32_t codePage,
                                 uint32_t* status);
void certlibFreeText(void* text);
