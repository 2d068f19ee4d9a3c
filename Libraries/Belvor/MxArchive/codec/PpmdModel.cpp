/*
 * Codes bytes with PPMd variant I, an order-N context model that drives a carryless range coder,
 * in both directions from one class. Coding a symbol walks from the current context down the
 * suffix chain, escaping where the symbol is absent, and the matching update step then raises
 * frequencies, adds the symbol to the longer contexts and picks the next context. Contexts, symbol
 * states and recent text live in one caller-supplied block and refer to each other by 32-bit
 * offset, with 0 as null. When the block runs out, the model is either restarted or pruned.
 * Encoder and decoder must make identical updates, so order, memory size and restoration method
 * have to match on both sides.
 */
#include "codec/PpmdModel.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kUnit = 12;
constexpr unsigned kNumIndexes = 38;
constexpr unsigned kMaxFreq = 124;
constexpr uint32_t kEmptyNode = 0xFFFFFFFFu;
constexpr uint32_t kTop = 1u << 24;
// Normalising stops only with a range of at least this much, so any total of up to 32768 still
// leaves a nonzero range after the division.
constexpr uint32_t kBot = 1u << 15;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kIntBits = 7;
constexpr uint32_t kBinScale = 1u << (kIntBits + kPeriodBits);
// The text area starts this far into the block, so that offset 0 stays "no successor".
constexpr uint32_t kAlignOffset = 4;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Lookup tables for block sizes and for the classes that select adaptive counters. The free lists
// hold blocks of 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21 and 24 units, then 28 to 128 in steps of 4.
struct Tables {
  uint8_t indexToUnits[kNumIndexes];
  uint8_t unitsToIndex[128];
  uint8_t ns2Index[260];   // frequency or symbol-count classes
  uint8_t ns2BinIndex[256];

  Tables() {
    unsigned i = 0, k = 1;
    for (; i < 4; i++, k += 1) indexToUnits[i] = static_cast<uint8_t>(k);
    for (k++; i < 8; i++, k += 2) indexToUnits[i] = static_cast<uint8_t>(k);
    for (k++; i < 12; i++, k += 3) indexToUnits[i] = static_cast<uint8_t>(k);
    for (k++; i < kNumIndexes; i++, k += 4) indexToUnits[i] = static_cast<uint8_t>(k);
    // Rounds up to the nearest list size: 5 units are entry k = 4, where i moves past the 4-unit
    // list to index 4, a 6-unit block.
    for (k = 0, i = 0; k < 128; k++) {
      i += (indexToUnits[i] < k + 1);
      unitsToIndex[k] = static_cast<uint8_t>(i);
    }
    ns2BinIndex[0] = 0;
    ns2BinIndex[1] = 2;
    std::memset(ns2BinIndex + 2, 4, 9);
    std::memset(ns2BinIndex + 11, 6, 256 - 11);
    for (i = 0; i < 5; i++) ns2Index[i] = static_cast<uint8_t>(i);
    // From 5 upward each class is one value wider than the one before: 5 is class 5, 6 and 7 are
    // class 6, 8 to 10 are class 7.
    unsigned m = i, step = 1;
    for (k = 1; i < 260; i++) {
      ns2Index[i] = static_cast<uint8_t>(m);
      if (--k == 0) {
        k = ++step;
        m++;
      }
    }
  }
};

const Tables kTables;

// An adaptive escape estimate: summ >> shift is the current escape frequency. A larger shift makes
// it adapt more slowly, and count is the number of successes left before the next shift increase.
struct See {
  uint16_t summ = 0;
  uint8_t shift = 0;
  uint8_t count = 0;
};

// Holds the model and both coder halves over a block it does not own. Call start first, then
// encoderInit or decoderInit, before coding any symbol.
class PpmdModel {
 public:
  PpmdModel(uint8_t* base, uint32_t size) : base_(base), size_(size) {}

  // The order has to be stored before restartModel, which derives orderFall_ and the run length
  // from it. dummySee_ gets the full shift, so seeUpdate leaves it alone.
  void start(unsigned maxOrder, unsigned restoreMethod) {
    maxOrder_ = maxOrder;
    restoreMethod_ = restoreMethod;
    restartModel();
    dummySee_.shift = kPeriodBits;
    dummySee_.summ = 0;
    dummySee_.count = 64;
  }

  // ---- range encoder ----
  void encoderInit(PpmdByteOut* out) {
    out_ = out;
    low_ = 0;
    range_ = 0xFFFFFFFFu;
  }
  // Writes all four bytes of low_, matching the four that decoderInit reads ahead, so both sides
  // move the same number of bytes.
  void encoderFlush() {
    for (int i = 0; i < 4; i++, low_ <<= 8) out_->writeByte(static_cast<uint8_t>(low_ >> 24));
  }
  void encodeSymbol(int symbol);

  // ---- range decoder ----
  void decoderInit(PpmdByteIn* in) {
    in_ = in;
    code_ = 0;
    low_ = 0;
    range_ = 0xFFFFFFFFu;
    for (int i = 0; i < 4; i++) code_ = (code_ << 8) | nextByte();
  }
  // A symbol, -1 at the end mark, -2 for a code that no symbol or escape can produce.
  int decodeSymbol();
  // code_ is kept relative to low_. The encoder flushes exactly low_, so after the end mark the
  // difference must be zero.
  bool finishedCleanly() const { return code_ == 0; }
  // Bytes the decoder asked for beyond the end of its input.
  uint32_t overrun() const { return overrun_; }

