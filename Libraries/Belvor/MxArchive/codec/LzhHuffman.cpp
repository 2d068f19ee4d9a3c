/*
 * Decodes block-wise static-Huffman data from a bit input. nextByte pulls bytes through the refill
 * callback, fillBits shifts them into the 16-bit window bitBuffer_, and the decoders look up the
 * top bits of that window before dropping just the bits a code used. initBits comes first, then
 * readTables at each block start, then decodeChar and decodePosition. The character and position
 * trees share left_ and right_ without clashing, because makeTable numbers inner nodes from the
 * symbol count upwards.
 */
#include "codec/LzhHuffman.h"

#include <algorithm>
#include <cstring>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {
constexpr int kNodeCount = 2 * LzhHuffman::kCharCount - 1;
}  // namespace

void LzhHuffman::initBits(Refill refill, void* context, uint32_t chunk) {
  refill_ = refill;
  context_ = context;
  // A chunk of 0 becomes 1, since a request for no bytes would look like the end of the input.
  chunk_ = std::min<uint32_t>(chunk ? chunk : 1, sizeof input_);
  inPos_ = inLen_ = 0;
  pastEnd_ = 0;
  bitBuffer_ = 0;
  byteInHand_ = 0;
  bitsInHand_ = 0;
  fillBits(16);
}

uint8_t LzhHuffman::nextByte() {
  if (inPos_ == inLen_) {
    inPos_ = 0;
    inLen_ = refill_ ? refill_(context_, input_, chunk_) : 0;
    if (inLen_ > chunk_) inLen_ = chunk_;
    if (inLen_ == 0) {
      // The bit input looks a few bytes ahead of what a decoder uses, so reading on a little
      // past the end is normal; far past it, the decoder wants data that are not there.
      if (++pastEnd_ > kEndSlack) MX_THROW(MxStatus::DataEndsEarly);
      return 0;
    }
  }
  return input_[inPos_++];
}

void LzhHuffman::fillBits(int n) {
  bitBuffer_ = static_cast<uint16_t>(bitBuffer_ << n);
  while (n > bitsInHand_) {
    n -= bitsInHand_;
    // Bits of this byte that were used before are ORed in again, but they land on the places they
    // already hold and change nothing.
    bitBuffer_ = static_cast<uint16_t>(bitBuffer_ | (byteInHand_ << n));
    byteInHand_ = nextByte();
    bitsInHand_ = 8;
  }
  bitsInHand_ -= n;
  bitBuffer_ = static_cast<uint16_t>(bitBuffer_ | (byteInHand_ >> bitsInHand_));
}

uint16_t LzhHuffman::getBits(int n) {
  const uint16_t value = static_cast<uint16_t>(bitBuffer_ >> (16 - n));
  fillBits(n);
  return value;
}

bool LzhHuffman::makeTable(int symbols, const uint8_t* lengths, int tableBits, uint16_t* table) {
  uint32_t count[17] = {};
  for (int s = 0; s < symbols; ++s) {
    if (lengths[s] > 16) return false;
    ++count[lengths[s]];
  }
  // Counted in 32 bits: a code is complete when its leaves fill exactly 2^16 slots.
  uint32_t start[18];
  start[1] = 0;
  for (int l = 1; l <= 16; ++l) start[l + 1] = start[l] + (count[l] << (16 - l));
  // Lengths 1, 2, 2 add up to 32768 + 16384 + 16384 = 65536 and pass; 1, 2 alone stop at 49152 and
  // are refused.
  if (start[17] != (1u << 16)) return false;

  const int jut = 16 - tableBits;
  const uint32_t tableSize = 1u << tableBits;
  uint32_t weight[17];
  for (int l = 1; l <= tableBits; ++l) {
    start[l] >>= jut;
    weight[l] = 1u << (tableBits - l);
  }
  for (int l = tableBits + 1; l <= 16; ++l) weight[l] = 1u << (16 - l);
  // Slots that head codes longer than tableBits start at 0, which the tree walk below takes as "no
  // node yet".
  for (uint32_t i = start[tableBits + 1] >> jut; i < tableSize; ++i) table[i] = 0;

  uint32_t avail = static_cast<uint32_t>(symbols);
  const uint32_t mask = 1u << (15 - tableBits);
  for (int s = 0; s < symbols; ++s) {
    const int l = lengths[s];
    if (l == 0) continue;
    uint32_t k = start[l];
    const uint32_t next = k + weight[l];
    if (l <= tableBits) {
      if (next > tableSize) return false;
      for (uint32_t i = k; i < next; ++i) table[i] = static_cast<uint16_t>(s);
    } else {
      if ((k >> jut) >= tableSize) return false;
      uint16_t* slot = &table[k >> jut];
      // One step for each bit beyond the table index: mask tests the first bit below it and
      // shifting k brings up the next. A 14-bit code in a 12-bit table takes two steps.
      for (int i = l - tableBits; i > 0; --i) {
        if (*slot == 0) {
          if (avail >= static_cast<uint32_t>(kNodeCount)) return false;
          left_[avail] = right_[avail] = 0;
          *slot = static_cast<uint16_t>(avail++);
        } else if (*slot < symbols) {
          return false;  // a leaf on the way: not a prefix code
        }
        slot = (k & mask) ? &right_[*slot] : &left_[*slot];
        k <<= 1;
      }
      *slot = static_cast<uint16_t>(s);
    }
    start[l] = next;
  }
  return true;
}

