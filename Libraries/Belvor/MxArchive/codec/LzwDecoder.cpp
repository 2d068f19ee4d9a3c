/*
 * Turns LZW codes into bytes on demand. The first read checks the header through start, then each
 * round takes one code from getCode, walks its prefix chain onto stack_ and pops the bytes into
 * the caller's buffer. All state lives in the object, so a string cut off by a full buffer goes on
 * in the next call. The dictionary entry a code gives rise to is added only before the next code
 * is fetched, and getCode relies on that, as freeCode_ decides the code width.
 */
#include "codec/LzwDecoder.h"

#include <cstring>
#include <new>

LzwDecoder::LzwDecoder(CodecReadCallback read, void* user, uint32_t maxBits)
    : read_(read), user_(user), maxBits_(maxBits == 0 || maxBits > 16 ? 16 : maxBits) {}

LzwDecoder::~LzwDecoder() = default;

void LzwDecoder::resetTable() {
  // Codes below 256 stand for themselves; their prefix is not followed, as the walk in read stops
  // there.
  for (uint32_t c = 0; c < 256; ++c) {
    prefix_[c] = 0;
    suffix_[c] = static_cast<uint8_t>(c);
  }
}

bool LzwDecoder::start() {
  uint8_t header[3];
  uint32_t got = 0;
  while (got < 3) {
    const uint32_t n = read_(header + got, 3 - got, user_);
    if (n == 0) break;
    got += n;
  }
  if (got < 3 || header[0] != 0x1F || header[1] != 0x9D) return false;
  widthLimit_ = header[2] & 0x1F;
  // Codes start 9 bits wide: a smaller limit would let the width grow past 16 bits and past
  // the group buffer.
  if (widthLimit_ < 9 || widthLimit_ > maxBits_) return false;
  largestCode_ = 1u << widthLimit_;
  blockMode_ = (header[2] & 0x80) != 0;
  prefix_.reset(new (std::nothrow) uint16_t[kTableSize]());
  suffix_.reset(new (std::nothrow) uint8_t[kTableSize]());
  stack_.reset(new (std::nothrow) uint8_t[kStackSize]());
  if (!prefix_ || !suffix_ || !stack_) return false;
  resetTable();
  width_ = 9;
  widthMaxCode_ = firstMaxCode();
  // In block mode code 256 is the clear code, so the first free entry is 257.
  freeCode_ = blockMode_ ? 257 : 256;
  return true;
}

int32_t LzwDecoder::getCode() {
  // A width change or a clear drops the rest of the current group, because codes of one width come
  // in groups of width_ bytes, which is eight codes.
  if (clear_ || bitOffset_ >= groupBits_ || freeCode_ > widthMaxCode_) {
    if (freeCode_ > widthMaxCode_) {
      if (width_ >= widthLimit_) return -1;
      ++width_;
      // At the limit the bound is one above the largest code; freeCode_ stops at largestCode_, so
      // the width grows no further.
      widthMaxCode_ = width_ >= widthLimit_ ? largestCode_ : (1u << width_) - 1;
    }
    if (clear_) {
      width_ = 9;
      widthMaxCode_ = firstMaxCode();
      clear_ = false;
    }
    uint32_t got = 0;
    while (got < width_) {
      const uint32_t n = read_(group_ + got, width_ - got, user_);
      if (n == 0) break;
      got += n;
    }
    if (got == 0 || got * 8 < width_) return -1;
    // This is the bound for offsets at which a whole code still fits. Nine bytes at width 9 give
    // 64, so codes start at 0 to 63; four bytes give 24, so only the three codes at 0, 9 and 18
    // are taken.
    groupBits_ = got * 8 - (width_ - 1);
    bitOffset_ = 0;
  }
  // Up to 16 bits from at most three bytes, least significant bit first.
  const uint32_t byte = bitOffset_ >> 3;
  uint32_t bits = group_[byte];
  if (byte + 1 < sizeof group_) bits |= static_cast<uint32_t>(group_[byte + 1]) << 8;
  if (byte + 2 < sizeof group_) bits |= static_cast<uint32_t>(group_[byte + 2]) << 16;
  const int32_t code = static_cast<int32_t>((bits >> (bitOffset_ & 7)) & ((1u << width_) - 1));
  bitOffset_ += width_;
  return code;
}