 private:
  // ---- raw field access (little-endian, unaligned-safe) ----
  uint16_t rd16(uint32_t at) const {
    uint16_t v;
    std::memcpy(&v, base_ + at, 2);
    return v;
  }
  uint32_t rd32(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, base_ + at, 4);
    return v;
  }
  void wr16(uint32_t at, uint32_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(base_ + at, &x, 2);
  }
  void wr32(uint32_t at, uint32_t v) { std::memcpy(base_ + at, &v, 4); }

  // Context: numStats (symbols - 1), flags, summFreq, stats, suffix. A one-symbol context
  // keeps its state where summFreq and stats are.
  uint8_t& numStats(uint32_t c) { return base_[c]; }
  uint8_t& flags(uint32_t c) { return base_[c + 1]; }
  uint32_t summFreq(uint32_t c) const { return rd16(c + 2); }
  void setSummFreq(uint32_t c, uint32_t v) { wr16(c + 2, v); }
  uint32_t stats(uint32_t c) const { return rd32(c + 4); }
  void setStats(uint32_t c, uint32_t v) { wr32(c + 4, v); }
  uint32_t suffix(uint32_t c) const { return rd32(c + 8); }
  void setSuffix(uint32_t c, uint32_t v) { wr32(c + 8, v); }
  // The state covers c + 2 to c + 7: symbol and freq lie over summFreq and the successor over
  // stats, while the suffix at c + 8 stays intact. Writing summFreq or stats therefore destroys
  // the single state.
  static uint32_t oneState(uint32_t c) { return c + 2; }

  // State: symbol, freq, successor (6 bytes).
  static constexpr uint32_t kState = 6;
  uint8_t& symbol(uint32_t s) { return base_[s]; }
  uint8_t& freq(uint32_t s) { return base_[s + 1]; }
  // A successor has three meanings: 0 is none, a value below unitsStart_ is a position in the text
  // area whose context has not been built yet, and anything from unitsStart_ up is a real context.
  uint32_t successor(uint32_t s) const { return rd32(s + 2); }
  void setSuccessor(uint32_t s, uint32_t v) { wr32(s + 2, v); }
  void copyState(uint32_t to, uint32_t from) { std::memmove(base_ + to, base_ + from, kState); }
  void swapStates(uint32_t a, uint32_t b) {
    uint8_t t[kState];
    std::memcpy(t, base_ + a, kState);
    std::memcpy(base_ + a, base_ + b, kState);
    std::memcpy(base_ + b, t, kState);
  }

  // Free-list node: stamp, units, next.
  uint32_t nodeStamp(uint32_t n) const { return rd32(n); }
  uint32_t nodeUnits(uint32_t n) const { return rd32(n + 4); }
  uint32_t nodeNext(uint32_t n) const { return rd32(n + 8); }

  static unsigned i2u(unsigned indx) { return kTables.indexToUnits[indx]; }
  static unsigned u2i(unsigned nu) { return kTables.unitsToIndex[nu - 1]; }
  static uint32_t u2b(unsigned nu) { return nu * kUnit; }

  // ---- sub-allocator ----
  void insertNode(uint32_t node, unsigned indx) {
    wr32(node, kEmptyNode);
    wr32(node + 4, i2u(indx));
    wr32(node + 8, freeList_[indx]);
    freeList_[indx] = node;
    stamps_[indx]++;
  }
  // The list must not be empty; callers check the head first.
  uint32_t removeNode(unsigned indx) {
    const uint32_t node = freeList_[indx];
    freeList_[indx] = nodeNext(node);
    stamps_[indx]--;
    return node;
  }
  void freeUnits(uint32_t ptr, unsigned nu) { insertNode(ptr, u2i(nu)); }
  void splitBlock(uint32_t ptr, unsigned oldIndx, unsigned newIndx);
  void glueFreeBlocks();
  uint32_t allocUnitsRare(unsigned indx);
  uint32_t allocUnits(unsigned indx);
  uint32_t allocContext();
  uint32_t shrinkUnits(uint32_t oldPtr, unsigned oldNU, unsigned newNU);
  uint32_t moveUnitsTo(uint32_t oldPtr, unsigned nu);
  void specialFreeUnit(uint32_t ptr);
  void expandTextArea();
  uint32_t usedMemory() const;

  // ---- model ----
  void restartModel();
  uint32_t createSuccessors(bool skip, uint32_t s1, uint32_t c);
  uint32_t reduceOrder(uint32_t s1, uint32_t c);
  void updateModel();
  void restoreModel(uint32_t c1);
  uint32_t cutOff(uint32_t ctx, unsigned order);
  void refresh(uint32_t ctx, unsigned oldNU, unsigned scale);
  void rescale();
  void nextContext();
  void update1();
  void update1First();
  void update2();
  void updateBin();
  uint16_t* binSumm();
  See* makeEscFreq(unsigned numMasked, uint32_t* escFreq);
  // Called when a symbol was found after an escape. Every time count runs out, summ doubles along
  // with the shift, so the estimate keeps its value but gains precision: from shift 3 the next
  // period is 3 << 3 = 24 successes at shift 4.
  static void seeUpdate(See* see) {
    if (see->shift < kPeriodBits && --see->count == 0) {
      see->summ = static_cast<uint16_t>(see->summ << 1);
      see->count = static_cast<uint8_t>(3 << see->shift++);
    }
  }

  // ---- range coder ----
  uint32_t nextByte() {
    const int b = in_->readByte();
    if (b < 0) {
      overrun_++;
      return 0;
    }
    return static_cast<uint32_t>(b);
  }
  // Emits the top byte once low_ and low_ + range_ agree on it. If they straddle a boundary while
  // the range is already small, the range is cut to end at that boundary instead of propagating a
  // carry: low 0x12FFFFF0 with range 0x100 is cut to 0x10, and 0x12 goes out.
  void encNormalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0u - low_) & (kBot - 1);
      }
      out_->writeByte(static_cast<uint8_t>(low_ >> 24));
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  void encode(uint32_t start, uint32_t size, uint32_t total) {
    range_ /= total;
    low_ += start * range_;
    range_ *= size;
    encNormalize();
  }
  // Must follow encNormalize step for step. The range cut depends on low_, which is why the
  // decoder tracks low_ too.
  void decNormalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0u - low_) & (kBot - 1);
      }
      code_ = (code_ << 8) | nextByte();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  // Divides the range by total; false when that leaves nothing (a code no encoder makes).
  bool threshold(uint32_t total, uint32_t* count) {
    range_ /= total;
    if (range_ == 0) return false;
    *count = code_ / range_;
    return true;
  }
  // Expects range_ to be divided by the total already, by threshold or by the shift in the
  // one-symbol case.
  void decode(uint32_t start, uint32_t size) {
    start *= range_;
    low_ += start;
    code_ -= start;
    range_ *= size;
    decNormalize();
  }

  uint8_t* base_;
  uint32_t size_;

  // The block from bottom to top: text up to text_, a free gap, units from unitsStart_ to loUnit_,
  // a second gap, then units from hiUnit_ up. Keeping text_ below unitsStart_ is what lets a
  // successor be classified by comparison alone.
  uint32_t text_ = 0, unitsStart_ = 0, loUnit_ = 0, hiUnit_ = 0;
  // How many more times the lists may come up empty before allocUnitsRare merges free blocks
  // again.
  uint32_t glueCount_ = 0;
  uint32_t freeList_[kNumIndexes] = {};
  uint32_t stamps_[kNumIndexes] = {};

  // maxContext_ is the longest context for the current position and minContext_ the one where the
  // symbol was found. They differ only after escapes, and updateModel adds the symbol to every
  // context between them.
  uint32_t minContext_ = 0, maxContext_ = 0, foundState_ = 0;
  // orderFall_ counts how many orders the current context is below the maximum; at 0 the model is
  // at full order. initEsc_ carries the escape estimate of the last one-symbol escape to
  // updateModel.
  unsigned orderFall_ = 0, initEsc_ = 0, prevSuccess_ = 0, maxOrder_ = 0, restoreMethod_ = 0;
  int32_t runLength_ = 0, initRL_ = 0;
  uint16_t binSumm_[25][64] = {};
  See see_[24][32];
  See dummySee_;

  uint32_t low_ = 0, range_ = 0, code_ = 0;
  uint32_t overrun_ = 0;
  PpmdByteIn* in_ = nullptr;
  PpmdByteOut* out_ = nullptr;
};

// ---------------------------------------------------------------- sub-allocator

void PpmdModel::splitBlock(uint32_t ptr, unsigned oldIndx, unsigned newIndx) {
  const unsigned nu = i2u(oldIndx) - i2u(newIndx);
  ptr += u2b(i2u(newIndx));
  unsigned i = u2i(nu);
  if (i2u(i) != nu) {
    const unsigned k = i2u(--i);
    // The leftover is 1 to 3 units, and for those sizes the list index is simply the size minus
    // one.
    insertNode(ptr + u2b(k), nu - k - 1);
  }
  insertNode(ptr, i);
}

