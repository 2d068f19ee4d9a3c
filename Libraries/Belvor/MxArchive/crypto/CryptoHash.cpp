/*
 * Computes digests through an OpenSSL context or a provider hash handle, chosen by whether the
 * algorithm carries a software implementation. start must run before data goes in or a value is
 * taken or set. On the software side a valueLength_ of 0 means the digest is still open; otherwise
 * value_ holds the finished value and further data is refused until start opens a new digest.
 */
#include "crypto/CryptoHash.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/MxThrow.h"
#include "crypto/CryptoAlgTable.h"

namespace cp = ostp::crypt;

CryptoHash::CryptoHash(CryptoProvider* provider, MxCryptoAlg* algorithm)
    : provider_(provider), algorithm_(algorithm) {}

// The value can be key material, since CryptoKey::deriveKeyBytes may copy it straight into a key,
// so it is wiped.
CryptoHash::~CryptoHash() {
  destroyHandle();
  EVP_MD_CTX_free(context_);
  OPENSSL_cleanse(value_, sizeof value_);
}

void* CryptoHash::getInterface(uint32_t id) {
  return id == MxIid::Hash || id == MxClsid::CryptoHash ? static_cast<MxHash*>(this) : nullptr;
}

uint16_t CryptoHash::getAlgorithm() {
  return algorithm_ ? static_cast<uint16_t>(algorithm_->getAlgId()) : 0;
}

// The cast holds for digest algorithms only, because CryptoKey reads the same pointer as a cipher;
// start therefore checks the id first.
const EVP_MD* CryptoHash::softwareDigest() const {
  return algorithm_ ? static_cast<const EVP_MD*>(algorithm_->getSoftwareImpl()) : nullptr;
}

void CryptoHash::destroyHandle() {
  if (handle_) cp::destroyHash(handle_);
  handle_ = nullptr;
}

// May run again: the software context is reused, while a provider handle is destroyed and made
// anew.
void CryptoHash::start() {
  if (!provider_ || !algorithm_ || !isHashAlgId(algorithm_->getAlgId())) MX_THROW(MxStatus::NotReady);
  if (const EVP_MD* md = softwareDigest()) {
    if (started_) {
      if (dirty_ && valueLength_ == 0) finishSoftware();
      EVP_MD_CTX_reset(context_);
    }
    if (!context_ && !(context_ = EVP_MD_CTX_new())) MX_THROW(MxCryptoStatus::NoKeyHandle);
    if (EVP_DigestInit_ex(context_, md, nullptr) != 1) MX_THROW(MxCryptoStatus::NoKeyHandle);
    started_ = true;
    valueLength_ = 0;
    dirty_ = false;
    return;
  }
  destroyHandle();
  CertlibContext* ctx = provider_->libraryContext();
  if (!certlibCreateHash(ctx, provider_->providerHandle(), algorithm_->getAlgId(), nullptr, 0, &handle_)) {
    handle_ = nullptr;
    MX_THROW(MxCryptoStatus::NoKeyHandle);
  }
  dirty_ = false;
}

// The context takes no more data after this, so the result is kept in value_ and can be read
// repeatedly. Its 64 bytes match OpenSSL's largest digest.
void CryptoHash::finishSoftware() {
  unsigned n = 0;
  if (EVP_DigestFinal_ex(context_, value_, &n) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  valueLength_ = n;
}

void CryptoHash::update(const void* data, uint32_t length) {
  if (length == 0) return;
  if (!data || !algorithm_) MX_THROW(MxStatus::NullObject);
  if (softwareDigest()) {
    if (!started_) MX_THROW(MxStatus::NotReady);
    // A value once taken (or set) is final, as on the provider: more data would be left out.
    if (valueLength_ != 0) MX_THROW(MxCryptoStatus::CallFailed);
    if (EVP_DigestUpdate(context_, data, length) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  } else {
    if (!handle_) MX_THROW(MxStatus::NotReady);
    if (!certlibHashData(provider_->libraryContext(), handle_, static_cast<const uint8_t*>(data), length, 0))
      MX_THROW(MxCryptoStatus::CallFailed);
  }
  dirty_ = true;
}

void CryptoHash::getValue(MxBuffer& out) {
  if (softwareDigest()) {
    if (!started_) MX_THROW(MxStatus::NotReady);
    if (valueLength_ == 0) finishSoftware();
    out.assign(value_, valueLength_);
    return;
  }
  if (!handle_) MX_THROW(MxStatus::NotReady);
  CertlibContext* ctx = provider_->libraryContext();
  // n goes in as the room in bytes: 4 for the size itself, then the digest's size for the value.
  uint32_t size = 0, n = 4;
  if (!certlibGetHashParam(ctx, handle_, cp::kHpHashSize, reinterpret_cast<uint8_t*>(&size), &n, 0))
    MX_THROW(MxCryptoStatus::CallFailed);
  out.allocate(size);
  n = size;
  if (!certlibGetHashParam(ctx, handle_, cp::kHpHashVal, out, &n, 0)) MX_THROW(MxCryptoStatus::CallFailed);
}

// Only a value of exactly the digest's size is taken, 32 bytes for SHA-256. The software side
// finishes the running digest to learn that size, then overwrites the result.
void CryptoHash::setValue(const void* data, uint32_t length) {
  if (!data) MX_THROW(MxStatus::InvalidArgument);
  if (softwareDigest()) {
    if (!started_) MX_THROW(MxStatus::NotReady);
    if (valueLength_ == 0) finishSoftware();
    if (length != valueLength_) MX_THROW(MxStatus::InvalidArgument);
    std::memcpy(value_, data, length);
  } else {
    if (!handle_) MX_THROW(MxStatus::NotReady);
    CertlibContext* ctx = provider_->libraryContext();
    uint32_t size = 0, n = 4;
    if (!certlibGetHashParam(ctx, handle_, cp::kHpHashSize, reinterpret_cast<uint8_t*>(&size), &n, 0))
      MX_THROW(MxCryptoStatus::CallFailed);
    if (length != size) MX_THROW(MxStatus::InvalidArgument);
    if (!certlibSetHashParam(ctx, handle_, cp::kHpHashVal, static_cast<const uint8_t*>(data), 0))
      MX_THROW(MxCryptoStatus::CallFailed);
  }
  dirty_ = true;
}

void CryptoHash::reset() {
  if (!dirty_) return;
  start();
  dirty_ = false;
}

// Software digests have no handle and throw here, so they cannot feed a provider call such as
// deriveKey.
cp::Hash* CryptoHash::getHandle() {
  if (!handle_) MX_THROW(MxStatus::NotReady);
  return handle_;
}
