#pragma once
// The method-1 decoder (dynamic LZW with partial clearing) over a caller-allocated work area
// of codecWorkSize(0x8001) bytes; input through the read callback, output through the write
// callback.
#include <cstdint>

#include "codec/CompressStream.h"

// Answers 0, or -1 for invalid data: a control code followed by anything but 1 or 2, input
// that ends right after a control code, a first code that is not a literal, a code wider than
// 13 bits or a string longer than the code table.
int unshrinkCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context);
