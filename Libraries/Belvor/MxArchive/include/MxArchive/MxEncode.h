#pragma once
// Binary data as 7-bit text and back: uuencode, XXencode, Base64, BinHex 4.0 characters and
// quoted-printable, as write-only encoding and read-only decoding streams.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

namespace MxEncoding {
inline constexpr uint32_t UU = 0;              // uuencode, space for zero
inline constexpr uint32_t UUBackquote = 1;     // uuencode, backquote for zero
inline constexpr uint32_t Base64Lines = 2;     // Base64 in uuencode's line format
inline constexpr uint32_t XX = 3;              // XXencode
inline constexpr uint32_t Base64 = 4;          // MIME Base64
inline constexpr uint32_t BinHex = 5;          // BinHex 4.0 characters (decoding only)
inline constexpr uint32_t QuotedPrintable = 6;
inline constexpr uint32_t QuotedPrintableQ = 7;  // the "Q" variant of MIME headers
inline constexpr uint32_t Text8Bit = 8;        // 8-bit text with soft line breaks
}  // namespace MxEncoding

// Line-end modes of the encoder.
namespace MxLineEnd {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t CrLf = 1;
inline constexpr uint32_t Cr = 2;
inline constexpr uint32_t Lf = 3;
inline constexpr uint32_t AlwaysCrLf = 4;
}  // namespace MxLineEnd

// An encoder writing to output (through a buffer of bufferSize bytes unless 0). Its close
// finishes the last group and line. Ids 5 and above 8: 104.
MX_EXPORT MxPtr<MxStream> mxCreateEncodeStream(MxStream* output, uint32_t encoding,
                                               uint32_t lineEnd, uint32_t bufferSize);
// A decoder reading from input; every id but MIME Base64 reads it line by line.
MX_EXPORT MxPtr<MxStream> mxCreateDecodeStream(MxStream* input, uint32_t encoding,
                                               uint32_t bufferSize);
// MIME Base64 of a block without line breaks, NUL-padded in out; answers the size of out.
MX_EXPORT uint32_t mxBase64Encode(MxBuffer& out, const void* data, uint32_t count);
// Decodes MIME Base64 text (length -1: up to the NUL); out receives the bytes when there are
// any. Answers their number.
MX_EXPORT uint32_t mxBase64Decode(MxBuffer& out, const char* text, int32_t length);