// Fights fragmentation by joining neighbouring free blocks and sorting them back into the lists.
// The counts are cleared up front because insertNode counts each block again.
void PpmdModel::glueFreeBlocks() {
  glueCount_ = 1u << 13;
  std::memset(stamps_, 0, sizeof(stamps_));
  // A guard at LoUnit stops merging there; the top unit always holds the order-0 context.
  if (loUnit_ != hiUnit_) wr32(loUnit_, 0);

  // Chain every free block, in list order, merging each with the free blocks right after it.
  uint32_t head = 0;
  uint32_t prevLink = 0;  // 0: the head; otherwise the node whose next field links on
  for (unsigned i = 0; i < kNumIndexes; i++) {
    uint32_t next = freeList_[i];
    freeList_[i] = 0;
    while (next != 0) {
      const uint32_t node = next;
      next = nodeNext(node);
      uint32_t nu = nodeUnits(node);
      if (nu == 0) continue;  // already merged into a block below it
      if (prevLink == 0)
        head = node;
      else
        wr32(prevLink + 8, node);
      prevLink = node;
      for (;;) {
        const uint32_t node2 = node + nu * kUnit;
        if (nodeStamp(node2) != kEmptyNode) break;
        nu += nodeUnits(node2);
        // Only the units field is cleared. The swallowed node's link must survive, since its old
        // list or the chain may still be followed through it.
        wr32(node2 + 4, 0);
      }
      wr32(node + 4, nu);
    }
  }
  if (prevLink != 0) wr32(prevLink + 8, 0);

  // Hand the merged blocks back to the lists, cut to the list sizes.
  for (uint32_t n = head; n != 0;) {
    uint32_t node = n;
    // The link is read first because insertNode overwrites it.
    n = nodeNext(node);
    unsigned nu = nodeUnits(node);
    // A node already in the chain can be swallowed later by a block that starts below it.
    if (nu == 0) continue;
    // Merging can exceed the largest list size: 300 units become two blocks of 128 and one of 44.
    for (; nu > 128; nu -= 128, node += 128 * kUnit) insertNode(node, kNumIndexes - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      const unsigned k = i2u(--i);
      insertNode(node + k * kUnit, nu - k - 1);
    }
    insertNode(node, i);
  }
}

// Takes a block from a larger list and splits it. With no larger block left it takes space from
// the gap above the text, lowering unitsStart_. A result of 0 means the memory is used up, and
// updateModel answers that with restoreModel.
uint32_t PpmdModel::allocUnitsRare(unsigned indx) {
  if (glueCount_ == 0) {
    glueFreeBlocks();
    if (freeList_[indx] != 0) return removeNode(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kNumIndexes) {
      const uint32_t numBytes = u2b(i2u(indx));
      glueCount_--;
      if (unitsStart_ - text_ > numBytes) {
        unitsStart_ -= numBytes;
        return unitsStart_;
      }
      return 0;
    }
  } while (freeList_[i] == 0);
  const uint32_t block = removeNode(i);
  splitBlock(block, i, indx);
  return block;
}

uint32_t PpmdModel::allocUnits(unsigned indx) {
  if (freeList_[indx] != 0) return removeNode(indx);
  const uint32_t numBytes = u2b(i2u(indx));
  if (numBytes <= hiUnit_ - loUnit_) {
    const uint32_t r = loUnit_;
    loUnit_ += numBytes;
    return r;
  }
  return allocUnitsRare(indx);
}

// Contexts are taken from the top of the gap and symbol states from the bottom, so they share it
// until it closes. The gap is a whole number of units, so being nonempty is enough for one
// context.
uint32_t PpmdModel::allocContext() {
  if (hiUnit_ != loUnit_) return hiUnit_ -= kUnit;
  if (freeList_[0] != 0) return removeNode(0);
  return allocUnitsRare(0);
}

// May return a different address, so callers have to store the result. Copying into a ready block
// of the right size keeps the larger old block whole; otherwise the old block is split in place.
uint32_t PpmdModel::shrinkUnits(uint32_t oldPtr, unsigned oldNU, unsigned newNU) {
  const unsigned i0 = u2i(oldNU);
  const unsigned i1 = u2i(newNU);
  if (i0 == i1) return oldPtr;
  if (freeList_[i1] != 0) {
    const uint32_t ptr = removeNode(i1);
    std::memmove(base_ + ptr, base_ + oldPtr, u2b(newNU));
    insertNode(oldPtr, i0);
    return ptr;
  }
  splitBlock(oldPtr, i0, i1);
  return oldPtr;
}

uint32_t PpmdModel::moveUnitsTo(uint32_t oldPtr, unsigned nu) {
  const unsigned indx = u2i(nu);
  // Moves only blocks near the bottom of the unit area, and only to a higher address, to free
  // space next to the text. An empty list has head 0, which makes the second test true, so
  // removeNode never sees an empty list.
  if (oldPtr > unitsStart_ + 16 * 1024 || oldPtr > freeList_[indx]) return oldPtr;
  const uint32_t ptr = removeNode(indx);
  std::memmove(base_ + ptr, base_ + oldPtr, u2b(nu));
  // A block right at the bottom goes to the text gap instead of a list.
  if (oldPtr != unitsStart_)
    insertNode(oldPtr, indx);
  else
    unitsStart_ += u2b(i2u(indx));
  return ptr;
}

void PpmdModel::specialFreeUnit(uint32_t ptr) {
  if (ptr != unitsStart_)
    insertNode(ptr, 0);
  else
    unitsStart_ += kUnit;
}

// Joins free blocks at the bottom of the unit area to the text gap. The walk sets their stamps to
// 0 and counts them by size, so the second pass can recognise them and stop searching a list once
// its count is used up.
void PpmdModel::expandTextArea() {
  uint32_t count[kNumIndexes] = {};
  if (loUnit_ != hiUnit_) wr32(loUnit_, 0);
  // Free blocks at the bottom of the unit area go back to the text area.
  uint32_t node = unitsStart_;
  while (nodeStamp(node) == kEmptyNode) {
    const uint32_t nu = nodeUnits(node);
    wr32(node, 0);
    count[u2i(nu)]++;
    node += nu * kUnit;
  }
  unitsStart_ = node;
  // Take them out of their lists.
  for (unsigned i = 0; i < kNumIndexes; i++) {
    uint32_t prev = 0;
    uint32_t n = freeList_[i];
    while (count[i] != 0 && n != 0) {
      const uint32_t next = nodeNext(n);
      if (nodeStamp(n) == 0) {
        if (prev == 0)
          freeList_[i] = next;
        else
          wr32(prev + 8, next);
        stamps_[i]--;
        count[i]--;
      } else {
        prev = n;
      }
      n = next;
    }
  }
}

// Counts both gaps and all listed blocks as free, which relies on stamps_ matching the list
// lengths.
uint32_t PpmdModel::usedMemory() const {
  uint32_t freeUnits = 0;
  for (unsigned i = 0; i < kNumIndexes; i++) freeUnits += stamps_[i] * i2u(i);
  return size_ - (hiUnit_ - loUnit_) - (unitsStart_ - text_) - u2b(freeUnits);
}

// ---------------------------------------------------------------- model

