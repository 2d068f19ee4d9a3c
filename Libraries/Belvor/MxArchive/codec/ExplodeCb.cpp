/*
 * Expands two kinds of imploded data, pulling input through a read callback and pushing plain
 * bytes through a write callback. For method 6, explodeCb reads the code trees, then decodes
 * literals and matches into a circular window that put6 and handOver6 empty as it fills. For
 * method 10, explodeVeskCb only moves buffers in and out of the engine's decoder. Both keep their
 * state in the caller's work area, set up afresh by each call, so nothing carries over between
 * items.
 */
#include "codec/ExplodeCb.h"

#include <cstddef>
#include <cstring>

#include "codec/WorkArena.h"
#include "vesk/VeskImplodeFormat.h"
#include "vesk/VeskStream.h"

namespace {

// ---- Method 6 ----

constexpr uint32_t kInput6 = 2048;
// Twice the longest distance, which is ((63 << 7) | 127) + 1 = 8192, so half a window of
// undelivered bytes fits beside the history that matches need. It must stay a power of two for
// kMask6.
constexpr uint32_t kWindow6 = 16384;
constexpr uint32_t kMask6 = kWindow6 - 1;
constexpr int kMaxCodeBits = 16;

// A Shannon-Fano code in canonical form: the stream sends each code's bits inverted, most
// significant first, so inverted input bits decode as a canonical code of the same lengths.
struct Tree {
  // count[n] is the number of codes of n bits; symbol lists the symbols by code length, then by
  // value.
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[256];
};

struct Explode6Work {
  CodecReadCallback read;
  CodecWriteCallback write;
  void* context;
  uint32_t inPos;
  uint32_t inEnd;
  bool inputDone;
  uint32_t hold;
  int bits;
  // Running totals, not indexes: masked with kMask6 they give window positions, and their
  // difference is what write has not yet received.
  uint64_t produced;
  uint64_t delivered;
  Tree literals;
  Tree lengths;
  Tree distances;
  uint8_t input[kInput6];
  uint8_t window[kWindow6];
};

// Adds whole bytes above the bits already held. Callers ask for at most 8 bits, so hold never has
// more than 15 and cannot overflow. After an empty read inputDone stops further calls to read.
bool needBits(Explode6Work& w, int n) {
  while (w.bits < n) {
    if (w.inPos == w.inEnd) {
      if (w.inputDone) return false;
      w.inEnd = w.read(w.input, kInput6, w.context);
      w.inPos = 0;
      if (w.inEnd == 0) {
        w.inputDone = true;
        return false;
      }
    }
    w.hold |= uint32_t{w.input[w.inPos++]} << w.bits;
    w.bits += 8;
  }
  return true;
}

// The lowest bits of hold are the oldest. needBits must have succeeded for the same n, or bits
// would go negative.
uint32_t takeBits(Explode6Work& w, int n) {
  const uint32_t v = w.hold & ((1u << n) - 1);
  w.hold >>= n;
  w.bits -= n;
  return v;
}

// A symbol, or -1 when the input ends first.
int decodeSymbol(Explode6Work& w, const Tree& t) {
  // first is the lowest code of the current length and index the place of its symbol. With one
  // code of length 1 and two of length 2, input bits 0, 1 invert to 1, 0: code 1 is not below
  // count 1, so index becomes 1 and first and code become 2, and the second bit then selects
  // symbol[1].
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    if (!needBits(w, 1)) return -1;
    code |= static_cast<int>(takeBits(w, 1) ^ 1);
    const int count = t.count[len];
    if (code - first < count) return t.symbol[index + code - first];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;  // cannot happen for a complete code
}

// 0, 5 for an invalid description, -1 when the input ends inside it.
int readTree(Explode6Work& w, Tree& t, int entries) {
  uint8_t lengths[256];
  if (!needBits(w, 8)) return -1;
  int bytes = static_cast<int>(takeBits(w, 8)) + 1;
  int have = 0;
  while (bytes-- > 0) {
    if (!needBits(w, 8)) return -1;
    const uint32_t b = takeBits(w, 8);
    // Each byte describes a run: 0x35 means four entries (3 + 1) of length 6 (5 + 1).
    const int length = static_cast<int>(b & 0x0F) + 1;
    const int count = static_cast<int>(b >> 4) + 1;
    // Checked before the memset, which could otherwise run past the end of lengths.
    if (have + count > entries) return 5;
    std::memset(lengths + have, length, static_cast<size_t>(count));
    have += count;
  }
  if (have != entries) return 5;
  std::memset(t.count, 0, sizeof(t.count));
  for (int i = 0; i < entries; ++i) ++t.count[lengths[i]];
  // The code must fill its space exactly.
  int left = 1;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    // left is the number of codes still free at this length: two codes of length 1 take it from 1
    // to 2 - 2 = 0. A negative value means more codes than the length allows, and a remainder
    // after the loop means bit patterns without a symbol.
    left = 2 * left - t.count[len];
    if (left < 0) return 5;
  }
  if (left != 0) return 5;
  uint16_t offset[kMaxCodeBits + 2];
  offset[1] = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + t.count[len]);
  // A counting sort: offset holds the next free place for each length, and taking i in rising
  // order keeps equal lengths in symbol order, as decodeSymbol expects.
  for (int i = 0; i < entries; ++i) t.symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
  return 0;
}

