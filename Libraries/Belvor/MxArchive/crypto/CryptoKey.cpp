/*
 * Keeps a cipher key in one of two forms: raw bytes with an OpenSSL context, or a provider key
 * handle. create fills either form, while import and attachHandle only set a handle. A software IV
 * waits in iv_ until a transform starts a chain, whereas a provider key gets it as a parameter at
 * once. ownsHandle_ decides whether releasing the handle also destroys it.
 */
#include "crypto/CryptoKey.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/MxThrow.h"
#include "crypto/CryptoHash.h"

namespace cp = ostp::crypt;

namespace {

// Two ids for one cipher: create clears bit 0x100, so the provider sees 0x6602 for both. They
// differ in effective key length, see setEffectiveKeyLength.
bool isRc2(uint32_t algId) { return algId == 0x6602 || algId == 0x6702; }
bool isDesFamily(uint32_t algId) { return algId == 0x6601 || algId == 0x6603 || algId == 0x6609; }

}  // namespace

CryptoKey::CryptoKey(CryptoProvider* provider) : provider_(provider) {}

CryptoKey::~CryptoKey() {
  releaseHandle();
  EVP_CIPHER_CTX_free(context_);
  if (keyBytes_.size()) keyBytes_.zeroMemory();
}

void* CryptoKey::getInterface(uint32_t id) {
  return id == MxClsid::CryptoKey ? static_cast<MxObject*>(this) : nullptr;
}

bool CryptoKey::isSoftware() const { return algorithm_ && algorithm_->getSoftwareImpl() != nullptr; }

const EVP_CIPHER* CryptoKey::softwareCipher() const {
  return algorithm_ ? static_cast<const EVP_CIPHER*>(algorithm_->getSoftwareImpl()) : nullptr;
}

// Derives the key from hash, or makes a random one when hash is null. A provider key that already
// has a handle is refused, so the handle is not lost.
void CryptoKey::create(uint32_t algId, CryptoHash* hash, uint32_t keyBits) {
  if (!provider_) MX_THROW(MxStatus::NotReady);
  algorithm_ = provider_->getAlgorithm(algId, keyBits);
  const uint32_t bits = algorithm_->getKeyBits();
  if (isSoftware()) {
    if (!context_ && !(context_ = EVP_CIPHER_CTX_new())) MX_THROW(MxStatus::NoMemory);
    // Without key and direction (-1) this only fixes the cipher, so the key length can still
    // change; softwareUpdate supplies the key later.
    if (EVP_CipherInit_ex(context_, softwareCipher(), nullptr, nullptr, nullptr, -1) != 1)
      MX_THROW(MxCryptoStatus::KeyFailed);
    // DES key lengths are fixed and include parity bits: 56 bits would give 7 bytes here where the
    // cipher takes 8.
    if (!isDesFamily(algId) && EVP_CIPHER_CTX_set_key_length(context_, static_cast<int>(bits / 8)) != 1)
      MX_THROW(MxCryptoStatus::KeyFailed);
    if (algId == 0x6602) EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_SET_RC2_KEY_BITS, 40, nullptr);
    const uint32_t n = static_cast<uint32_t>(EVP_CIPHER_CTX_get_key_length(context_));
    if (hash) {
      deriveKeyBytes(hash, n, algId == 0x660E);
    } else {
      keyBytes_.allocate(n);
      provider_->generateRandom(keyBytes_.base(), n);
    }
    ownsHandle_ = false;
    return;
  }
  if (handle_) MX_THROW(MxStatus::NotReady);
  uint32_t flags = cp::kKeyExportable | cp::kKeyNoSalt;
  // The upper 16 bits of the flags carry the key length: 128 bits become 0x00800000.
  if (isRc2(algId) || algId == 0x6801) flags |= bits << 16;
  cp::Provider* prov = provider_->providerHandle();
  cp::Key* key = nullptr;
  const bool ok = hash ? cp::deriveKey(prov, algId & ~0x100u, hash->getHandle(), flags, &key)
                       : cp::genKey(prov, algId & ~0x100u, flags, &key);
  if (!ok) MX_THROW(MxCryptoStatus::KeyFailed);
  handle_ = key;
  ownsHandle_ = true;
  setEffectiveKeyLength(algorithm_->getAlgId(), bits);
}

// A 128-bit key gets 128 effective bits under 0x6702 but 40 under 0x6602. It works on handle_, so
// callers store the handle first; on failure the key is destroyed rather than left at another
// strength.
void CryptoKey::setEffectiveKeyLength(uint32_t algId, uint32_t keyBits) {
  if (!isRc2(algId)) return;
  const uint32_t effective = algId == 0x6702 ? keyBits : 40;
  if (!cp::setKeyParam(handle_, cp::kKpEffectiveKeyLen, reinterpret_cast<const uint8_t*>(&effective), 0)) {
    cp::destroyKey(handle_);
    handle_ = nullptr;
    MX_THROW(MxCryptoStatus::KeyFailed);
  }
}