void PpmdModel::restartModel() {
  std::memset(freeList_, 0, sizeof(freeList_));
  std::memset(stamps_, 0, sizeof(stamps_));
  text_ = kAlignOffset;
  hiUnit_ = text_ + size_;
  // Gives about seven eighths to units and the rest to text: for 1 MB the unit area is 917448
  // bytes, leaving 131128 for text.
  loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnit * 7 * kUnit;
  glueCount_ = 0;

  orderFall_ = maxOrder_;
  // Starts below zero by the order, capped at 12, plus one: order 6 gives -7. binSumm picks a
  // different set of counters while the value is negative.
  runLength_ = initRL_ = -static_cast<int32_t>(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  prevSuccess_ = 0;

  hiUnit_ -= kUnit;
  minContext_ = maxContext_ = hiUnit_;
  setSuffix(minContext_, 0);
  numStats(minContext_) = 255;
  flags(minContext_) = 0;
  // The 256 symbols have frequency 1 each; the extra 1 is the escape, which at this level can only
  // mean the end mark.
  setSummFreq(minContext_, 256 + 1);
  foundState_ = loUnit_;
  setStats(minContext_, loUnit_);
  for (unsigned i = 0; i < 256; i++) {
    const uint32_t s = loUnit_ + i * kState;
    symbol(s) = static_cast<uint8_t>(i);
    freq(s) = 1;
    setSuccessor(s, 0);
  }
  loUnit_ += u2b(256 / 2);

  for (unsigned i = 0, m = 0; m < 25; m++) {
    while (kTables.ns2Index[i] == m) i++;
    for (unsigned k = 0; k < 8; k++) {
      // The value is the symbol's share of 16384. For class 0, i is 1, so the first column gets
      // 16384 - 15581 / 2 = 8594; higher classes start closer to the full scale.
      const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) binSumm_[m][k + r] = val;
    }
  }
  for (unsigned i = 0, m = 0; m < 24; m++) {
    while (kTables.ns2Index[i + 3] == m + 3) i++;
    for (unsigned k = 0; k < 32; k++) {
      See& s = see_[m][k];
      s.shift = kPeriodBits - 4;
      // In the first row i is 1, giving 7 << 3 = 56, an escape frequency of 7.
      s.summ = static_cast<uint16_t>((2 * i + 5) << s.shift);
      s.count = 7;
    }
  }
}

// Turns a text position into real contexts. It walks the suffixes while their state for the symbol
// still points at the same text position, collecting those states, then builds a one-symbol
// context for each. With skip the found state itself is left to the caller; s1, if nonzero, is the
// already known state in the first suffix. Returns the longest new context, or 0 when memory runs
// out.
uint32_t PpmdModel::createSuccessors(bool skip, uint32_t s1, uint32_t c) {
  const uint32_t upBranch = successor(foundState_);
  const uint8_t fSymbol = symbol(foundState_);
  uint32_t ps[PpmdMaxOrder + 2];
  unsigned numPs = 0;
  if (!skip) ps[numPs++] = foundState_;

  while (suffix(c) != 0) {
    uint32_t s;
    c = suffix(c);
    if (s1 != 0) {
      s = s1;
      s1 = 0;
    } else if (numStats(c) != 0) {
      // The search has no end check: a suffix context must contain every symbol of the longer one.
      for (s = stats(c); symbol(s) != fSymbol; s += kState) {
      }
      if (freq(s) < kMaxFreq - 9) {
        freq(s)++;
        setSummFreq(c, summFreq(c) + 1);
      }
    } else {
      s = oneState(c);
      freq(s) = static_cast<uint8_t>(freq(s) + ((numStats(suffix(c)) == 0) & (freq(s) < 24)));
    }
    const uint32_t succ = successor(s);
    // This state already leads to a context, which becomes the suffix of the shortest new one.
    if (succ != upBranch) {
      c = succ;
      break;
    }
    if (numPs >= PpmdMaxOrder + 1) return 0;  // deeper than any order: never with a sound model
    ps[numPs++] = s;
  }
  if (numPs == 0) return c;

  // The byte at the text position is the symbol that followed last time, so each new context
  // starts with it and points at the text after it.
  const uint8_t upSymbol = base_[upBranch];
  const uint32_t upSuccessor = upBranch + 1;
  const uint8_t newFlags = static_cast<uint8_t>(0x10 * (fSymbol >= 0x40) + 0x08 * (upSymbol >= 0x40));
  uint8_t upFreq;
  if (numStats(c) == 0) {
    upFreq = freq(oneState(c));
  } else {
    uint32_t s = stats(c);
    while (symbol(s) != upSymbol) s += kState;
    const uint32_t cf = freq(s) - 1u;
    // Scales the frequency to the rest of the parent context. With summFreq 20 and numStats 4, a
    // frequency of 5 gives cf = 4, s0 = 12 and a result of 2; a frequency of 11 gives cf = 10, s0
    // = 6 and 1 + 19 / 6 = 4.
    const uint32_t s0 = summFreq(c) - numStats(c) - cf;
    upFreq = static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / (s0 ? s0 : 1))));
  }

  // Runs from the shortest context to the longest, so each new context can name the previous one
  // as its suffix.
  do {
    const uint32_t c1 = allocContext();
    if (c1 == 0) return 0;
    numStats(c1) = 0;
    flags(c1) = newFlags;
    const uint32_t os = oneState(c1);
    symbol(os) = upSymbol;
    freq(os) = upFreq;
    setSuccessor(os, upSuccessor);
    setSuffix(c1, c);
    setSuccessor(ps[--numPs], c1);
    c = c1;
  } while (numPs != 0);
  return c;
}

// Used when the found state has no successor. It walks down the suffixes, pointing each state
// without a successor at the current text position, until one has a successor or order 0 is
// reached. Returns the context to continue from, or 0 when memory runs out.
uint32_t PpmdModel::reduceOrder(uint32_t s1, uint32_t c) {
  uint32_t s = 0;
  const uint32_t c1 = c;
  const uint32_t upBranch = text_;
  const uint8_t fSymbol = symbol(foundState_);

  setSuccessor(foundState_, upBranch);
  orderFall_++;
  for (;;) {
    if (s1 != 0) {
      c = suffix(c);
      s = s1;
      s1 = 0;
    } else {
      if (suffix(c) == 0) return c;
      c = suffix(c);
      if (numStats(c) != 0) {
        s = stats(c);
        while (symbol(s) != fSymbol) s += kState;
        if (freq(s) < kMaxFreq - 9) {
          freq(s) = static_cast<uint8_t>(freq(s) + 2);
          setSummFreq(c, summFreq(c) + 2);
        }
      } else {
        s = oneState(c);
        freq(s) = static_cast<uint8_t>(freq(s) + (freq(s) < 32));
      }
    }
    if (successor(s) != 0) break;
    setSuccessor(s, upBranch);
    orderFall_++;
  }

  if (successor(s) <= upBranch) {
    // createSuccessors reads its symbol and text position from foundState_, so that is switched
    // for the call and put back.
    const uint32_t saved = foundState_;
    foundState_ = s;
    const uint32_t succ = createSuccessors(false, 0, c);
    setSuccessor(s, succ);
    foundState_ = saved;
  }
  // The fall was a single order with no escape before it, so the successor is shared directly and
  // the byte just added to the text is not needed. updateModel drops the byte only when the two
  // contexts differ, so it is not removed twice.
  if (orderFall_ == 1 && c1 == maxContext_) {
    setSuccessor(foundState_, successor(s));
    text_--;
  }
  return successor(s);
}

