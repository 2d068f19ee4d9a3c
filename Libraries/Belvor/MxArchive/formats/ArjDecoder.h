#pragma once
// The working state of one pass over an ARJ stream: the header half (finding the main header,
// reading a header block with its CRC and the fields of the last one read) and the decoding
// half (stored data, the static-Huffman methods 1 to 3 and the fast method 4 over a 26,624-byte
// window). Headers and data are outside input: sizes are checked before use, names are bounded
// and terminated, and a damaged table or distance stops the decoding (the CRC check reports it).
#include <cstdint>
#include <memory>
#include <string>

#include "MxArchive/MxStream.h"
#include "codec/LzhHuffman.h"

class MxArchiveItem;

namespace ArjStatus {
inline constexpr uint32_t BadArchive = 1251;  // a header cut short, or no main header
}  // namespace ArjStatus

class ArjDecoder {
 public:
  static constexpr uint32_t kWindow = 26624;
  static constexpr uint32_t kMaxHeader = 2600;
  static constexpr uint32_t kSearchLimit = 500000;

  ArjDecoder();
  ~ArjDecoder();

  // The position of the first valid header block at or after the stream's position within the
  // first 500,000 bytes, or -1. The window is read once and scanned in memory; a candidate that
  // runs past the end of the stream throws 1251.
  int64_t findHeader(MxStream* stream);
  // Reads the header block at the stream's position and skips its extended headers; false for
  // the end mark or a damaged header, 1251 thrown for a short read.
  bool readHeader(MxStream* stream);
  // Decodes the item whose header block lies at its data offset into destination; written (when
  // given) counts the bytes destination stored. A destination that stores less throws 202.
  void decodeItem(MxArchiveItem* item, MxStream* source, MxStream* destination, uint64_t* written);

  // Fields of the last header read.
  uint8_t firstHeaderSize = 0;
  uint8_t hostOs = 0;
  uint8_t arjFlags = 0;
  uint8_t method = 0;
  uint8_t fileType = 0;
  uint32_t timeStamp = 0;
  uint32_t compressedSize = 0;
  uint32_t originalSize = 0;
  uint32_t fileCrc = 0;
  uint16_t accessMode = 0;
  std::string name;     // at most 511 bytes, "/" turned into "\"
  std::string comment;  // at most 2047 bytes
  // For a hard link (a Unix special entry without data of its own): the stored name of the
  // file whose data it shares, "/" turned into "\"; else empty.
  std::string hardLinkTarget;

 private:
  static uint32_t refill(void* context, uint8_t* buffer, uint32_t capacity);
  void put(const uint8_t* data, uint32_t n);
  void copyStored();
  void decodeHuffman();
  void decodeFast();
  // Method 4's match length less 2 (0: a literal follows), 0 to 254.
  uint32_t decodeLength();
  // Method 4's match distance less 1, 0 to 15,871.
  uint32_t decodePointer();
  bool fastBit();
  uint32_t fastBits(int n);
  void fastRefill();

  uint8_t header_[kMaxHeader];
  MxStream* source_ = nullptr;
  MxStream* destination_ = nullptr;
  uint64_t written_ = 0;
  uint32_t compressedLeft_ = 0;
  std::unique_ptr<uint8_t[]> window_;
  std::unique_ptr<LzhHuffman> huffman_;
  uint16_t extraBuffer_ = 0;
  int extraCount_ = 0;
};
