#pragma once
// One encryption method the ZIP writer made, with what it was asked for: the next item with the
// same algorithm, key length and flags takes it again instead of asking for a password.
#include <cstdint>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

class CryptoMethodCache : public MxObjectImpl<MxObject> {
 public:
  static MxPtr<CryptoMethodCache> create(MxCryptoMethod* method, MxObject* recipients,
                                         uint32_t algorithm, uint32_t keyBits, uint32_t flags);
  // The method's answer first, then the recipients'.
  void* getInterface(uint32_t id) override;
  bool matches(uint32_t algorithm, uint32_t keyBits, uint32_t flags);
  MxCryptoMethod* method() const { return method_.get(); }

 private:
  CryptoMethodCache() = default;
  MxPtr<MxCryptoMethod> method_;
  MxPtr<MxObject> recipients_;
  uint32_t algorithm_ = 0;
  uint32_t keyBits_ = 0;
  uint32_t flags_ = 0;
};
