#pragma once
// The callback method-10 compressor: a push coder over a caller-allocated work area of
// codecWorkSize(10) bytes, running the same parse and coding as the engine's method-10
// compressor. Output goes to the write callback in pieces of 2048 bytes, the rest at the finish.
#include <cstdint>

#include "codec/CompressStream.h"

// Answers 0, 1 (dictionary size not 1024, 2048 or 4096) or 2 (literal mode not 0 or 1).
int implodeCbStart(CodecWriteCallback write, void* work, void* context, int literalMode, int dictionarySize);
int implodeCbWrite(void* work, const void* data, uint32_t n);
int implodeCbFinish(void* work);
uint32_t implodeCbWorkSize();
