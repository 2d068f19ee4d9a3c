#pragma once
// A digest of the crypto provider, or of a software stand-in where the provider lacks the
// algorithm. Answers interface id 22 and class id 121.
#include <openssl/evp.h>

#include <cstdint>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxHash.h"
#include "crypto/CryptoProvider.h"

class CryptoHash : public MxObjectImpl<MxHash> {
 public:
  CryptoHash(CryptoProvider* provider, MxCryptoAlg* algorithm);
  ~CryptoHash() override;

  void* getInterface(uint32_t id) override;
  uint16_t getAlgorithm() override;
  void update(const void* data, uint32_t length) override;
  void getValue(MxBuffer& out) override;
  void setValue(const void* data, uint32_t length) override;
  void reset() override;

  void start();
  ostp::crypt::Hash* getHandle();
  MxPtr<MxCryptoAlg> getAlgorithmObject() const { return algorithm_; }
  MxPtr<CryptoProvider, MxCryptoProvider> getProvider() const { return provider_; }

 private:
  const EVP_MD* softwareDigest() const;
  void finishSoftware();
  void destroyHandle();

  ostp::crypt::Hash* handle_ = nullptr;
  MxPtr<CryptoProvider, MxCryptoProvider> provider_;
  MxPtr<MxCryptoAlg> algorithm_;
  bool dirty_ = false;
  EVP_MD_CTX* context_ = nullptr;
  bool started_ = false;
  uint8_t value_[64] = {};
  uint32_t valueLength_ = 0;
};