// A digest value of at least n bytes is cut to size and used directly, unless force is set.
// Otherwise the value is XORed into two 64-byte pads, each pad is hashed, and the two results are
// joined. Reading the value finishes a software hash, so the caller can add no more data to it.
void CryptoKey::deriveKeyBytes(CryptoHash* hash, uint32_t n, bool force) {
  MxBuffer v;
  hash->getValue(v);
  keyBytes_.allocate(n);
  uint8_t* out = keyBytes_;
  if (!force && v.size() >= n) {
    std::memcpy(out, v.base(), n);
    v.zeroMemory();
    return;
  }
  uint8_t pad[64] = {}, inner[64], outer[64];
  std::memcpy(pad, v.base(), std::min<uint32_t>(v.size(), 64));
  v.zeroMemory();
  for (int i = 0; i < 64; ++i) {
    inner[i] = pad[i] ^ 0x36;
    outer[i] = pad[i] ^ 0x5C;
  }
  MxPtr<CryptoHash> h1 = provider_->createHash(hash->getAlgorithm());
  MxPtr<CryptoHash> h2 = provider_->createHash(hash->getAlgorithm());
  h1->update(inner, 64);
  h2->update(outer, 64);
  // The fixed XOR is easily undone, so the pads are as secret as the digest value.
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  MxBuffer b1, b2;
  h1->getValue(b1);
  h2->getValue(b2);
  // For a 32-byte key from SHA-1, b1 gives 20 bytes and b2 the remaining 12.
  for (uint32_t done = 0; done < n;) {
    for (const MxBuffer* b : {&b1, &b2}) {
      const uint32_t take = std::min(n - done, b->size());
      std::memcpy(out + done, b->base(), take);
      done += take;
    }
  }
  b1.zeroMemory();
  b2.zeroMemory();
}

// Only a key without a handle can import. The exchange key must hold a provider handle, and of the
// caller's flags only bit 0x40 is passed on.
void CryptoKey::import(const uint8_t* blob, uint32_t length, CryptoKey* exchangeKey, MxCryptoAlg* hint,
                       uint32_t flags) {
  if (!blob || length == 0) MX_THROW(MxStatus::InvalidArgument);
  if (!provider_ || handle_) MX_THROW(MxStatus::NotReady);
  cp::Key* wrap = nullptr;
  if (exchangeKey && !(wrap = exchangeKey->handle_)) MX_THROW(MxCryptoStatus::NoKeyHandle);
  cp::Key* key = nullptr;
  if (!cp::importKey(provider_->providerHandle(), blob, length, wrap,
                     (flags & 0x40) | cp::kKeyNoSalt | cp::kKeyExportable, &key))
    MX_THROW(MxCryptoStatus::ImportFailed);
  uint32_t algId = 0, bits = 0, n = 4;
  if (!cp::getKeyParam(key, cp::kKpAlgId, reinterpret_cast<uint8_t*>(&algId), &n, 0) ||
      !cp::getKeyParam(key, cp::kKpKeyLen, reinterpret_cast<uint8_t*>(&bits), &n, 0)) {
    cp::destroyKey(key);
    MX_THROW(MxCryptoStatus::CallFailed);
  }
  try {
    // The provider reports 0x6602 for both variants, so a 0x6702 hint is the way to get the full
    // effective length.
    if (hint && (hint->getAlgId() == algId || (hint->getAlgId() == 0x6702 && algId == 0x6602)))
      algorithm_ = hint;
    else
      algorithm_ = provider_->getAlgorithm(algId, bits);
  } catch (...) {
    // The key is not in handle_ yet, so the destructor would not destroy it.
    cp::destroyKey(key);
    throw;
  }
  handle_ = key;
  ownsHandle_ = true;
  setEffectiveKeyLength(algorithm_->getAlgId(), algorithm_->getKeyBits());
}

// The first call, with no buffer, only asks for the size.
void CryptoKey::exportKey(MxBuffer& out, CryptoKey* exchangeKey, uint32_t flags, uint32_t blobType) {
  if (!handle_) MX_THROW(MxStatus::NotReady);
  cp::Key* wrap = nullptr;
  if (exchangeKey && !(wrap = exchangeKey->handle_)) MX_THROW(MxCryptoStatus::NoKeyHandle);
  uint32_t n = 0;
  if (!cp::exportKey(handle_, wrap, blobType, flags & 0x40, nullptr, &n)) MX_THROW(MxCryptoStatus::ExportFailed);
  out.allocate(n);
  if (!cp::exportKey(handle_, wrap, blobType, flags & 0x40, out, &n)) MX_THROW(MxCryptoStatus::ExportFailed);
}

// Input longer than the IV is cut off. Ciphers without an IV ignore the call.
void CryptoKey::setIv(const void* data, uint32_t length) {
  if (!data && length) MX_THROW(MxStatus::InvalidArgument);
  if (!algorithm_) MX_THROW(MxStatus::NotReady);
  if (isSoftware()) {
    const uint32_t m = static_cast<uint32_t>(EVP_CIPHER_get_iv_length(softwareCipher()));
    if (m == 0) return;
    iv_.allocate(m, true);
    if (length) std::memcpy(iv_.base(), data, std::min(length, m));
    return;
  }
  if (!handle_) MX_THROW(MxStatus::NotReady);
  const uint32_t b = getBlockSize();
  if (b <= 1) return;
  // The provider reads a whole block, so a short IV is filled up with zeros: 5 bytes for an 8-byte
  // block leave 3 zeros.
  uint8_t iv[32] = {};
  if (length) std::memcpy(iv, data, std::min<uint32_t>(length, std::min<uint32_t>(b, sizeof iv)));
  if (!cp::setKeyParam(handle_, cp::kKpIv, iv, 0)) MX_THROW(MxCryptoStatus::CallFailed);
}