// Refits the states after numStats was lowered and recomputes flags and sum. scale is 0 or 1; with
// 1 the frequencies are halved, rounding up, so 1 stays 1. It needs at least two states, because
// the loop counts numStats down to zero.
void PpmdModel::refresh(uint32_t ctx, unsigned oldNU, unsigned scale) {
  unsigned i = numStats(ctx);
  uint32_t s = shrinkUnits(stats(ctx), oldNU, (i + 2) >> 1);
  setStats(ctx, s);
  unsigned newFlags = (flags(ctx) & (0x10 + 0x04 * scale)) + 0x08 * (symbol(s) >= 0x40);
  uint32_t escFreq = summFreq(ctx) - freq(s);
  freq(s) = static_cast<uint8_t>((freq(s) + scale) >> scale);
  uint32_t sumFreq = freq(s);
  do {
    s += kState;
    escFreq -= freq(s);
    freq(s) = static_cast<uint8_t>((freq(s) + scale) >> scale);
    sumFreq += freq(s);
    newFlags |= 0x08 * (symbol(s) >= 0x40);
  } while (--i);
  setSummFreq(ctx, sumFreq + ((escFreq + scale) >> scale));
  flags(ctx) = static_cast<uint8_t>(newFlags);
}

// Prunes the tree below ctx depth first, dropping states that lead only into the text area and
// links deeper than the maximum order. Returns ctx, or 0 if it was freed, and the caller stores
// that as the new successor.
uint32_t PpmdModel::cutOff(uint32_t ctx, unsigned order) {
  if (numStats(ctx) == 0) {
    const uint32_t s = oneState(ctx);
    if (successor(s) >= unitsStart_) {
      if (order < maxOrder_)
        setSuccessor(s, cutOff(successor(s), order + 1));
      else
        setSuccessor(s, 0);
      if (successor(s) != 0 || order <= 9) return ctx;
    }
    specialFreeUnit(ctx);
    return 0;
  }

  const unsigned nu = (numStats(ctx) + 2u) >> 1;
  setStats(ctx, moveUnitsTo(stats(ctx), nu));
  int i = numStats(ctx);
  const uint32_t first = stats(ctx);
  // Goes from the last state to the first, so the state swapped in from the end has already been
  // handled. Afterwards i is the index of the last state kept, or -1 for none.
  for (uint32_t s = first + static_cast<uint32_t>(i) * kState;; s -= kState) {
    if (successor(s) < unitsStart_) {
      const uint32_t s2 = first + static_cast<uint32_t>(i--) * kState;
      setSuccessor(s, 0);
      swapStates(s, s2);
    } else if (order < maxOrder_) {
      setSuccessor(s, cutOff(successor(s), order + 1));
    } else {
      setSuccessor(s, 0);
    }
    if (s == first) break;
  }

  // Order 0 keeps all 256 symbols whatever their successors, since the unbounded searches and the
  // end mark depend on it.
  if (i != numStats(ctx) && order != 0) {
    numStats(ctx) = static_cast<uint8_t>(i);
    const uint32_t s = stats(ctx);
    if (i < 0) {
      freeUnits(s, nu);
      specialFreeUnit(ctx);
      return 0;
    }
    if (i == 0) {
      flags(ctx) = static_cast<uint8_t>((flags(ctx) & 0x10) + 0x08 * (symbol(s) >= 0x40));
      copyState(oneState(ctx), s);
      freeUnits(s, nu);
      const uint32_t os = oneState(ctx);
      freq(os) = static_cast<uint8_t>((freq(os) + 11u) >> 3);
    } else {
      refresh(ctx, nu, summFreq(ctx) > 16u * static_cast<unsigned>(i));
    }
  }
  return ctx;
}

// Recovers when an allocation fails or the text area is full. c1 is the first context the failed
// update did not reach. The text is emptied, so every position stored in a successor becomes
// stale; restarting or pruning removes them all.
void PpmdModel::restoreModel(uint32_t c1) {
  text_ = kAlignOffset;
  uint32_t c = maxContext_;
  // Take back the symbol that the failed update added to the longer contexts.
  for (; c != c1; c = suffix(c)) {
    if (--numStats(c) == 0) {
      const uint32_t s = stats(c);
      flags(c) = static_cast<uint8_t>((flags(c) & 0x10) + 0x08 * (symbol(s) >= 0x40));
      copyState(oneState(c), s);
      specialFreeUnit(s);
      const uint32_t os = oneState(c);
      freq(os) = static_cast<uint8_t>((freq(os) + 11u) >> 3);
    } else {
      // numStats is already one lower, so adding 3 gives the old size: 4 now means 6 states
      // before, held in 3 units.
      refresh(c, (numStats(c) + 3u) >> 1, 0);
    }
  }
  for (; c != minContext_; c = suffix(c)) {
    if (numStats(c) == 0) {
      const uint32_t os = oneState(c);
      freq(os) = static_cast<uint8_t>(freq(os) - (freq(os) >> 1));
    } else {
      setSummFreq(c, summFreq(c) + 4);
      if (summFreq(c) > 128u + 4u * numStats(c)) refresh(c, (numStats(c) + 2u) >> 1, 1);
    }
  }

  // Less than half in use means that pruning would gain little, so the model starts over even when
  // the other method was chosen.
  if (restoreMethod_ == PpmdRestart || usedMemory() < (size_ >> 1)) {
    restartModel();
  } else {
    while (suffix(maxContext_) != 0) maxContext_ = suffix(maxContext_);
    // Each round prunes from order 0 and then returns freed blocks to the text gap, until at most
    // three quarters of the memory is in use.
    do {
      cutOff(maxContext_, 0);
      expandTextArea();
    } while (usedMemory() > 3 * (size_ >> 2));
    glueCount_ = 0;
    orderFall_ = maxOrder_;
  }
  minContext_ = maxContext_;
}

