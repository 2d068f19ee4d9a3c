#pragma once
// The callback deflate and deflate64 decoder: one call decodes a whole item, pulling compressed
// bytes through the read callback and pushing plain bytes through the write callback, inside a
// caller-allocated work area of codecWorkSize(0x8008) bytes. It runs the engine's decoder.
#include <cstdint>

#include "codec/CompressStream.h"

// Results: 0 success (also for an empty source); 5 inconsistent compressed data; 6 a block of
// type 3; 7 the compressed data ended too early.
int inflateCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context, bool isDeflate);
// Bytes of the work area the decoder uses.
uint32_t inflateCbWorkSize();
