#include "crypto/CryptoDecrypt.h"

#include "core/MxThrow.h"
#include "ostplatform/winfile.h"

namespace cp = ostp::crypt;

uint32_t CryptoDecrypt::transform(const void* source, uint32_t length, void* destination, uint32_t capacity,
                                  bool final) {
  checkCall(source, length, destination, capacity);
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  if (key_->isSoftware()) {
    EVP_CIPHER_CTX* ctx = key_->cipherContext();
    uint32_t total = softwareUpdate(in, length, out, capacity, 0, false);
    if (final) {
      started_ = false;
      key_->softwareHeld = 0;
      if (key_->getBlockSize() != 1) {
        int tail = 0;
        if (EVP_CipherFinal_ex(ctx, out + total, &tail) != 1) MX_THROW(MxCryptoStatus::BadData);
        total += static_cast<uint32_t>(tail);
      }
    }
    return total;
  }
  // A final call over nothing still goes to the provider: a block cipher's chain always ends
  // in a padding block, so no data at all is bad data, never an empty plaintext.
  if (length == 0 && !final) return 0;
  cp::Key* handle = key_->getHandle();
  uint32_t n = length;
  const bool ok = in == out ? cp::decrypt(handle, nullptr, final, 0, out, &n)
                            : cp::decryptTo(handle, final, in, length, out, &n);
  if (!ok) MX_THROW(ostp::lastError() == cp::kNteBadData ? MxCryptoStatus::BadData : MxCryptoStatus::CallFailed);
  return n;
}
