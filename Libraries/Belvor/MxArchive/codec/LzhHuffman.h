#pragma once
// The static-Huffman half that the ARJ and LHA decoders share: the bit input (most significant
// bit first; input past its end reads as zero bits for a few bytes, then fails with 405), the
// code-length tables sent at the start of each block and the canonical decoding tables built
// from them. The tables come from outside input: every count, length and run is checked
// against its alphabet, and a set of lengths that is not a complete prefix code is refused, so
// every lookup stays inside the tables.
#include <cstdint>

class LzhHuffman {
 public:
  static constexpr int kCharCount = 510;  // 256 literals and the match lengths 3 to 256
  static constexpr int kTempCount = 19;   // the alphabet that codes the character lengths
  static constexpr int kMaxPositions = 19;

  // Fills buffer with up to capacity input bytes; answers 0 at the end of the input.
  using Refill = uint32_t (*)(void* context, uint8_t* buffer, uint32_t capacity);

  // Resets the bit input over a new source and fills the first 16 bits.
  void initBits(Refill refill, void* context, uint32_t chunk);
  void fillBits(int n);
  uint16_t getBits(int n);
  uint16_t bitBuffer() const { return bitBuffer_; }

  // Reads the three tables that open a block (temporary, character, position); false when one
  // of them is damaged.
  bool readTables(int positionCount, int positionBits);
  // The next literal or length code (0 to 509).
  int decodeChar();
  // The next match distance minus one.
  uint32_t decodePosition(int positionCount);

  // The table readers of the block start, each answering false for damaged input.
  bool readPtLen(int count, int bits, int special);
  bool readCharLen();
  // Builds the lookup table of tableBits bits (and the tree for longer codes) from lengths;
  // false when the lengths are not a complete code or exceed 16 bits.
  bool makeTable(int symbols, const uint8_t* lengths, int tableBits, uint16_t* table);

 private:
  uint8_t nextByte();

  Refill refill_ = nullptr;
  void* context_ = nullptr;
  uint32_t chunk_ = 4096;
  uint32_t inPos_ = 0;
  uint32_t inLen_ = 0;
  // Bytes read as zero past the end of the input; the bit input and the ARJ fast decoder's
  // extra word hold at most 5 bytes beyond the last bit a decoder uses.
  static constexpr uint32_t kEndSlack = 8;
  uint32_t pastEnd_ = 0;
  uint16_t bitBuffer_ = 0;
  uint8_t byteInHand_ = 0;
  int bitsInHand_ = 0;
  uint8_t input_[4096];
  uint8_t charLen_[kCharCount];
  uint8_t ptLen_[kMaxPositions];
  uint16_t charTable_[4096];
  uint16_t ptTable_[256];
  uint16_t left_[2 * kCharCount - 1];
  uint16_t right_[2 * kCharCount - 1];
};
