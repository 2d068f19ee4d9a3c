/*
 * Ties a provider to one certificate: it imports the public key or opens the key container, and
 * keeps a hash of the public-key information. Algorithm requests go to the wrapped provider, while
 * keys come from the handle held here. That handle is either owned or borrowed, and a flag records
 * which, because the destructor must leave a borrowed one alone. A handle has to be in place, by
 * borrowing or by import, before the exchange key is asked for.
 */
#include "crypto/KeyProvider.h"

#include "core/MxThrow.h"

namespace cp = ostp::crypt;
namespace oc = ostp::cert;

KeyProvider::KeyProvider(CryptoProvider* wrapped)
    : CryptoProvider(wrapped ? wrapped->libraryContext() : nullptr), wrapped_(wrapped) {}

KeyProvider::~KeyProvider() {
  if (publicKey_) certlibDestroyKey(libraryContext(), publicKey_);
  if (!ownsProviderHandle_) handle_ = nullptr;  // the lender's
}

void* KeyProvider::getInterface(uint32_t id) {
  return id == MxIid::CryptoProvider ? static_cast<MxCryptoProvider*>(this) : nullptr;
}

MxPtr<MxCryptoAlgIterator> KeyProvider::createAlgorithmIterator(uint32_t filter) {
  if (!wrapped_) MX_THROW(MxStatus::NullObject);
  return wrapped_->createAlgorithmIterator(filter);
}

MxPtr<MxCryptoAlg> KeyProvider::getAlgorithm(uint32_t algId, uint32_t keyBits) {
  if (!wrapped_) MX_THROW(MxStatus::NullObject);
  return wrapped_->getAlgorithm(algId, keyBits);
}

MxPtr<CryptoKey> KeyProvider::providerKey() {
  if (!publicKey_) return {};
  auto* key = new (std::nothrow) CryptoKey(this);
  if (!key) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoKey> held(key);
  // False leaves the handle with this object, whose destructor destroys it.
  key->attachHandle(publicKey_, false);
  return held;
}

void KeyProvider::borrowProviderHandle(cp::Provider* handle) {
  // The first handle stays: a later loan changes neither the handle nor its ownership.
  if (handle_ || !handle) return;
  handle_ = handle;
  ownsProviderHandle_ = false;
}

void KeyProvider::importPublicKey(CertlibCert* certificate, uint32_t hashAlgorithm, cp::Provider* handle) {
  if (!certificate) MX_THROW(MxStatus::InvalidArgument);
  CertlibContext* ctx = libraryContext();
  const oc::Blob spki{certificate->info.publicKeyInfo.data(),
                      static_cast<uint32_t>(certificate->info.publicKeyInfo.size())};
  if (!handle) {
    if (handle_) {
      cp::Key* key = nullptr;
      if (!certlibImportPublicKeyInfo(ctx, handle_, oc::kEncoding, spki, &key))
        MX_THROW(MxCryptoStatus::ImportFailed);
      // The old key goes only after the new import has succeeded, so a failed import leaves it in
      // place.
      if (publicKey_) certlibDestroyKey(ctx, publicKey_);
      publicKey_ = key;
      exchangeKey_ = true;
    } else {
      uint32_t size = 0;
      // With a null buffer the call only asks for the size; a nonzero size means the certificate
      // has key container information to read.
      if (certlibGetProperty(ctx, certificate, oc::kPropKeyProvInfo, nullptr, &size) && size) {
        oc::KeyProvInfo info;
        if (!oc::getKeyProvInfo(certificate, &info)) MX_THROW(MxCryptoStatus::CallFailed);
        acquire(info.container.c_str(), info.provider.empty() ? nullptr : info.provider.c_str(), info.provType,
                info.flags);
        exchangeKey_ = info.keySpec == cp::kAtKeyExchange;
        signatureKey_ = info.keySpec == cp::kAtSignature;
        ownsProviderHandle_ = true;
      } else {
        // A key bound to the certificate as its key context (no container named): that one.
        cp::Provider* prov = nullptr;
        int callerRelease = 0;
        // Failure is not an error here: handle_ stays null and the hashing step below gets one
        // from providerHandle().
        if (certlibAcquirePrivateKey(ctx, &prov, &callerRelease, certificate, 0) && prov) {
          handle_ = prov;
          ownsProviderHandle_ = callerRelease != 0;
          exchangeKey_ = true;
        }
      }
    }
  }
  // The first hash is kept, so a later call with another algorithm does not change it. The first
  // library call asks for the length, the second fills the buffer.
  if (publicKeyHash_.size() == 0) {
    cp::Provider* prov = handle ? handle : providerHandle();
    uint32_t n = 0;
    if (!certlibHashPublicKeyInfo(ctx, prov, hashAlgorithm, oc::kEncoding, spki, nullptr, &n) || n == 0)
      MX_THROW(MxCryptoStatus::CallFailed);
    MxBuffer hash;
    hash.allocate(n);
    if (!certlibHashPublicKeyInfo(ctx, prov, hashAlgorithm, oc::kEncoding, spki, hash, &n))
      MX_THROW(MxCryptoStatus::CallFailed);
    publicKeyHash_.assign(hash.base(), n);
  }
}

MxPtr<CryptoKey> KeyProvider::getExchangeKey() {
  if (!handle_) MX_THROW(MxStatus::NotReady);
  cp::Key* key = nullptr;
  if (!certlibGetUserKey(libraryContext(), handle_, cp::kAtKeyExchange, &key)) MX_THROW(MxCryptoStatus::CallFailed);
  auto* made = new (std::nothrow) CryptoKey(this);
  if (!made) {
    // No key object exists yet to own the handle, so it is destroyed by hand; after attachHandle
    // with true the key object owns it.
    certlibDestroyKey(libraryContext(), key);
    MX_THROW(MxStatus::NoMemory);
  }
  MxPtr<CryptoKey> held(made);
  made->attachHandle(key, true);
  return held;
}
