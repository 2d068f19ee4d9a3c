#pragma once
// Expands the static-Huffman LZ77 data of the LHA methods -lh4- to -lh7- (dictionaries of 4, 8,
// 32 and 64 KiB). The state of one expansion: made for each copy and dropped after it.
#include <cstdint>
#include <memory>

#include "MxArchive/MxStream.h"
#include "codec/LzhHuffman.h"

class LhaDecoder {
 public:
  // Writes exactly size bytes of expanded data to destination, a dictionary's worth at a time.
  // Answers 0, 104 for a method digit other than '4' to '7' (nothing decoded) or 101 when the
  // buffers cannot be had. Throws 404 for a damaged code table and 202 when the destination
  // stores fewer bytes than it was given; written (when given) counts what it stored.
  uint32_t decode(char methodDigit, uint64_t size, MxStream* source, MxStream* destination,
                  uint64_t* written = nullptr);

 private:
  static uint32_t refill(void* context, uint8_t* buffer, uint32_t capacity);
  void decodeBlock(uint32_t n);

  MxStream* source_ = nullptr;
  std::unique_ptr<uint8_t[]> window_;
  std::unique_ptr<LzhHuffman> huffman_;
  uint32_t dictionarySize_ = 0;
  int positionCount_ = 0;
  int positionBits_ = 0;
  uint32_t blockCodesLeft_ = 0;
  uint32_t matchLeft_ = 0;
  uint32_t matchFrom_ = 0;
};
