#pragma once
// The pull decoders of imploded data, each one call per item over a caller-allocated work area:
// method 6 (the published implode with Shannon-Fano trees) and method 10 (which runs the
// engine's method-10 decoder).
#include <cstdint>

#include "codec/CompressStream.h"

// Method 6. flags: the item's general-purpose flags (bit 1: 8 KiB dictionary, bit 2: a literal
// tree). Answers 0, or 5 when a tree description is invalid. Decodes until no more input bits
// can be had; the item's size is not used to stop it.
int explodeCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context, uint32_t flags);
uint32_t explodeCbWorkSize();

// Method 10. Answers 0, 1 (dictionary bits not 4 to 6), 2 (literal mode not 0 or 1), 3 (fewer
// than 4 compressed bytes), 4 (the data ended before the end code), 5 (a match reaches before
// the start of the output).
int explodeVeskCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context);
uint32_t explodeVeskCbWorkSize();
