#pragma once
// The callback deflate and deflate64 compressor: a push coder over one caller-allocated work
// area of codecWorkSize(8) bytes. The caller starts it with a write callback, hands it data in
// pieces of any size and finishes it; compressed bytes leave only through the callback. It runs
// the same parse and block writer as the engine's compressor.
#include <cstdint>

#include "codec/CompressStream.h"

// level 1 to 9; isDeflate false selects deflate64. Answers 0.
int deflateCbStart(CodecWriteCallback write, void* work, void* context, int level, bool isDeflate);
// The same on a work area whose last stream was finished by deflateCbFinish: only the hash
// entries that stream made are cleared, so a short stream costs in proportion to its input.
int deflateCbRestart(CodecWriteCallback write, void* work, void* context, int level, bool isDeflate);
int deflateCbWrite(void* work, const void* data, uint32_t n);
// Codes what is buffered, the last block and the padded last byte, and hands everything over.
int deflateCbFinish(void* work);
// Bytes of the work area the compressor uses (at most codecWorkSize(8)).
uint32_t deflateCbWorkSize();
