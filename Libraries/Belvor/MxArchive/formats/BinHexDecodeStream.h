#pragma once
// The bytes of a BinHex 4.0 file: reads the six-bit decoder's output, expands the BinHex
// run-length coding and keeps the BinHex CRC of every byte it delivers. Read-only.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"

class BinHexDecodeStream : public FilteredStream {
 public:
  explicit BinHexDecodeStream(MxStream* sixBit);

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override;
  // Only the position (offset 0 from the current one): the bytes delivered so far.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint32_t getStat(MxStat* stat) override;

  uint16_t getCrc() const { return crc_; }
  void resetCrc() { crc_ = 0; }
  // What a CRC stored after the bytes delivered must equal: the register after two further
  // zero bytes (the register itself is left as it is).
  uint16_t expectedCrc() const;
  // Reads a stored big-endian CRC; false when the data end first.
  bool readStoredCrc(uint16_t& out);

  // Feeds bytes into a BinHex CRC register.
  static uint16_t updateCrc(uint16_t crc, const uint8_t* data, uint32_t n);

 private:
  // The next byte of the run-length coded input; false at its end.
  bool nextInput(uint8_t& byte);

  MxBuffer input_;
  uint32_t inputPos_ = 0;
  uint32_t inputCount_ = 0;
  uint8_t last_ = 0;
  uint32_t repeats_ = 0;
  uint16_t crc_ = 0;
  uint64_t total_ = 0;
};

// The BinHex decoder over the text of source (the six-bit decoding below it); 104 for a null
// source.
MxPtr<BinHexDecodeStream> createBinHexDecodeStream(MxStream* source);
