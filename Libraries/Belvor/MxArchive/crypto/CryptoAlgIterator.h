#pragma once
// Walks the algorithm table rows that a provider offers: every hash, and the ciphers the
// table marks as offered, matching a filter of class and type bits.
#include "MxArchive/MxCrypto.h"

class CryptoProvider;

class CryptoAlgIterator : public MxObjectImpl<MxCryptoAlgIterator> {
 public:
  CryptoAlgIterator(CryptoProvider* provider, uint32_t filter);

  void* getInterface(uint32_t id) override;
  void reset() override { position_ = 0; }
  MxPtr<MxCryptoAlg> next() override;

 private:
  MxPtr<MxCryptoProvider> provider_;
  CryptoProvider* impl_;
  uint32_t filter_;
  uint32_t position_ = 0;
};
