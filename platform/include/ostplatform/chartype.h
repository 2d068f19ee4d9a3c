#pragma once
// Character classes of the bytes of an 8-bit code page, the CT_CTYPE1 classes that Windows
// answers for a string: each byte is taken through the code page to its character and
// classified by the C library's wide-character classes.
#include <cstddef>
#include <cstdint>

namespace ostp {

namespace CharType {
inline constexpr uint16_t Upper = 0x001;
inline constexpr uint16_t Lower = 0x002;
inline constexpr uint16_t Digit = 0x004;
inline constexpr uint16_t Space = 0x008;
inline constexpr uint16_t Punct = 0x010;
inline constexpr uint16_t Cntrl = 0x020;
inline constexpr uint16_t Blank = 0x040;
inline constexpr uint16_t Xdigit = 0x080;
inline constexpr uint16_t Alpha = 0x100;
}  // namespace CharType

// Fills out[i] with the classes of data[i]. A byte without a character in the code page has
// no class. Answers false (out untouched) when the code page is unknown.
bool charTypes(uint32_t codePage, const uint8_t* data, size_t n, uint16_t* out);

}  // namespace ostp
