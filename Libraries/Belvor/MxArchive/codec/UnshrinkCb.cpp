#include "codec/UnshrinkCb.h"

#include <cstring>

namespace {

constexpr uint32_t TableSize = 8192;
constexpr uint32_t FirstFree = 257;
constexpr int MaxBits = 13;

struct UnshrinkWork {
  uint16_t prefix[TableSize];
  uint8_t suffix[TableSize];
  uint8_t inUse[TableSize];
  uint8_t stack[TableSize];
  uint8_t input[TableSize];
  uint8_t output[256];
  CodecReadCallback read;
  CodecWriteCallback write;
  void* context;
  uint32_t inPos, inSize;
  uint32_t bitBuffer;
  int bitCount;
  uint32_t outCount;
  int codeBits;
  uint32_t cursor;
};
static_assert(sizeof(UnshrinkWork) <= 49481, "the work area of kind 0x8001");

// The next code of w->codeBits bits, least significant bit first; false when the input ends.
bool nextCode(UnshrinkWork* w, uint32_t* code) {
  while (w->bitCount < w->codeBits) {
    if (w->inPos == w->inSize) {
      w->inSize = w->read(w->input, sizeof(w->input), w->context);
      w->inPos = 0;
      if (w->inSize == 0) return false;
    }
    w->bitBuffer |= static_cast<uint32_t>(w->input[w->inPos++]) << w->bitCount;
    w->bitCount += 8;
  }
  *code = w->bitBuffer & ((1u << w->codeBits) - 1);
  w->bitBuffer >>= w->codeBits;
  w->bitCount -= w->codeBits;
  return true;
}

void put(UnshrinkWork* w, const uint8_t* bytes, uint32_t n) {
  while (n > 0) {
    uint32_t take = static_cast<uint32_t>(sizeof(w->output)) - w->outCount;
    if (take > n) take = n;
    std::memcpy(w->output + w->outCount, bytes, take);
    w->outCount += take;
    bytes += take;
    n -= take;
    if (w->outCount == sizeof(w->output)) {
      w->write(w->output, w->outCount, w->context);
      w->outCount = 0;
    }
  }
}

// Frees every code from 257 up that is not the prefix of another code in use.
void partialClear(UnshrinkWork* w) {
  uint8_t* isPrefix = w->stack;  // free scratch between strings
  std::memset(isPrefix, 0, TableSize);
  for (uint32_t c = FirstFree; c < TableSize; ++c)
    if (w->inUse[c]) isPrefix[w->prefix[c]] = 1;
  for (uint32_t c = FirstFree; c < TableSize; ++c)
    if (!isPrefix[c]) w->inUse[c] = 0;
  w->cursor = FirstFree;
}

// Builds the string of code on the stack (it ends at stack + TableSize); its start, or null
// when the chain is longer than the table (a loop in damaged data).
uint8_t* expand(UnshrinkWork* w, uint32_t code) {
  uint8_t* top = w->stack + TableSize;
  while (code >= 256) {
    if (top == w->stack || !w->inUse[code]) return nullptr;
    *--top = w->suffix[code];
    code = w->prefix[code];
  }
  if (top == w->stack) return nullptr;
  *--top = static_cast<uint8_t>(code);
  return top;
}

int run(UnshrinkWork* w) {
  uint32_t code;
  if (!nextCode(w, &code)) return 0;  // the empty item
  if (code > 255) return -1;
  uint8_t literal = static_cast<uint8_t>(code);
  put(w, &literal, 1);
  uint32_t previous = code;
  uint8_t previousFirst = literal;
  for (;;) {
    if (!nextCode(w, &code)) return 0;
    if (code == 256) {
      uint32_t control;
      if (!nextCode(w, &control)) return -1;
      if (control == 1) {
        if (w->codeBits == MaxBits) return -1;
        ++w->codeBits;
      } else if (control == 2) {
        partialClear(w);
      } else {
        return -1;
      }
      continue;
    }
    uint8_t* start;
    uint32_t length;
    if (code < 256 || w->inUse[code]) {
      start = expand(w, code);
      if (start == nullptr) return -1;
      length = static_cast<uint32_t>(w->stack + TableSize - start);
    } else {
      // Not yet defined: the previous string and its own first byte.
      start = expand(w, previous);
      if (start == nullptr || start == w->stack) return -1;
      length = static_cast<uint32_t>(w->stack + TableSize - start);
      --start;
      std::memmove(start, start + 1, length);
      start[length] = previousFirst;
      ++length;
    }
    const uint8_t first = start[0];
    put(w, start, length);
    // The new code (previous string + first byte of this one) takes the next free slot. With
    // a full table the compressor goes on without adding, and so does the decoder.
    while (w->cursor < TableSize && w->inUse[w->cursor]) ++w->cursor;
    if (w->cursor < TableSize) {
      w->prefix[w->cursor] = static_cast<uint16_t>(previous);
      w->suffix[w->cursor] = first;
      w->inUse[w->cursor] = 1;
    }
    previous = code;
    previousFirst = first;
  }
}

}  // namespace

int unshrinkCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context) {
  if (read == nullptr || write == nullptr || work == nullptr) return -1;
  auto* w = static_cast<UnshrinkWork*>(work);
  std::memset(w->inUse, 0, sizeof(w->inUse));
  for (uint32_t c = 0; c < 256; ++c) {
    w->inUse[c] = 1;
    w->suffix[c] = static_cast<uint8_t>(c);
    w->prefix[c] = 0;
  }
  w->inUse[256] = 1;  // the control code is never assigned
  w->read = read;
  w->write = write;
  w->context = context;
  w->inPos = w->inSize = 0;
  w->bitBuffer = 0;
  w->bitCount = 0;
  w->outCount = 0;
  w->codeBits = 9;
  w->cursor = FirstFree;
  const int result = run(w);
  if (w->outCount > 0) w->write(w->output, w->outCount, w->context);
  return result;
}
