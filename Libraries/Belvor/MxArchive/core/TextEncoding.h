#pragma once
// The alphabets and line formats of the text encodings, shared by the encoder and decoder.
#include <cstdint>

#include "MxArchive/MxEncode.h"

namespace TextEncoding {

inline constexpr uint32_t kLastId = MxEncoding::Text8Bit;

// The 64 characters of an encoding, value 0 first (the hexadecimal digits for the
// quoted-printable ids); null for id 8.
const char* alphabet(uint32_t encoding);
// Characters per line: 60 for the uuencode formats, 76 for the others.
uint32_t lineLength(uint32_t encoding);
// Ids 0 to 3 begin every line with its byte count.
inline bool hasLengthPrefix(uint32_t encoding) { return encoding <= MxEncoding::XX; }
inline bool isQuotedPrintable(uint32_t encoding) { return encoding >= MxEncoding::QuotedPrintable; }

}  // namespace TextEncoding
