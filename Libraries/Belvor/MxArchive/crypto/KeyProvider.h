#pragma once
// A provider bound to one certificate's public key or key container: wraps a key for a
// recipient certificate and finds the user's own recipient entry. Answers interface id 15.
#include "MxArchive/MxBuffer.h"
#include "crypto/CryptoKey.h"
#include "crypto/CryptoProvider.h"

class KeyProvider : public CryptoProvider, public MxObjBaseMT {
 public:
  explicit KeyProvider(CryptoProvider* wrapped);
  ~KeyProvider() override;

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t id) override;
  MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) override;
  MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) override;
  // The imported public key (a key that does not own its handle), or empty.
  MxPtr<CryptoKey> providerKey() override;

  // Without a provider handle: imports the certificate's public key on the handle this
  // provider holds, or, holding none, opens the certificate's key container. Then hashes the
  // public-key information with hashAlgorithm (once).
  void importPublicKey(CertlibCert* certificate, uint32_t hashAlgorithm, ostp::crypt::Provider* handle);
  // The container's key-exchange key.
  MxPtr<CryptoKey> getExchangeKey();
  // Uses the lender's handle when this provider holds none; the handle stays the lender's.
  void borrowProviderHandle(ostp::crypt::Provider* handle);
  const MxBuffer& publicKeyHash() const { return publicKeyHash_; }
  bool isExchangeKey() const { return exchangeKey_; }
  bool isSignatureKey() const { return signatureKey_; }

 private:
  ostp::crypt::Key* publicKey_ = nullptr;
  bool ownsProviderHandle_ = true;
  MxBuffer publicKeyHash_;
  bool exchangeKey_ = false;
  bool signatureKey_ = false;
  MxPtr<CryptoProvider, MxCryptoProvider> wrapped_;
};
