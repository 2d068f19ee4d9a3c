#pragma once
// The LZMA coder cores of method 14: the encoder and decoder of the LZMA coder sources, driven
// through the read and write callbacks of the codec streams, with the ZIP LZMA header (version
// 4.57, property size 5, then the 5 property bytes) in front of the LZMA data.
#include <cstdint>

#include "codec/CompressStream.h"

// Plain size that stands for "unknown".
inline constexpr uint64_t LzmaUnknownSize = UINT64_MAX;

// Largest dictionary the decoder allocates; a stream that needs more is refused (2).
inline constexpr uint32_t LzmaMaxDecoderDictionary = 512u << 20;

// Answers 0, 2 (the encoder refused its properties), 3 (encoding failed) or 8 (out of memory).
// Algorithm = level bit 0; options bit 0 leaves the end marker out.
int lzmaEncodeCb(CodecReadCallback read, CodecWriteCallback write, void* readContext, void* writeContext,
                 uint16_t level, uint16_t options, uint32_t dictionarySize);

// Answers 0, 2 (properties refused, or a dictionary beyond LzmaMaxDecoderDictionary), 3 (bad
// data), 7 (short header, a property size other than 5, or data that end before the end
// marker or the known size). size: the plain size, LzmaUnknownSize to decode up to the end
// marker. unused, when given, receives how many bytes read after the end marker do not belong
// to the data (the caller gives them back to its source).
int lzmaDecodeCb(CodecReadCallback read, CodecWriteCallback write, void* readContext, void* writeContext,
                 uint64_t size, uint32_t* unused = nullptr);
