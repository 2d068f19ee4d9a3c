/*
 * Expands a stream of fixed-width symbols into bytes inside one caller-supplied work area,
 * allocating nothing itself. cmpscExpandStart puts the state at the front of that area, the symbol
 * buffer behind it and the input from byte 316 on, then fills the input once. cmpscExpandRead
 * draws symbols through nextSymbol, which refills from the callback, and expand rebuilds each one
 * from the dictionary. What does not fit the caller's buffer waits in the symbol buffer for the
 * next call.
 */
#include "codec/CmpscCb.h"

#include <cstring>

struct CmpscState {
  CodecReadCallback read;
  void* context;
  const uint8_t* dictionary;
  uint32_t entries;  // entries present in the dictionary
  uint32_t inPos, inSize, inCapacity;
  uint32_t bitBuffer;
  uint16_t pendingPos, pendingLength;
  uint8_t symbolBits;
  uint8_t bitCount;
  bool ended;
};

namespace {

// 316 - 260 leaves 56 bytes for the state. A new field that pushes CmpscState past them fails the
// assertion below instead of overlapping the symbol buffer.
constexpr uint32_t StateArea = 316 - CmpscMaxSymbol;
static_assert(sizeof(CmpscState) <= StateArea, "state and symbol buffer take 316 bytes");

uint8_t* symbolBuffer(CmpscState* s) { return reinterpret_cast<uint8_t*>(s) + StateArea; }
uint8_t* inputBuffer(CmpscState* s) { return reinterpret_cast<uint8_t*>(s) + 316; }

void fill(CmpscState* s) {
  s->inSize = s->read(inputBuffer(s), s->inCapacity, s->context);
  s->inPos = 0;
}

// With 9-bit symbols, two input bytes give 16 bits: the top 9 are the symbol and 7 stay for the
// next one. At most 12 + 8 = 20 bits count at a time, so 32 bits suffice, and the mask hides older
// ones. Leftover bits too few for a symbol are dropped at the end.
bool nextSymbol(CmpscState* s, uint32_t* symbol) {
  while (s->bitCount < s->symbolBits) {
    if (s->inPos == s->inSize) {
      if (s->ended) return false;
      fill(s);
      if (s->inSize == 0) {
        s->ended = true;
        return false;
      }
    }
    s->bitBuffer = (s->bitBuffer << 8) | inputBuffer(s)[s->inPos++];
    s->bitCount = static_cast<uint8_t>(s->bitCount + 8);
  }
  s->bitCount = static_cast<uint8_t>(s->bitCount - s->symbolBits);
  *symbol = (s->bitBuffer >> s->bitCount) & ((1u << s->symbolBits) - 1);
  return true;
}

// Expands symbol into out (room for CmpscMaxSymbol bytes); its length, or -1.
int expand(const CmpscState* s, uint32_t symbol, uint8_t* out) {
  if (symbol < 256) {
    out[0] = static_cast<uint8_t>(symbol);
    return 1;
  }
  int total = -1;
  uint32_t index = symbol;
  // Every step of a sound chain adds bytes in front of the last, so a chain has at most as many
  // entries as the longest symbol has bytes; a longer one loops.
  for (uint32_t step = 0; step <= CmpscMaxSymbol; ++step) {
    if (index < 256) {
      // A byte as predecessor: it starts the symbol.
      if (total < 0) return -1;
      out[0] = static_cast<uint8_t>(index);
      return total;
    }
    if (index >= s->entries) return -1;
    const uint8_t* e = s->dictionary + static_cast<size_t>(index) * 8;
    if (e[0] < 8) {
      const uint32_t length = e[0];
      if (length == 0) return -1;
      if (total < 0) total = static_cast<int>(length);
      if (length > static_cast<uint32_t>(total)) return -1;
      std::memcpy(out, e + 1, length);
      return total;
    }
    // The chain runs from the symbol's last bytes to its first. With e[0] = 0x41, e[1] = 0x02 and
    // e[7] = 3, two bytes go to out[3] and out[4], the total is 5 and entry 0x102 comes next; if
    // that one starts with 3, it supplies out[0] to out[2] and ends the chain.
    const uint32_t partial = e[0] >> 5;
    const uint32_t offset = e[7];
    // Bytes 2 to 6 of an entry hold its text, so a count of 6 or 7 would run into the offset byte.
    if (partial > 5) return -1;
    if (total < 0) {
      total = static_cast<int>(offset + partial);
      if (total > static_cast<int>(CmpscMaxSymbol)) return -1;
    }
    if (offset + partial > static_cast<uint32_t>(total)) return -1;
    std::memcpy(out + offset, e + 2, partial);
    index = (static_cast<uint32_t>(e[0] & 0x1F) << 8) | e[1];
  }
  return -1;
}

}  // namespace

CmpscState* cmpscExpandStart(CodecReadCallback read, uint32_t workSize, void* work, uint32_t symbolBits,
                             const uint8_t* dictionary, uint32_t dictionaryLength, void* context) {
  if (work == nullptr || read == nullptr || dictionary == nullptr || workSize < CmpscMinWork || symbolBits < 9 ||
      symbolBits > 13)
    return nullptr;
  auto* s = static_cast<CmpscState*>(work);
  s->read = read;
  s->context = context;
  s->dictionary = dictionary;
  s->entries = dictionaryLength / 8;
  // A predecessor index has 13 bits whatever the symbol width, so at 9 bits this limit makes
  // expand reject a chain that names entry 512 or higher.
  if (s->entries > (1u << symbolBits)) s->entries = 1u << symbolBits;
  s->symbolBits = static_cast<uint8_t>(symbolBits);
  s->inCapacity = workSize - 316;
  s->bitBuffer = 0;
  s->bitCount = 0;
  s->pendingPos = s->pendingLength = 0;
  s->ended = false;
  fill(s);
  if (s->inSize == 0) s->ended = true;
  return s;
}

int cmpscExpandRead(CmpscState* s, uint8_t* buf, uint32_t n, uint32_t* produced) {
  uint32_t done = 0;
  // What is left of the last symbol first.
  if (s->pendingLength > 0) {
    const uint32_t take = n < s->pendingLength ? n : s->pendingLength;
    std::memcpy(buf, symbolBuffer(s) + s->pendingPos, take);
    s->pendingPos = static_cast<uint16_t>(s->pendingPos + take);
    s->pendingLength = static_cast<uint16_t>(s->pendingLength - take);
    done = take;
  }
  uint32_t symbol;
  while (done < n && nextSymbol(s, &symbol)) {
    // With more than 260 bytes of room any symbol fits, so it is expanded in place. Otherwise it
    // goes through the symbol buffer, whose old content is used up by now, since done < n means
    // nothing is pending. With room for 3 and a symbol of 5, pendingPos becomes 3 and
    // pendingLength 2.
    if (n - done > CmpscMaxSymbol) {
      const int length = expand(s, symbol, buf + done);
      if (length < 0) {
        *produced = done;
        return -1;
      }
      done += static_cast<uint32_t>(length);
    } else {
      const int length = expand(s, symbol, symbolBuffer(s));
      if (length < 0) {
        *produced = done;
        return -1;
      }
      const uint32_t take = n - done < static_cast<uint32_t>(length) ? n - done : static_cast<uint32_t>(length);
      std::memcpy(buf + done, symbolBuffer(s), take);
      done += take;
      s->pendingPos = static_cast<uint16_t>(take);
      s->pendingLength = static_cast<uint16_t>(length - static_cast<int>(take));
    }
  }
  *produced = done;
  return 0;
}