void handOver6(Explode6Work& w) {
  while (w.delivered < w.produced) {
    const uint32_t start = static_cast<uint32_t>(w.delivered) & kMask6;
    // One write never crosses the end of the window, so the callback gets contiguous bytes.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w.produced - w.delivered, kWindow6 - start));
    w.write(w.window + start, n, w.context);
    w.delivered += n;
  }
}

void put6(Explode6Work& w, uint8_t b) {
  // Delivering at half a window means the slot about to be overwritten never holds an undelivered
  // byte.
  if (w.produced - w.delivered == kWindow6 / 2) handOver6(w);
  w.window[static_cast<uint32_t>(w.produced++) & kMask6] = b;
}

// ---- Method 10 ----

constexpr uint32_t kInput10 = 2048;
constexpr uint32_t kOutput10 = 4096;
constexpr size_t kExplodeArea = vesk::implode::kExplodeStateBound;

struct Explode10Work {
  VeskStreamState state;
  WorkArena arena;
  alignas(16) uint8_t engine[kExplodeArea];
  uint8_t input[kInput10];
  uint8_t output[kOutput10];
};

}  // namespace

uint32_t explodeCbWorkSize() { return sizeof(Explode6Work); }
uint32_t explodeVeskCbWorkSize() { return sizeof(Explode10Work); }

int explodeCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context, uint32_t flags) {
  auto& w = *static_cast<Explode6Work*>(work);
  w.read = read;
  w.write = write;
  w.context = context;
  w.inPos = w.inEnd = 0;
  w.inputDone = false;
  w.hold = 0;
  w.bits = 0;
  w.produced = w.delivered = 0;
  // A match reaching before the start of the output copies zeros.
  std::memset(w.window, 0, sizeof(w.window));
  const bool literalTree = (flags & 4) != 0;
  const int dictBits = (flags & 2) ? 7 : 6;
  const int minMatch = literalTree ? 3 : 2;

  int r = 0;
  // Input that ends inside a tree gives 0 with no output; only an invalid tree is an error.
  if (literalTree && (r = readTree(w, w.literals, 256)) != 0) return r < 0 ? 0 : r;
  if ((r = readTree(w, w.lengths, 64)) != 0) return r < 0 ? 0 : r;
  if ((r = readTree(w, w.distances, 64)) != 0) return r < 0 ? 0 : r;

  for (;;) {
    if (!needBits(w, 1)) break;
    if (takeBits(w, 1)) {
      int literal;
      if (literalTree) {
        literal = decodeSymbol(w, w.literals);
        if (literal < 0) break;
      } else {
        if (!needBits(w, 8)) break;
        literal = static_cast<int>(takeBits(w, 8));
      }
      put6(w, static_cast<uint8_t>(literal));
      continue;
    }
    if (!needBits(w, dictBits)) break;
    const uint32_t low = takeBits(w, dictBits);
    const int high = decodeSymbol(w, w.distances);
    if (high < 0) break;
    // With 6 low bits, high 2 and low 5 give (2 << 6 | 5) + 1 = 134; the added 1 rules out a
    // distance of 0.
    const uint32_t distance = ((static_cast<uint32_t>(high) << dictBits) | low) + 1;
    int length = decodeSymbol(w, w.lengths);
    if (length < 0) break;
    // 63 announces an extra length byte: with 10 there and a minimum of 3, the match is 63 + 10 +
    // 3 = 76 bytes.
    if (length == 63) {
      if (!needBits(w, 8)) break;
      length += static_cast<int>(takeBits(w, 8));
    }
    length += minMatch;
    // Going byte by byte lets a match read its own output: distance 1 repeats the last byte.
    for (int i = 0; i < length; ++i)
      put6(w, w.window[static_cast<uint32_t>(w.produced - distance) & kMask6]);
  }
  // Every break lands here, so bytes decoded before the input ran out are still delivered.
  handOver6(w);
  return 0;
}

int explodeVeskCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context) {
  auto& w = *static_cast<Explode10Work*>(work);
  w.arena.attach(w.state, w.engine, kExplodeArea);
  if (veskExplodeInit(&w.state) != VESK_OK) return 6;
  uint64_t total = 0;
  int flush = VESK_NO_FLUSH;
  uint32_t n = read(w.input, kInput10, context);
  total += n;
  if (n == 0) flush = VESK_FINISH;
  w.state.nextIn = w.input;
  w.state.availIn = n;
  for (;;) {
    w.state.nextOut = w.output;
    w.state.availOut = kOutput10;
    const int r = veskExplode(&w.state, flush);
    const uint32_t produced = kOutput10 - w.state.availOut;
    // Written before r is examined, so output made ahead of an error still reaches the callback.
    if (produced != 0) write(w.output, produced, context);
    if (r == VESK_STREAM_END) return total < 4 ? 3 : 0;
    if (r == -27) return 1;
    if (r == -28) return 2;
    if (r == VESK_ERR_TRUNCATED) return total < 4 ? 3 : 4;
    if (r < 0) return 5;
    // A full output buffer may mean more is waiting, so the decoder runs again on the same input
    // before the buffer is refilled.
    if (w.state.availOut == 0) continue;
    if (flush == VESK_FINISH) return 4;
    n = read(w.input, kInput10, context);
    total += n;
    w.state.nextIn = w.input;
    w.state.availIn = n;
    if (n == 0) flush = VESK_FINISH;
  }
}
