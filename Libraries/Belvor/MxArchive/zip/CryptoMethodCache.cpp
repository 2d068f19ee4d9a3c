/*
 * Keeps an encryption method together with the request it was made for; interface look-ups try the
 * method first and the optional recipients after it. create refuses a null method, which is why
 * matches can call it unchecked.
 */
#include "zip/CryptoMethodCache.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

MxPtr<CryptoMethodCache> CryptoMethodCache::create(MxCryptoMethod* method, MxObject* recipients,
                                                   uint32_t algorithm, uint32_t keyBits,
                                                   uint32_t flags) {
  if (!method) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) CryptoMethodCache();
  if (!made) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoMethodCache> held(made);
  made->method_ = method;
  made->recipients_ = recipients;
  made->algorithm_ = algorithm;
  made->keyBits_ = keyBits;
  made->flags_ = flags;
  return held;
}

void* CryptoMethodCache::getInterface(uint32_t id) {
  if (void* p = method_ ? method_->getInterface(id) : nullptr) return p;
  return recipients_ ? recipients_->getInterface(id) : nullptr;
}

bool CryptoMethodCache::matches(uint32_t algorithm, uint32_t keyBits, uint32_t flags) {
  // A request fits by the flags first asked for or by those the method reports now, as the two may
  // differ.
  return algorithm == algorithm_ && keyBits == keyBits_ &&
         (flags == flags_ || flags == method_->getFlags());
}