int32_t LzwDecoder::read(uint8_t* buffer, uint32_t n) {
  uint32_t produced = 0;
  if (state_ == State::End) return 0;
  if (state_ == State::Start) {
    if (!start()) {
      state_ = State::End;
      return -1;
    }
    state_ = State::Running;
    const int32_t code = getCode();
    if (code < 0) {
      state_ = State::End;
      return 0;
    }
    if (code >= 256) {
      state_ = State::End;
      return -1;
    }
    previous_ = lastCode_ = code;
    firstChar_ = static_cast<uint8_t>(code);
    stack_[stackTop_++] = firstChar_;
    pendingEntry_ = false;
  }
  for (;;) {
    while (stackTop_ != 0 && produced < n) buffer[produced++] = stack_[--stackTop_];
    // Past this line the stack is empty, so the next string starts at its bottom. An n of 0 also
    // returns 0 here, which a caller cannot tell from the end of the data.
    if (produced == n) return static_cast<int32_t>(produced);
    if (pendingEntry_) {
      if (freeCode_ < largestCode_) {
        prefix_[freeCode_] = static_cast<uint16_t>(previous_);
        suffix_[freeCode_] = firstChar_;
        ++freeCode_;
      }
      pendingEntry_ = false;
    }
    previous_ = lastCode_;
    int32_t code = getCode();
    if (code < 0) {
      state_ = State::End;
      return static_cast<int32_t>(produced);
    }
    if (blockMode_ && code == 256) {
      resetTable();
      clear_ = true;
      // The code after a clear adds an entry at 256, which is never looked up in block mode, so
      // useful entries start at 257 again.
      freeCode_ = 256;
      code = getCode();
      if (code < 0) {
        state_ = State::End;
        return static_cast<int32_t>(produced);
      }
      if (code == 256) {
        // A clear right after a clear: nothing to decode yet.
        clear_ = true;
        lastCode_ = previous_;
        continue;
      }
    }
    if (static_cast<uint32_t>(code) > freeCode_ || (static_cast<uint32_t>(code) == freeCode_ && freeCode_ >= largestCode_)) {
      // A code that no entry defines yet: the data are corrupt.
      state_ = State::End;
      return -1;
    }
    lastCode_ = code;
    uint32_t c = static_cast<uint32_t>(code);
    // The code names the entry about to be added: the previous string plus its own first byte. For
    // "aaa" the codes are 97, 257; the second pushes "a" and then expands 97, giving "aa".
    if (c == freeCode_) {
      stack_[stackTop_++] = firstChar_;
      c = static_cast<uint32_t>(previous_);
    }
    // The chain runs from the last byte to the first, and popping the stack turns it round.
    while (c >= 256) {
      if (stackTop_ >= kStackSize - 1) {
        state_ = State::End;
        return -1;
      }
      stack_[stackTop_++] = suffix_[c];
      c = prefix_[c];
    }
    firstChar_ = suffix_[c];
    stack_[stackTop_++] = firstChar_;
    pendingEntry_ = true;
  }
}

int32_t lzwDecompress(CodecReadCallback read, CodecWriteCallback write, void* user, uint32_t maxBits) {
  std::unique_ptr<LzwDecoder> decoder(new (std::nothrow) LzwDecoder(read, user, maxBits));
  if (!decoder) return -1;
  uint8_t block[4096];
  for (;;) {
    const int32_t n = decoder->read(block, sizeof block);
    if (n <= 0) return n;
    write(block, static_cast<uint32_t>(n), user);
  }
}