bool LzhHuffman::readPtLen(int count, int bits, int special) {
  const int n = getBits(bits);
  if (n == 0) {
    const int v = getBits(bits);
    if (v >= count) return false;
    std::memset(ptLen_, 0, sizeof ptLen_);
    // The table holds a single symbol: each lookup gives v, and its length of 0 uses no bits.
    for (uint16_t& e : ptTable_) e = static_cast<uint16_t>(v);
    return true;
  }
  if (n > count) return false;
  int i = 0;
  while (i < n) {
    int c = bitBuffer_ >> 13;
    if (c == 7) {
      // From 7 up the length is unary: 1110 is 7 and takes 4 bits, 11110 is 8 and takes 5, hence c
      // - 3 below.
      for (uint16_t m = 1u << 12; m != 0 && (bitBuffer_ & m); m >>= 1) ++c;
      if (c > 16) return false;
    }
    fillBits(c < 7 ? 3 : c - 3);
    ptLen_[i++] = static_cast<uint8_t>(c);
    if (i == special) {
      int z = getBits(2);
      if (i + z > count) return false;
      while (z-- > 0) ptLen_[i++] = 0;
    }
  }
  while (i < kMaxPositions) ptLen_[i++] = 0;
  return makeTable(count, ptLen_, 8, ptTable_);
}

bool LzhHuffman::readCharLen() {
  const int n = getBits(9);
  if (n == 0) {
    const int v = getBits(9);
    if (v >= kCharCount) return false;
    std::memset(charLen_, 0, sizeof charLen_);
    for (uint16_t& e : charTable_) e = static_cast<uint16_t>(v);
    return true;
  }
  if (n > kCharCount) return false;
  int i = 0;
  while (i < n) {
    // ptTable_ and ptLen_ hold the temporary code at this point, so this must run before the
    // position lengths overwrite them.
    int c = ptTable_[bitBuffer_ >> 8];
    for (uint16_t m = 0x80; c >= kTempCount; m >>= 1) {
      if (m == 0) return false;
      c = (bitBuffer_ & m) ? right_[c] : left_[c];
    }
    fillBits(ptLen_[c]);
    if (c <= 2) {
      // Symbol 1 stands for 3 to 18 zero lengths, symbol 2 for 20 to 531.
      int run = c == 0 ? 1 : c == 1 ? getBits(4) + 3 : getBits(9) + 20;
      if (i + run > kCharCount) return false;
      while (run-- > 0) charLen_[i++] = 0;
    } else {
      charLen_[i++] = static_cast<uint8_t>(c - 2);
    }
  }
  while (i < kCharCount) charLen_[i++] = 0;
  return makeTable(kCharCount, charLen_, 12, charTable_);
}

bool LzhHuffman::readTables(int positionCount, int positionBits) {
  if (positionCount > 17) return false;  // distances of at most 16 bits
  return readPtLen(kTempCount, 5, 3) && readCharLen() && readPtLen(positionCount, positionBits, -1);
}

int LzhHuffman::decodeChar() {
  int j = charTable_[bitBuffer_ >> 4];
  // The tables are complete codes, so the walk ends within the four bits below the table's.
  for (uint16_t m = 0x8; j >= kCharCount && m != 0; m >>= 1) j = (bitBuffer_ & m) ? right_[j] : left_[j];
  if (j >= kCharCount) j = 0;
  fillBits(charLen_[j]);
  return j;
}

uint32_t LzhHuffman::decodePosition(int positionCount) {
  int j = ptTable_[bitBuffer_ >> 8];
  // positionCount must be the one given to readTables, since it separates leaves from inner nodes.
  for (uint16_t m = 0x80; j >= positionCount && m != 0; m >>= 1) j = (bitBuffer_ & m) ? right_[j] : left_[j];
  if (j >= positionCount) j = 0;
  fillBits(ptLen_[j]);
  if (j == 0) return 0;
  // Symbol 5 gives 16 plus 4 extra bits, so 16 to 31; symbol 1 gives 1 with no extra bits.
  return (1u << (j - 1)) + getBits(j - 1);
}