// Learns the symbol just coded and sets the next context. Every failed allocation ends in
// restoreModel, which leaves both contexts at order 0.
void PpmdModel::updateModel() {
  uint32_t fSuccessor = successor(foundState_);
  const unsigned fFreq = freq(foundState_);
  const uint8_t fSymbol = symbol(foundState_);
  uint32_t s = 0;

  if (fFreq < kMaxFreq / 4 && suffix(minContext_) != 0) {
    const uint32_t c = suffix(minContext_);
    if (numStats(c) == 0) {
      s = oneState(c);
      if (freq(s) < 32) freq(s)++;
    } else {
      s = stats(c);
      if (symbol(s) != fSymbol) {
        do {
          s += kState;
        } while (symbol(s) != fSymbol);
        // Moves the state ahead of its neighbour, which keeps frequent symbols near the front
        // where the linear search finds them sooner.
        if (freq(s) >= freq(s - kState)) {
          swapStates(s, s - kState);
          s -= kState;
        }
      }
      if (freq(s) < kMaxFreq - 9) {
        freq(s) = static_cast<uint8_t>(freq(s) + 2);
        setSummFreq(c, summFreq(c) + 2);
      }
    }
  }

  uint32_t c = maxContext_;
  // At full order no longer context lacks the symbol, so it is enough to build the context that
  // the text position stands for.
  if (orderFall_ == 0 && fSuccessor != 0) {
    const uint32_t cs = createSuccessors(true, s, minContext_);
    setSuccessor(foundState_, cs);
    if (cs == 0) {
      restoreModel(c);
      return;
    }
    maxContext_ = minContext_ = cs;
    return;
  }

  base_[text_++] = fSymbol;
  // The position after the new byte serves as successor for the states added below, until a real
  // context is built for it.
  uint32_t succ = text_;
  if (text_ >= unitsStart_) {
    restoreModel(c);
    return;
  }

  if (fSuccessor == 0) {
    const uint32_t cs = reduceOrder(s, minContext_);
    if (cs == 0) {
      restoreModel(c);
      return;
    }
    fSuccessor = cs;
  } else if (fSuccessor < unitsStart_) {
    const uint32_t cs = createSuccessors(false, s, minContext_);
    if (cs == 0) {
      restoreModel(c);
      return;
    }
    fSuccessor = cs;
  }

  // Back at full order, the new states can point straight at the next context, so the byte stored
  // above is no longer referenced if contexts were escaped.
  if (--orderFall_ == 0) {
    succ = fSuccessor;
    text_ -= (maxContext_ != minContext_);
  }

  const unsigned ns = numStats(minContext_);
  const uint32_t s0 = summFreq(minContext_) - ns - fFreq;
  const uint8_t flag = static_cast<uint8_t>(0x08 * (fSymbol >= 0x40));

  for (; c != minContext_; c = suffix(c)) {
    const unsigned ns1 = numStats(c);
    if (ns1 != 0) {
      // Two states fit in a unit, so an odd ns1 means the last unit is full. The block moves only
      // if the size class changes: going from 5 to 6 units stays put, because both use a 6-unit
      // block.
      if ((ns1 & 1) != 0) {
        // The stats grow by one unit.
        const unsigned oldNU = (ns1 + 1) >> 1;
        const unsigned i = u2i(oldNU);
        if (i != u2i(oldNU + 1)) {
          const uint32_t ptr = allocUnits(i + 1);
          if (ptr == 0) {
            restoreModel(c);
            return;
          }
          const uint32_t oldPtr = stats(c);
          std::memmove(base_ + ptr, base_ + oldPtr, u2b(oldNU));
          insertNode(oldPtr, i);
          setStats(c, ptr);
        }
      }
      setSummFreq(c, summFreq(c) + (3 * ns1 + 1 < ns));
    } else {
      const uint32_t s2 = allocUnits(0);
      if (s2 == 0) {
        restoreModel(c);
        return;
      }
      // The copy has to come before setStats, which overwrites the successor of the single state.
      copyState(s2, oneState(c));
      setStats(c, s2);
      if (freq(s2) < kMaxFreq / 4 - 1)
        freq(s2) = static_cast<uint8_t>(freq(s2) << 1);
      else
        freq(s2) = kMaxFreq - 4;
      setSummFreq(c, freq(s2) + initEsc_ + (ns > 2));
    }
    // Estimates the new symbol's frequency from its weight in the shorter context. With summFreq
    // 10 and s0 20, a frequency of 4 gives cf = 128 and sf = 30, so the result is 3; a frequency
    // of 10 gives cf = 320 and the result 5.
    uint32_t cf = 2 * fFreq * (summFreq(c) + 6);
    const uint32_t sf = s0 + summFreq(c);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      setSummFreq(c, summFreq(c) + 4);
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      setSummFreq(c, summFreq(c) + cf);
    }
    const uint32_t s2 = stats(c) + (ns1 + 1) * kState;
    setSuccessor(s2, succ);
    symbol(s2) = fSymbol;
    freq(s2) = static_cast<uint8_t>(cf);
    flags(c) |= flag;
    // Raised last, since ns1 + 1 is also the index of the slot just filled.
    numStats(c) = static_cast<uint8_t>(ns1 + 1);
  }
  maxContext_ = minContext_ = fSuccessor;
}

// Halves the frequencies of the current context once one has passed kMaxFreq, and sorts the states
// by frequency again. foundState_ is updated, as the state moves and its block may too.
void PpmdModel::rescale() {
  const uint32_t first = stats(minContext_);
  uint32_t s = foundState_;
  // The found state moves to the front.
  if (s != first) {
    uint8_t tmp[kState];
    std::memcpy(tmp, base_ + s, kState);
    for (; s != first; s -= kState) copyState(s, s - kState);
    std::memcpy(base_ + s, tmp, kState);
  }
  uint32_t escFreq = summFreq(minContext_) - freq(s);
  freq(s) = static_cast<uint8_t>(freq(s) + 4);
  // Below full order the halving rounds up. At full order it rounds down, so a state with
  // frequency 1 drops to 0 and is removed.
  const unsigned adder = (orderFall_ != 0);
  freq(s) = static_cast<uint8_t>((freq(s) + adder) >> 1);
  uint32_t sumFreq = freq(s);

  unsigned i = numStats(minContext_);
  do {
    s += kState;
    escFreq -= freq(s);
    freq(s) = static_cast<uint8_t>((freq(s) + adder) >> 1);
    sumFreq += freq(s);
    if (freq(s) > freq(s - kState)) {
      uint8_t tmp[kState];
      std::memcpy(tmp, base_ + s, kState);
      uint32_t s1 = s;
      do {
        copyState(s1, s1 - kState);
        s1 -= kState;
      } while (s1 != first && tmp[1] > freq(s1 - kState));
      std::memcpy(base_ + s1, tmp, kState);
    }
  } while (--i);

  if (freq(s) == 0) {
    const unsigned oldNumStats = numStats(minContext_);
    i = 0;
    do {
      i++;
      s -= kState;
    } while (freq(s) == 0);
    // Each removed symbol adds one to the escape frequency, because it will have to be coded by
    // escaping from now on.
    escFreq += i;
    numStats(minContext_) = static_cast<uint8_t>(numStats(minContext_) - i);
    if (numStats(minContext_) == 0) {
      uint8_t tmp[kState];
      std::memcpy(tmp, base_ + first, kState);
      // Turns the frequency into one relative to the escape: 10 against 4 gives 23 / 4 = 5. The
      // cap is 41.
      unsigned f = (2u * tmp[1] + escFreq - 1) / escFreq;
      if (f > kMaxFreq / 3) f = kMaxFreq / 3;
      tmp[1] = static_cast<uint8_t>(f);
      freeUnits(first, (oldNumStats + 2) >> 1);
      // The 0x04 bit must go, because a one-symbol context uses flags as part of the column in
      // binSumm and only 0x08 and 0x10 fit there.
      flags(minContext_) = static_cast<uint8_t>((flags(minContext_) & 0x10) + 0x08 * (tmp[0] >= 0x40));
      foundState_ = oneState(minContext_);
      std::memcpy(base_ + foundState_, tmp, kState);
      return;
    }
    const unsigned n0 = (oldNumStats + 2) >> 1;
    const unsigned n1 = (numStats(minContext_) + 2u) >> 1;
    if (n0 != n1) setStats(minContext_, shrinkUnits(first, n0, n1));
    uint8_t f = static_cast<uint8_t>(flags(minContext_) & ~0x08);
    s = stats(minContext_);
    f = static_cast<uint8_t>(f | 0x08 * (symbol(s) >= 0x40));
    i = numStats(minContext_);
    do {
      s += kState;
      f = static_cast<uint8_t>(f | 0x08 * (symbol(s) >= 0x40));
    } while (--i);
    flags(minContext_) = f;
  }
  // Halves the escape share, rounding up, so 5 becomes 3.
  setSummFreq(minContext_, sumFreq + escFreq - (escFreq >> 1));
  flags(minContext_) |= 0x04;
  foundState_ = stats(minContext_);
}

