#pragma once
// Unsigned numbers as UTF-16 digits (0-9, then lower-case letters) in radix 2 to 36, most
// significant first, without sign or leading zeros, NUL-terminated. The caller provides room
// for the digits and the NUL (65 units always suffice). Answers out; a radix outside 2 to 36
// throws 104.
#include <cstdint>

char16_t* formatUInt32(uint32_t value, char16_t* out, uint32_t radix);
char16_t* formatUInt64(uint64_t value, char16_t* out, uint32_t radix);
