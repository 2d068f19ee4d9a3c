#pragma once
// Software expansion of data compressed by the mainframe compression call (method 16): symbols
// of 9 to 13 bits, most significant bit first; symbols below 256 are bytes, the others are
// expanded through the expansion dictionary of 8-byte entries carried by the item.
#include <cstdint>

#include "codec/CompressStream.h"

struct CmpscState;

// Longest expanded symbol.
inline constexpr uint32_t CmpscMaxSymbol = 260;
// Smallest work area: the state, the symbol buffer and some input.
inline constexpr uint32_t CmpscMinWork = 576;

// Starts an expansion in work (workSize bytes; the input buffer is workSize - 316 bytes and is
// filled at once). dictionaryLength bytes of dictionary are available; entries beyond them, or
// beyond 2^symbolBits, are bad data when a symbol needs them. Null when an argument is missing,
// symbolBits is outside 9 to 13 or workSize is below CmpscMinWork.
CmpscState* cmpscExpandStart(CodecReadCallback read, uint32_t workSize, void* work, uint32_t symbolBits,
                             const uint8_t* dictionary, uint32_t dictionaryLength, void* context);
// Expands up to n bytes into buf; *produced receives the count (0 at the end). 0, or -1 for
// bad data: a chain longer than 260 bytes, looping or leaving the dictionary.
int cmpscExpandRead(CmpscState* state, uint8_t* buf, uint32_t n, uint32_t* produced);
