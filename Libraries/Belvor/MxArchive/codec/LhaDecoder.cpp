/*
 * Expands LHA data one dictionary at a time, using the window both as match history and as output
 * buffer. decode sets up the sizes, buffers and bit reader, then alternates decodeBlock with a
 * write to the destination. The Huffman reader pulls its input through refill. Block and match
 * counters are members because both can run across a window boundary.
 */
#include "codec/LhaDecoder.h"

#include <algorithm>
#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {
constexpr uint32_t kInputChunk = 4064;
}  // namespace

uint32_t LhaDecoder::refill(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* self = static_cast<LhaDecoder*>(context);
  return self->source_ ? self->source_->read(buffer, capacity) : 0;
}

uint32_t LhaDecoder::decode(char methodDigit, uint64_t size, MxStream* source, MxStream* destination,
                            uint64_t* written) {
  if (written) *written = 0;
  int bits = 0;
  switch (methodDigit) {
    case '4': bits = 12; positionBits_ = 4; break;
    case '5': bits = 13; positionBits_ = 4; break;
    case '6': bits = 15; positionBits_ = 5; break;
    case '7': bits = 16; positionBits_ = 5; break;
    default: return MxStatus::InvalidArgument;
  }
  // For digit '5', 13 bits give 8192 bytes and 14 position codes. A power of two is needed for the
  // mask in decodeBlock.
  dictionarySize_ = 1u << bits;
  positionCount_ = bits + 1;
  // Zeroed, so a distance reaching before the first byte reads zeros, never stale memory.
  window_.reset(new (std::nothrow) uint8_t[dictionarySize_ + 256]());
  huffman_.reset(new (std::nothrow) LzhHuffman());
  if (!window_ || !huffman_) {
    window_.reset();
    huffman_.reset();
    return MxStatus::NoMemory;
  }
  source_ = source;
  huffman_->initBits(&refill, this, kInputChunk);
  blockCodesLeft_ = 0;
  matchLeft_ = 0;
  matchFrom_ = 0;
  uint64_t stored = 0;
  try {
    while (size > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(dictionarySize_, size));
      decodeBlock(n);
      // Without a destination the bytes count as stored, so the data is still decoded in full.
      const uint32_t put = destination ? destination->write(window_.get(), n) : n;
      stored += put;
      if (written) *written = stored;
      if (put != n) MX_THROW(MxStatus::ShortWrite);
      size -= n;
    }
  } catch (...) {
    window_.reset();
    huffman_.reset();
    // Cleared before rethrowing, so no pointer to the caller's stream outlives the call.
    source_ = nullptr;
    throw;
  }
  window_.reset();
  huffman_.reset();
  source_ = nullptr;
  return 0;
}

void LhaDecoder::decodeBlock(uint32_t n) {
  uint8_t* w = window_.get();
  const uint32_t mask = dictionarySize_ - 1;
  uint32_t i = 0;
  // Finishes a match cut off by the end of the previous window before any new code is read.
  while (matchLeft_ > 0 && i < n) {
    w[i++] = w[matchFrom_];
    matchFrom_ = (matchFrom_ + 1) & mask;
    --matchLeft_;
  }
  while (i < n) {
    if (blockCodesLeft_ == 0) {
      blockCodesLeft_ = huffman_->getBits(16);
      if (!huffman_->readTables(positionCount_, positionBits_)) MX_THROW(MxStatus::WrongData);
      // A block count of 0 stands for 65,536 codes, as the 16-bit counter wraps.
      if (blockCodesLeft_ == 0) blockCodesLeft_ = 0x10000;
    }
    --blockCodesLeft_;
    const int c = huffman_->decodeChar();
    if (c < 256) {
      w[i++] = static_cast<uint8_t>(c);
      continue;
    }
    // Codes from 256 up are lengths, starting at 256 - 253 = 3.
    matchLeft_ = static_cast<uint32_t>(c - 253);
    const uint32_t distance = huffman_->decodePosition(positionCount_);
    // Distance 0 means the previous byte. At i = 0 that wraps to the last byte of the window,
    // written by the block before.
    matchFrom_ = (i - distance - 1) & mask;
    while (matchLeft_ > 0 && i < n) {
      w[i++] = w[matchFrom_];
      matchFrom_ = (matchFrom_ + 1) & mask;
      --matchLeft_;
    }
  }
}
