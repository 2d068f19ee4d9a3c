#pragma once
// The X.509 certificate object: a certificate context of the certificate store with names,
// texts, dates, key usage, the issuer chain through its store, the public key, and signing
// and verifying with its keys. Answers 7, 120 and 197 with the certificate, 8 and 116 with
// its store (null outside a store) and 15 with its provider part.
#include <string>
#include <vector>

#include "MxArchive/MxCertificate.h"
#include "crypto/CertificateID.h"
#include "crypto/CryptoKey.h"
#include "crypto/CryptoProvider.h"

class CryptoHash;

class CryptoCert : public MxObjectImpl<MxCertificateRb>, public CryptoProvider {
 public:
  CryptoCert(CertlibContext* context, CertlibCert* duplicate, MxObject* holder, MxCertificateStore* store);
  ~CryptoCert() override;

  // The certificate object behind an object that answers 120, or null.
  static CryptoCert* from(MxObject* object);

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t id) override;
  // The provider part's algorithms, worked out on the first lookup.
  MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) override {
    knowAlgorithms();
    return CryptoProvider::createAlgorithmIterator(filter);
  }
  MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) override {
    knowAlgorithms();
    return CryptoProvider::getAlgorithm(algId, keyBits);
  }
  void generateRandom(void* buffer, uint32_t length) override { CryptoProvider::generateRandom(buffer, length); }
  // The certificate's public key (a key that does not own its handle).
  MxPtr<CryptoKey> providerKey() override;

  bool getProperty(void* out, uint32_t* size, uint32_t id) override;
  bool getDate(MxDate& out, uint32_t id) override;
  bool getText(MxString& out, uint32_t id) override;
  uint32_t getTrustStatus(uint32_t* info) override;
  MxPtr<MxCertificate> getIssuer() override;
  bool isSameCertificate(MxCertificate* other) override;
  bool canEncrypt() override;
  bool canSign() override;
  bool hasPrivateKey() override;
  uint32_t getEncodedLength() override;
  uint32_t getEncoded(void* buffer, uint32_t capacity) override;
  void* getContext() override;
  const char16_t* getDisplayName() override;

  void getCertificateID(CertificateID& id);
  // PKCS#1 v1.5 signature of the hash's value, least significant byte first.
  void signHash(CryptoHash* hash, MxBuffer& signature);
  bool verifySignature(CryptoHash* hash, const void* signature, uint32_t length);
  ostp::crypt::Provider* getPrivateKeyProvider(bool create);
  void releasePrivateKey();
  void detach();
  void resetTrust();
  CertlibCert* context() const { return context_; }
  MxObject* holder() const { return holder_.get(); }
  MxCertificateStore* store() const { return store_; }

  static bool formatHex(MxString& text, const void* bytes, uint32_t length, uint32_t options);

  // Takes over the key container a load made for the certificate (the context's
  // kPropMadeKeyContainer, removed from it): it is removed when the object is released...
  void takeMadeContainer();
  // ... unless the key is to stay (the certificate was added to a store).
  void keepKey() { keepKey_ = true; }

 private:
  void knowAlgorithms() {
    if (algorithmsKnown_) return;
    computeAvailableAlgorithms(nullptr, 0);
    algorithmsKnown_ = true;
  }
  bool algorithmsKnown_ = false;
  CertlibCert* requireContext() const;
  bool getNameString(MxString& text, uint32_t id);
  uint8_t usageBits();
  void softwareSign(CryptoHash* hash, MxBuffer& signature);
  bool softwareVerify(CryptoHash* hash, const void* signature, uint32_t length);

  MxPtr<MxObject> holder_;
  ostp::crypt::Key* publicKey_ = nullptr;
  CertlibCert* context_ = nullptr;
  int32_t issuerErrors_ = -1;
  int32_t issuerInfo_ = -1;
  uint32_t trustStatus_ = 0;
  uint32_t trustInfo_ = 0;
  MxPtr<MxCertificate> issuer_;
  MxCertificateStore* store_ = nullptr;
  bool releaseFlag_ = false;
  bool keyHandle_ = false;  // the provider part's handle is the private key's provider
  MxString displayName_;
  uint8_t keyFlags_ = 0;
  std::vector<uint8_t> softwareKey_;  // DER RSA private key
  std::u16string madeContainer_;      // the key container a load made for this object
  bool keepKey_ = false;
};

// A new certificate object over a duplicate of context (the caller's context stays the
// caller's); null library or context: 104.
MxPtr<CryptoCert> createCertificateObject(CertlibContext* library, CertlibCert* context, MxObject* holder,
                                          MxCertificateStore* store);
