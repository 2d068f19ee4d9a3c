#pragma once
// The decoder of Unix compress (.Z) data: a three-byte header (0x1F 0x9D, then the largest code
// width in bits 0 to 4 and block mode in bit 7) and LZW codes of 9 up to 16 bits, packed least
// significant bit first in groups of width bytes. It pulls its input through a read callback
// and hands out decoded bytes on demand.
#include <cstdint>
#include <memory>

#include "codec/CompressStream.h"

class LzwDecoder {
 public:
  // maxBits: the widest code accepted (0 means 16).
  LzwDecoder(CodecReadCallback read, void* user, uint32_t maxBits);
  ~LzwDecoder();
  LzwDecoder(const LzwDecoder&) = delete;
  LzwDecoder& operator=(const LzwDecoder&) = delete;

  // Up to n decoded bytes: the count, 0 at the end of the data, -1 for data that is not
  // compress data or is corrupt (a code beyond the next free code). Data that ends early ends
  // after the last complete code.
  int32_t read(uint8_t* buffer, uint32_t n);

 private:
  enum class State { Start, Running, End };
  static constexpr uint32_t kTableSize = 1u << 16;
  // The longest string is one byte per dictionary entry plus the repeated first byte.
  static constexpr uint32_t kStackSize = kTableSize + 16;

  int32_t getCode();
  // The largest code of 9-bit codes: all of them when the width may not grow.
  uint32_t firstMaxCode() const { return widthLimit_ <= 9 ? largestCode_ : 511; }
  bool start();
  void resetTable();

  CodecReadCallback read_;
  void* user_;
  uint32_t maxBits_;
  uint32_t widthLimit_ = 16;
  uint32_t largestCode_ = 0;  // 1 << widthLimit_
  bool blockMode_ = false;
  uint32_t width_ = 9;
  uint32_t widthMaxCode_ = 511;
  uint32_t freeCode_ = 256;
  bool clear_ = false;
  uint8_t group_[16] = {};
  uint32_t groupBits_ = 0;  // usable bits of the group
  uint32_t bitOffset_ = 0;
  std::unique_ptr<uint16_t[]> prefix_;
  std::unique_ptr<uint8_t[]> suffix_;
  std::unique_ptr<uint8_t[]> stack_;
  uint32_t stackTop_ = 0;  // bytes waiting on the stack (popped from the top down)
  int32_t previous_ = -1;
  int32_t lastCode_ = -1;
  uint8_t firstChar_ = 0;
  bool pendingEntry_ = false;
  State state_ = State::Start;
};

// Decodes all of the data: read pulls input, write receives decoded blocks of up to 4096 bytes.
// 0 at the end of the data, -1 on failure.
int32_t lzwDecompress(CodecReadCallback read, CodecWriteCallback write, void* user, uint32_t maxBits);
