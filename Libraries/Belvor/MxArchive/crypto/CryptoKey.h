#pragma once
// A symmetric key: a provider key handle, or, for an algorithm that the provider lacks and a
// software stand-in serves, the key bytes and IV with an OpenSSL cipher context. The cipher
// context belongs to the key: every transform over a software key shares it.
#include <openssl/evp.h>

#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCrypto.h"
#include "crypto/CryptoProvider.h"

class CryptoHash;

class CryptoKey : public MxObjectImpl<MxObject> {
 public:
  explicit CryptoKey(CryptoProvider* provider);
  ~CryptoKey() override;

  void* getInterface(uint32_t id) override;

  void create(uint32_t algId, CryptoHash* hash, uint32_t keyBits);
  void import(const uint8_t* blob, uint32_t length, CryptoKey* exchangeKey, MxCryptoAlg* hint,
              uint32_t flags);
  void exportKey(MxBuffer& out, CryptoKey* exchangeKey, uint32_t flags, uint32_t blobType);
  void setIv(const void* data, uint32_t length);
  void getIv(MxBuffer& out);
  uint32_t getBlockSize();
  void setSalt(const void* data, uint32_t length);
  // Switches an RC2 key between the provider's id (0x6602) and the corrected one (0x6702);
  // answers the previous algorithm.
  MxPtr<MxCryptoAlg> switchRc2Variant(MxCryptoAlg* other);
  void attachHandle(ostp::crypt::Key* handle, bool owns);
  void releaseHandle();
  ostp::crypt::Key* getHandle();
  MxPtr<MxCryptoAlg> getAlgorithm() const { return algorithm_; }

  // The software side, for the cipher transforms.
  bool isSoftware() const;
  const EVP_CIPHER* softwareCipher() const;
  EVP_CIPHER_CTX* cipherContext() const { return context_; }
  const MxBuffer& keyBytes() const { return keyBytes_; }
  // Bytes the software cipher context holds back between calls; the transforms keep it.
  uint32_t softwareHeld = 0;

 private:
  void setEffectiveKeyLength(uint32_t algId, uint32_t keyBits);
  void deriveKeyBytes(CryptoHash* hash, uint32_t n, bool force);

  MxPtr<CryptoProvider, MxCryptoProvider> provider_;
  ostp::crypt::Key* handle_ = nullptr;
  bool ownsHandle_ = false;
  EVP_CIPHER_CTX* context_ = nullptr;
  MxBuffer iv_;
  MxBuffer keyBytes_;
  MxPtr<MxCryptoAlg> algorithm_;
};
