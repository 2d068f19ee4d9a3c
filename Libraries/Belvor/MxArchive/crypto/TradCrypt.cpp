/*
 * Encrypts and decrypts bytes with a stream cipher whose whole state is the three key words the
 * caller holds. tradInitKeys mixes the password into fixed start values; then each byte is XORed
 * with tradKeyStreamByte, and its plaintext is fed to tradUpdateKeys. Both directions stay in step
 * only if they pass the same bytes in the same order.
 */
#include "crypto/TradCrypt.h"

#include <openssl/rand.h>

#include <array>

#include "MxArchive/MxCrypto.h"
#include "core/MxThrow.h"

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Entry 128 shows the loop: seven shifts bring the bit down to 1, and the eighth step yields
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32UpdateByte(uint8_t byte, uint32_t reg) { return kCrcTable[(reg ^ byte) & 0xFF] ^ (reg >> 8); }

uint32_t crc32Update(const void* buffer, uint32_t length, uint32_t reg) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) reg = kCrcTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

void tradUpdateKeys(TradCryptKeys& keys, uint8_t byte) {
  // The order matters: key1 takes the low byte of the new key0, and key2 the top byte of the new
  // key1.
  keys.key0 = crc32UpdateByte(byte, keys.key0);
  keys.key1 = (keys.key1 + (keys.key0 & 0xFF)) * 134775813u + 1;
  keys.key2 = crc32UpdateByte(static_cast<uint8_t>(keys.key1 >> 24), keys.key2);
}

void tradInitKeys(const void* password, uint32_t length, TradCryptKeys& keys) {
  keys = {0x12345678u, 0x23456789u, 0x34567890u};
  const auto* p = static_cast<const uint8_t*>(password);
  for (uint32_t i = 0; i < length; ++i) tradUpdateKeys(keys, p[i]);
}

uint8_t tradKeyStreamByte(const TradCryptKeys& keys) {
  // t is at most 0xFFFF, so the product fits 32 bits; setting bit 1 rules out 0 and 1, whose
  // product would be zero.
  const uint32_t t = (keys.key2 & 0xFFFF) | 2;
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

void tradEncryptBuffer(const void* input, void* output, uint32_t length, TradCryptKeys& keys) {
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  for (uint32_t i = 0; i < length; ++i) {
    // Saved first, because the next line overwrites it when both buffers are the same.
    const uint8_t plain = in[i];
    out[i] = plain ^ tradKeyStreamByte(keys);
    tradUpdateKeys(keys, plain);
  }
}

void tradDecryptBuffer(const void* input, void* output, uint32_t length, TradCryptKeys& keys) {
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t plain = in[i] ^ tradKeyStreamByte(keys);
    out[i] = plain;
    tradUpdateKeys(keys, plain);
  }
}

void tradHeaderBytes(uint8_t out[12]) {
  // Random bytes: anything derived from the item's header fields would be known plaintext.
  if (RAND_bytes(out, 12) != 1) MX_THROW(MxCryptoStatus::CallFailed);
}
