#pragma once
// The provider part of every crypto object (crypto sessions, key providers, certificates):
// acquires a provider handle from the provider table, works out which algorithm table rows it
// can serve, hands out algorithms, iterators, random bytes, keys and hashes. The classes that
// embed it supply addRef, release and getInterface.
#include <cstdint>

#include "MxArchive/MxCrypto.h"
#include "crypto/CertLibrary.h"

class CryptoKey;
class CryptoHash;

class CryptoProvider : public MxCryptoProvider {
 public:
  // Takes a reference on the library context (or makes one with flags 1 when none is given)
  // and sets up the software stand-ins.
  explicit CryptoProvider(CertlibContext* context);
  virtual ~CryptoProvider();
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;

  void* getInterface(uint32_t id) override;
  MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) override;
  MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) override;
  void generateRandom(void* buffer, uint32_t length) override;
  // The public slots: the provider's key object (null for a plain provider) and its handle.
  MxPtr<MxObject> getKey() override;
  void* getProviderHandle() override { return providerHandle(); }
  // The provider's key: a plain provider has none.
  virtual MxPtr<CryptoKey> providerKey();
  // Acquired on first use (103-free: 503 or 101 when no provider can be had).
  virtual ostp::crypt::Provider* providerHandle();

  void acquire(const char16_t* container, const char16_t* providerName, uint32_t type,
               uint32_t flags);
  void computeAvailableAlgorithms(const uint32_t* maskWords, uint32_t count);
  uint32_t availableMask() const { return mask_; }
  CertlibContext* libraryContext() const { return context_; }

  // A key derived from the hash, or a random key without one.
  MxPtr<CryptoKey> createKey(uint32_t algId, CryptoHash* hash, uint32_t keyBits);
  MxPtr<CryptoKey> importKey(const uint8_t* blob, uint32_t length, CryptoKey* exchangeKey,
                             MxCryptoAlg* hint, uint32_t flags);
  MxPtr<CryptoHash> createHash(uint32_t algId);

 protected:
  // Provider handle held; key providers may borrow one instead of owning it.
  ostp::crypt::Provider* handle_ = nullptr;

 private:
  CertlibContext* context_ = nullptr;
  uint32_t mask_ = 0;
};