void PpmdModel::nextContext() {
  const uint32_t c = successor(foundState_);
  // Fast path: at full order with a real successor there is nothing to add, so the model just
  // moves on.
  if (orderFall_ == 0 && c >= unitsStart_) {
    minContext_ = maxContext_ = c;
  } else {
    updateModel();
    minContext_ = maxContext_;
  }
}

void PpmdModel::update1() {
  uint32_t s = foundState_;
  freq(s) = static_cast<uint8_t>(freq(s) + 4);
  setSummFreq(minContext_, summFreq(minContext_) + 4);
  // The predecessor always exists, since update1 is used only for states after the first. It is
  // kept at or below kMaxFreq, so a frequency over the limit always passes this test and the
  // rescale inside is enough.
  if (freq(s) > freq(s - kState)) {
    swapStates(s, s - kState);
    foundState_ = s -= kState;
    if (freq(s) > kMaxFreq) rescale();
  }
  nextContext();
}

void PpmdModel::update1First() {
  // Measured before the increase: the symbol counts as well predicted if it held at least half of
  // the total.
  prevSuccess_ = (2u * freq(foundState_) >= summFreq(minContext_));
  runLength_ += static_cast<int32_t>(prevSuccess_);
  setSummFreq(minContext_, summFreq(minContext_) + 4);
  freq(foundState_) = static_cast<uint8_t>(freq(foundState_) + 4);
  if (freq(foundState_) > kMaxFreq) rescale();
  nextContext();
}

void PpmdModel::updateBin() {
  // The cap of 196 keeps freq - 1 at 195, whose class is 24, the last row of binSumm_.
  freq(foundState_) = static_cast<uint8_t>(freq(foundState_) + (freq(foundState_) < 196));
  prevSuccess_ = 1;
  runLength_++;
  nextContext();
}

void PpmdModel::update2() {
  setSummFreq(minContext_, summFreq(minContext_) + 4);
  freq(foundState_) = static_cast<uint8_t>(freq(foundState_) + 4);
  if (freq(foundState_) > kMaxFreq) rescale();
  runLength_ = initRL_;
  // Goes straight to updateModel: an escape came first, so orderFall_ is not 0 and the fast path
  // of nextContext cannot apply.
  updateModel();
  minContext_ = maxContext_;
}

uint16_t* PpmdModel::binSumm() {
  const uint32_t os = oneState(minContext_);
  // The column is built from separate bits: 0 to 6 from the suffix's symbol count, 1 for the
  // previous success, 0x08 and 0x10 from the flags and 0x20 for a negative run length. A
  // one-symbol context always has a suffix, as order 0 holds 256 symbols.
  return &binSumm_[kTables.ns2Index[freq(os) - 1u]]
                  [kTables.ns2BinIndex[numStats(suffix(minContext_))] + prevSuccess_ + flags(minContext_) +
                   ((runLength_ >> 26) & 0x20)];
}

See* PpmdModel::makeEscFreq(unsigned numMasked, uint32_t* escFreq) {
  const unsigned ns = numStats(minContext_);
  // With all 256 symbols present the estimate is fixed at 1. This also covers order 0, which has
  // no suffix to read below.
  if (ns == 0xFF) {
    *escFreq = 1;
    return &dummySee_;
  }
  // The second column bit says that fewer symbols are still unmasked here than the suffix would
  // add. The largest ns, 254, reads entry 256, class 26, which is the last row, 23.
  See* see = &see_[kTables.ns2Index[ns + 2] - 3u]
                  [(summFreq(minContext_) > 11 * (ns + 1)) +
                   2 * (2 * ns < static_cast<unsigned>(numStats(suffix(minContext_))) + numMasked) +
                   flags(minContext_)];
  const unsigned r = see->summ >> see->shift;
  // Takes the estimate out now; if the escape does happen, the caller adds the whole total back,
  // which raises later estimates.
  see->summ = static_cast<uint16_t>(see->summ - r);
  *escFreq = r + (r == 0);
  return see;
}

// Codes one symbol and updates the model. A negative value equals no stored symbol, so it escapes
// through every context down to order 0, and that is the end mark.
void PpmdModel::encodeSymbol(int sym) {
  int8_t mask[256];
  if (numStats(minContext_) != 0) {
    uint32_t s = stats(minContext_);
    if (symbol(s) == sym) {
      encode(0, freq(s), summFreq(minContext_));
      foundState_ = s;
      update1First();
      return;
    }
    prevSuccess_ = 0;
    uint32_t sum = freq(s);
    unsigned i = numStats(minContext_);
    do {
      s += kState;
      if (symbol(s) == sym) {
        encode(sum, freq(s), summFreq(minContext_));
        foundState_ = s;
        update1();
        return;
      }
      sum += freq(s);
    } while (--i);
    // Symbols ruled out by the escape get mask 0 and all others -1, so freq & mask gives either
    // nothing or the full frequency.
    std::memset(mask, -1, sizeof(mask));
    mask[symbol(s)] = 0;
    i = numStats(minContext_);
    do {
      s -= kState;
      mask[symbol(s)] = 0;
    } while (--i);
    encode(sum, summFreq(minContext_) - sum, summFreq(minContext_));
  } else {
    uint16_t* prob = binSumm();
    const uint32_t s = oneState(minContext_);
    if (symbol(s) == sym) {
      // The symbol takes the low *prob of 16384 parts, the escape the rest. The updates keep *prob
      // between 95 and 16352, so neither side loses its share.
      range_ = (range_ >> 14) * *prob;
      encNormalize();
      *prob = static_cast<uint16_t>(*prob + (1 << kIntBits) - ((*prob + 32) >> 7));
      foundState_ = s;
      updateBin();
      return;
    }
    range_ >>= 14;
    low_ += *prob * range_;
    range_ *= kBinScale - *prob;
    encNormalize();
    *prob = static_cast<uint16_t>(*prob - ((*prob + 32) >> 7));
    initEsc_ = kExpEscape[*prob >> 10];
    std::memset(mask, -1, sizeof(mask));
    mask[symbol(s)] = 0;
    prevSuccess_ = 0;
  }
  for (;;) {
    const unsigned numMasked = numStats(minContext_);
    // A suffix contains all symbols of the longer context, so an equal count means the same set,
    // all masked already. Such contexts are skipped without coding anything, in the decoder as
    // well.
    do {
      orderFall_++;
      if (suffix(minContext_) == 0) return;  // the end mark left the order-0 context
      minContext_ = suffix(minContext_);
    } while (numStats(minContext_) == numMasked);

    uint32_t escFreq;
    See* see = makeEscFreq(numMasked, &escFreq);
    uint32_t s = stats(minContext_);
    uint32_t sum = 0;
    unsigned i = numStats(minContext_) + 1u;
    do {
      const int cur = symbol(s);
      if (cur == sym) {
        const uint32_t low = sum;
        const uint32_t found = s;
        // The symbol's start is known, but the total still needs the frequencies of the remaining
        // states.
        do {
          sum += freq(s) & static_cast<uint8_t>(mask[symbol(s)]);
          s += kState;
        } while (--i);
        encode(low, freq(found), sum + escFreq);
        seeUpdate(see);
        foundState_ = found;
        update2();
        return;
      }
      sum += freq(s) & static_cast<uint8_t>(mask[cur]);
      mask[cur] = 0;
      s += kState;
    } while (--i);
    encode(sum, escFreq, sum + escFreq);
    see->summ = static_cast<uint16_t>(see->summ + sum + escFreq);
  }
}

