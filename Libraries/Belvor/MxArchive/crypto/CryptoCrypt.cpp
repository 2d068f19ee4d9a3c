/*
 * Holds what the encrypting and decrypting transforms share: argument checks, the software update
 * step and the factory for both. The first softwareUpdate of a chain loads key and IV into the
 * key's own cipher context, and later calls continue it until transform clears started_ on a final
 * call. Context and held count live in the key, so chains over one software key must run one after
 * another.
 */
#include "crypto/CryptoCrypt.h"

#include <new>

#include "core/MxThrow.h"
#include "crypto/CryptoDecrypt.h"
#include "crypto/CryptoEncrypt.h"

CryptoCrypt::CryptoCrypt(CryptoKey* key) : key_(key) {}

void* CryptoCrypt::getInterface(uint32_t id) {
  return id == MxIid::DataTransform ? static_cast<MxDataTransform*>(this) : nullptr;
}

uint32_t CryptoCrypt::getInputBlockSize() {
  if (!key_) MX_THROW(MxStatus::NotReady);
  return key_->getBlockSize();
}

uint32_t CryptoCrypt::getOutputBlockSize() {
  if (!key_) MX_THROW(MxStatus::NotReady);
  return key_->getBlockSize();
}

void CryptoCrypt::checkCall(const void* source, uint32_t length, const void* destination, uint32_t capacity) {
  if (!key_) MX_THROW(MxStatus::NotReady);
  if (!source || !destination) MX_THROW(MxStatus::NullObject);
  if (capacity < length) MX_THROW(MxStatus::InvalidArgument);
}

// With block size 16, 5 bytes held and 30 more, 35 rounds down to 32, or 48 with the padding
// block. The 64-bit sum cannot wrap.
void CryptoCrypt::checkSoftwareRoom(uint32_t length, uint32_t capacity, bool padBlock) {
  const uint64_t b = key_->getBlockSize();
  const uint64_t held = started_ ? key_->softwareHeld : 0;
  uint64_t room = b > 1 ? (held + length) / b * b : held + length;
  if (padBlock && b > 1) room += b;
  if (room > capacity) MX_THROW(MxStatus::InvalidArgument);
}

uint32_t CryptoCrypt::softwareUpdate(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity,
                                     int direction, bool padBlock) {
  // Held bytes shift the output against the input, so writing in place could overwrite input not
  // yet read.
  if (in == out) MX_THROW(MxStatus::InvalidArgument);
  checkSoftwareRoom(length, capacity, padBlock);
  EVP_CIPHER_CTX* ctx = key_->cipherContext();
  if (!started_) {
    MxBuffer iv;
    key_->getIv(iv);
    // The null cipher keeps the type and key length that CryptoKey::create set on the context.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, static_cast<const uint8_t*>(key_->keyBytes().base()),
                          iv.size() ? static_cast<const uint8_t*>(iv.base()) : nullptr, direction) != 1)
      MX_THROW(MxCryptoStatus::CallFailed);
    key_->softwareHeld = 0;
    started_ = true;
  }
  int produced = 0;
  if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(length)) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  key_->softwareHeld = key_->softwareHeld + length - static_cast<uint32_t>(produced);
  return static_cast<uint32_t>(produced);
}

MxPtr<MxDataTransform> createTransform(bool encrypt, CryptoKey* key, const void* iv, uint32_t ivLength,
                                       const void* salt, uint32_t saltLength) {
  if (!key) MX_THROW(MxStatus::NullObject);
  MxPtr<MxDataTransform> t;
  if (encrypt) {
    auto* e = new (std::nothrow) CryptoEncrypt(key);
    if (!e) MX_THROW(MxStatus::NoMemory);
    t = e;
  } else {
    MxPtr<MxCryptoAlg> alg = key->getAlgorithm();
    if (!alg) MX_THROW(MxStatus::NullObject);
    const uint32_t kind = alg->getSoftwareImpl() ? (key->getBlockSize() == 1 ? 1 : 5) : 3;
    auto* d = new (std::nothrow) CryptoDecrypt(key, kind);
    if (!d) MX_THROW(MxStatus::NoMemory);
    t = d;
  }
  // Set on the key, not the transform: a null leaves the key's earlier value in force.
  if (iv) key->setIv(iv, ivLength);
  if (salt) key->setSalt(salt, saltLength);
  return t;
}
