#pragma once
// Decrypts a traditionally encrypted ZIP item while it is read.
#include "crypto/TradCryptStream.h"
#include "crypto/ZipCipherItem.h"

class MarlixDecryptStream : public TradCryptStream {
 public:
  // The stream, or empty when the password is wrong (no status: the caller tries the next
  // one). header belongs to the caller and keeps the 12 header bytes across attempts: when
  // empty they are read from the source (fewer than 12: 502).
  static MxPtr<MxStream> create(MxStream* source, const void* password, uint32_t length, ZipCipherItem* item,
                                MxBuffer& header, uint32_t chunkSize);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t getStat(MxStat* stat) override;

 private:
  using TradCryptStream::TradCryptStream;
};