void CryptoKey::getIv(MxBuffer& out) {
  if (isSoftware()) {
    out = iv_;
    return;
  }
  if (!handle_) MX_THROW(MxStatus::NotReady);
  uint32_t n = 0;
  if (!cp::getKeyParam(handle_, cp::kKpIv, nullptr, &n, 0)) MX_THROW(MxCryptoStatus::CallFailed);
  if (n == 0) {
    out.release();
    return;
  }
  out.allocate(n);
  if (!cp::getKeyParam(handle_, cp::kKpIv, out, &n, 0)) MX_THROW(MxCryptoStatus::CallFailed);
}

uint32_t CryptoKey::getBlockSize() {
  if (isSoftware()) return static_cast<uint32_t>(EVP_CIPHER_get_block_size(softwareCipher()));
  if (!handle_) MX_THROW(MxCryptoStatus::NoKeyHandle);
  uint32_t bits = 0, n = 4;
  if (!cp::getKeyParam(handle_, cp::kKpBlockLen, reinterpret_cast<uint8_t*>(&bits), &n, 0))
    MX_THROW(MxCryptoStatus::CallFailed);
  // The provider answers in bits: 128 gives 16 bytes. Zero, for a stream cipher, becomes 1, the
  // value callers test for and can divide by.
  return bits ? bits / 8 : 1;
}

void CryptoKey::setSalt(const void* data, uint32_t length) {
  if (!data && length) MX_THROW(MxStatus::InvalidArgument);
  if (isSoftware()) return;
  if (!handle_) MX_THROW(MxStatus::NotReady);
  if (!algorithm_) MX_THROW(MxStatus::NullObject);
  const uint32_t algId = algorithm_->getAlgId();
  // Other ciphers, and keys of 128 bits or more, silently keep no salt.
  if (!(isRc2(algId) || algId == 0x6801) || algorithm_->getKeyBits() >= 128) return;
  uint32_t n = 0;
  if (!cp::getKeyParam(handle_, cp::kKpSalt, nullptr, &n, 0)) MX_THROW(MxCryptoStatus::CallFailed);
  if (n == 0) return;
  uint8_t salt[16] = {};
  if (length) std::memcpy(salt, data, std::min<uint32_t>(length, std::min<uint32_t>(n, sizeof salt)));
  if (!cp::setKeyParam(handle_, cp::kKpSalt, salt, 0)) MX_THROW(MxCryptoStatus::CallFailed);
}

// Changes the effective length of the same handle: a 128-bit key going from 0x6602 to 0x6702 rises
// from 40 to 128. At 40 bits or fewer the switch is refused. The previous algorithm is returned,
// so passing it back undoes the switch.
MxPtr<MxCryptoAlg> CryptoKey::switchRc2Variant(MxCryptoAlg* other) {
  if (!other) MX_THROW(MxStatus::InvalidArgument);
  if (!algorithm_ || !provider_) MX_THROW(MxStatus::NotReady);
  const uint32_t mine = algorithm_->getAlgId(), theirs = other->getAlgId();
  const bool pair = (mine == 0x6602 && theirs == 0x6702) || (mine == 0x6702 && theirs == 0x6602);
  if (!pair || algorithm_->getKeyBits() != other->getKeyBits() || other->getKeyBits() <= 40)
    MX_THROW(MxStatus::InvalidArgument);
  const uint32_t effective = theirs == 0x6702 ? other->getKeyBits() : 40;
  if (!handle_ ||
      !cp::setKeyParam(handle_, cp::kKpEffectiveKeyLen, reinterpret_cast<const uint8_t*>(&effective), 0))
    MX_THROW(MxCryptoStatus::KeyFailed);
  // Reached only once the provider has accepted the new length, so a failure leaves algorithm_
  // matching the key.
  MxPtr<MxCryptoAlg> previous = algorithm_;
  algorithm_ = other;
  return previous;
}

// Pass owns as false when someone else destroys the handle. The old handle is released first, so
// the new one must not be the same owned handle.
void CryptoKey::attachHandle(cp::Key* handle, bool owns) {
  if (!handle) MX_THROW(MxStatus::InvalidArgument);
  releaseHandle();
  handle_ = handle;
  ownsHandle_ = owns;
}

void CryptoKey::releaseHandle() {
  if (handle_ && ownsHandle_) cp::destroyKey(handle_);
  handle_ = nullptr;
  ownsHandle_ = false;
}

cp::Key* CryptoKey::getHandle() {
  if (!handle_) MX_THROW(MxCryptoStatus::NoKeyHandle);
  return handle_;
}