// Mirrors encodeSymbol: the same contexts, totals and update calls in the same order, or the two
// models drift apart.
int PpmdModel::decodeSymbol() {
  int8_t mask[256];
  uint32_t count;
  if (numStats(minContext_) != 0) {
    uint32_t s = stats(minContext_);
    if (!threshold(summFreq(minContext_), &count)) return -2;
    uint32_t hiCnt = freq(s);
    if (count < hiCnt) {
      decode(0, freq(s));
      foundState_ = s;
      // Read before the update, which can move the state or free its block.
      const uint8_t sym = symbol(s);
      update1First();
      return sym;
    }
    prevSuccess_ = 0;
    unsigned i = numStats(minContext_);
    do {
      s += kState;
      hiCnt += freq(s);
      if (hiCnt > count) {
        decode(hiCnt - freq(s), freq(s));
        foundState_ = s;
        const uint8_t sym = symbol(s);
        update1();
        return sym;
      }
    } while (--i);
    if (count >= summFreq(minContext_)) return -2;
    decode(hiCnt, summFreq(minContext_) - hiCnt);
    std::memset(mask, -1, sizeof(mask));
    mask[symbol(s)] = 0;
    i = numStats(minContext_);
    do {
      s -= kState;
      mask[symbol(s)] = 0;
    } while (--i);
  } else {
    uint16_t* prob = binSumm();
    range_ >>= 14;
    if (range_ == 0) return -2;
    if (code_ / range_ < *prob) {
      decode(0, *prob);
      *prob = static_cast<uint16_t>(*prob + (1 << kIntBits) - ((*prob + 32) >> 7));
      foundState_ = oneState(minContext_);
      const uint8_t sym = symbol(foundState_);
      updateBin();
      return sym;
    }
    decode(*prob, kBinScale - *prob);
    *prob = static_cast<uint16_t>(*prob - ((*prob + 32) >> 7));
    initEsc_ = kExpEscape[*prob >> 10];
    std::memset(mask, -1, sizeof(mask));
    mask[symbol(oneState(minContext_))] = 0;
    prevSuccess_ = 0;
  }
  for (;;) {
    uint32_t ps[256];
    const unsigned numMasked = numStats(minContext_);
    do {
      orderFall_++;
      if (suffix(minContext_) == 0) return -1;
      minContext_ = suffix(minContext_);
    } while (numStats(minContext_) == numMasked);

    uint32_t hiCnt = 0;
    uint32_t s = stats(minContext_);
    unsigned i = 0;
    // The number of symbols not masked yet, at least 1 after the skip above: 4 symbols here after
    // 2 in the longer context give 3 - 1 = 2.
    const unsigned num = numStats(minContext_) - numMasked;
    do {
      const int k = mask[symbol(s)];
      hiCnt += freq(s) & static_cast<uint8_t>(k);
      ps[i] = s;
      s += kState;
      // k is -1 for an unmasked symbol, which advances i, and 0 for a masked one, whose slot in ps
      // is then overwritten by the next state.
      i -= static_cast<unsigned>(k);
    } while (i != num);

    uint32_t freqSum;
    See* see = makeEscFreq(numMasked, &freqSum);
    freqSum += hiCnt;
    if (!threshold(freqSum, &count)) return -2;
    if (count < hiCnt) {
      unsigned n = 0;
      hiCnt = 0;
      for (;;) {
        hiCnt += freq(ps[n]);
        if (hiCnt > count) break;
        n++;
      }
      s = ps[n];
      decode(hiCnt - freq(s), freq(s));
      seeUpdate(see);
      foundState_ = s;
      const uint8_t sym = symbol(s);
      update2();
      return sym;
    }
    if (count >= freqSum) return -2;
    decode(hiCnt, freqSum - hiCnt);
    see->summ = static_cast<uint16_t>(see->summ + freqSum);
    // Masks only the newly seen symbols; the others in this context were masked on an earlier
    // escape.
    do {
      mask[symbol(ps[--i])] = 0;
    } while (i != 0);
  }
}

}  // namespace

// Returns null for a size outside the range or a failed allocation. The upper limit matters
// because sizes and offsets are 32 bits wide: 4096 MB would shift to 0.
PpmdAllocator* ppmdAllocatorCreate(uint32_t memoryMB) {
  if (memoryMB == 0 || memoryMB > PpmdMaxMemoryMB) return nullptr;
  auto* allocator = new (std::nothrow) PpmdAllocator;
  if (allocator == nullptr) return nullptr;
  allocator->size = memoryMB << 20;
  // The text area starts kAlignOffset bytes in; one zeroed unit past the end stops every walk
  // over free blocks.
  allocator->block = new (std::nothrow) uint8_t[kAlignOffset + allocator->size + kUnit];
  if (allocator->block == nullptr) {
    delete allocator;
    return nullptr;
  }
  std::memset(allocator->block + kAlignOffset + allocator->size, 0, kUnit);
  return allocator;
}

void ppmdAllocatorFree(PpmdAllocator* allocator) {
  if (allocator == nullptr) return;
  delete[] allocator->block;
  delete allocator;
}

// Encodes the source until readByte returns a negative value, then writes the end mark and
// flushes. The allocator must not be null or in use by another run, and the order must not exceed
// PpmdMaxOrder, which sizes the array in createSuccessors. Nothing is kept in the block from one
// call to the next.
void ppmdEncode(PpmdAllocator* allocator, PpmdByteOut& sink, PpmdByteIn& source, unsigned order,
                unsigned restorationMethod) {
  std::unique_ptr<PpmdModel> model(new PpmdModel(allocator->block, allocator->size));
  model->start(order, restorationMethod);
  model->encoderInit(&sink);
  for (int b; (b = source.readByte()) >= 0;) model->encodeSymbol(b);
  model->encodeSymbol(-1);
  model->encoderFlush();
}

// Decodes until the end mark, writing each byte as soon as it is known. On TooShort or BadData the
// sink has therefore already received the bytes decoded up to that point.
PpmdDecodeResult ppmdDecode(PpmdAllocator* allocator, PpmdByteIn& source, PpmdByteOut& sink, unsigned order,
                            unsigned restorationMethod) {
  std::unique_ptr<PpmdModel> model(new PpmdModel(allocator->block, allocator->size));
  model->start(order, restorationMethod);
  model->decoderInit(&source);
  for (;;) {
    const int sym = model->decodeSymbol();
    // Every byte the encoder wrote has been read once the end mark is decoded; asking for
    // more means the item was cut short.
    if (model->overrun() != 0) return PpmdDecodeResult::TooShort;
    if (sym == -1) return model->finishedCleanly() ? PpmdDecodeResult::Ok : PpmdDecodeResult::BadData;
    if (sym < 0) return PpmdDecodeResult::BadData;
    sink.writeByte(static_cast<uint8_t>(sym));
  }
}
