/*
 * Encrypts one piece of a chain, through the key's cipher context for software keys and through
 * the provider otherwise, and answers the bytes written.
 */
#include "crypto/CryptoEncrypt.h"

#include "core/MxThrow.h"
#include "ostplatform/winfile.h"

namespace cp = ostp::crypt;

uint32_t CryptoEncrypt::transform(const void* source, uint32_t length, void* destination, uint32_t capacity,
                                  bool final) {
  checkCall(source, length, destination, capacity);
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  if (key_->isSoftware()) {
    EVP_CIPHER_CTX* ctx = key_->cipherContext();
    uint32_t total = softwareUpdate(in, length, out, capacity, 1, final);
    // A final 16 bytes at block size 16 give 16 from the update and 16 of padding here; passing
    // final as padBlock made sure of the room.
    if (final && key_->getBlockSize() != 1) {
      int tail = 0;
      if (EVP_CipherFinal_ex(ctx, out + total, &tail) != 1) MX_THROW(MxCryptoStatus::CallFailed);
      total += static_cast<uint32_t>(tail);
    }
    // The next call then starts a new chain from the key's IV.
    if (final) {
      started_ = false;
      key_->softwareHeld = 0;
    }
    return total;
  }
  cp::Key* handle = key_->getHandle();
  uint32_t n = length;
  const bool ok = in == out ? cp::encrypt(handle, nullptr, final, 0, out, &n, capacity)
                            : cp::encryptTo(handle, final, in, length, out, &n, capacity);
  if (!ok) MX_THROW(MxCryptoStatus::CallFailed);
  return n;
}
