#pragma once
// The toolkit's ready-made crypto object: a provider with its own certificate-library
// context, limited to a set of algorithm table rows, that also makes encryption method
// records. Answers 16 with itself and 15 and 123 with its provider part.
#include "MxArchive/MxCrypto.h"
#include "crypto/CryptoProvider.h"

class CryptoSimpleSession : public MxObjectImpl<MxCryptoSimpleSession>, public CryptoProvider {
 public:
  explicit CryptoSimpleSession(CertlibContext* context) : CryptoProvider(context) {}

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t id) override;
  MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) override {
    return CryptoProvider::createAlgorithmIterator(filter);
  }
  MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) override {
    return CryptoProvider::getAlgorithm(algId, keyBits);
  }
  void generateRandom(void* buffer, uint32_t length) override {
    CryptoProvider::generateRandom(buffer, length);
  }
  MxPtr<MxCryptoMethod> createCryptoMethod() override;
};
