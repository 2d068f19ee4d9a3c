#pragma once
// Encrypts a ZIP item with the traditional cipher while it is written: the 12-byte header
// first, then the data.
#include "crypto/TradCryptStream.h"
#include "crypto/ZipCipherItem.h"

class MarlixEncryptStream : public TradCryptStream {
 public:
  // 510 in restricted crypto mode.
  static MxPtr<MxStream> create(MxStream* target, const void* password, uint32_t length, ZipCipherItem* item,
                                uint32_t chunkSize);

  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t getStat(MxStat* stat) override;

 private:
  using TradCryptStream::TradCryptStream;
};
