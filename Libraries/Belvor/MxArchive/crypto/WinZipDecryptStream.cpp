#include "crypto/WinZipDecryptStream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "MxArchive/MxCrypto.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t kAuthLength = 10;
constexpr uint32_t kIterations = 1000;

uint32_t saltLengthFor(int mode) { return mode >= 1 && mode <= 3 ? 4u * (mode + 1) : 0; }

uint32_t readFully(MxStream* s, uint8_t* p, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t r = s->read(p + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

bool pbkdf2HmacSha1(const void* password, uint32_t length, const void* salt, uint32_t saltLength,
                    uint32_t iterations, uint8_t* out, uint32_t outLength) {
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(length),
                           static_cast<const unsigned char*>(salt), static_cast<int>(saltLength),
                           static_cast<int>(iterations), EVP_sha1(), static_cast<int>(outLength), out) == 1;
}

WinZipDecryptStream::WinZipDecryptStream(MxStream* source, uint32_t chunkSize) : FilteredStream(source) {
  chunk_.allocate(chunkSize ? chunkSize : 1024);
}

WinZipDecryptStream::~WinZipDecryptStream() { wipe(); }

void WinZipDecryptStream::wipe() {
  EVP_CIPHER_CTX_free(aes_);  // frees and clears the key schedule
  EVP_MAC_CTX_free(mac_);
  aes_ = nullptr;
  mac_ = nullptr;
  OPENSSL_cleanse(counter_, sizeof counter_);
  OPENSSL_cleanse(stream_, sizeof stream_);
}

MxPtr<MxStream> WinZipDecryptStream::create(MxStream* source, const void* password, uint32_t length,
                                            ZipCipherItem* item, MxBuffer& header, uint32_t chunkSize) {
  if (!source || !password || !length || !item) MX_THROW(MxStatus::InvalidArgument);
  int mode = 0;
  switch (item->getEncryption(nullptr, nullptr)) {
    case 0x660E: mode = 1; break;
    case 0x660F: mode = 2; break;
    case 0x6610: mode = 3; break;
    default: break;
  }
  const uint32_t salt = saltLengthFor(mode);
  if (item->getCompressedSize() < uint64_t(salt) + 2 + kAuthLength) MX_THROW(MxCryptoStatus::CorruptHeader);
  if (header.size() != salt + 2) {
    header.allocate(salt + 2);
    if (readFully(source, static_cast<uint8_t*>(header.base()), salt + 2) < salt + 2) {
      header.release();
      MX_THROW(MxCryptoStatus::CorruptHeader);
    }
  }
  auto* stream = new (std::nothrow) WinZipDecryptStream(source, chunkSize);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> held(stream);
  if (!stream->initialise(static_cast<const uint8_t*>(password), length, mode,
                          static_cast<const uint8_t*>(header.base())))
    return {};
  stream->end_ = item->getCompressedSize() - (salt + 2) - kAuthLength;
  if (stream->end_ == 0) stream->checkAuthentication();
  return held;
}

bool WinZipDecryptStream::initialise(const uint8_t* password, uint32_t length, int mode, const uint8_t* header) {
  if (length > 128 || mode < 1 || mode > 3) return false;
  const uint32_t keyLength = 8u * (mode + 1), salt = saltLengthFor(mode);
  uint8_t derived[2 * 32 + 2];
  const uint32_t n = 2 * keyLength + 2;
  if (!pbkdf2HmacSha1(password, length, header, salt, kIterations, derived, n)) MX_THROW(MxCryptoStatus::CallFailed);
  if (CRYPTO_memcmp(derived + 2 * keyLength, header + salt, 2) != 0) {
    OPENSSL_cleanse(derived, sizeof derived);
    return false;
  }
  const EVP_CIPHER* cipher = mode == 1 ? EVP_aes_128_ecb() : mode == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  aes_ = EVP_CIPHER_CTX_new();
  mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  EVP_MAC_free(hmac);
  const bool ok = aes_ && mac_ && EVP_EncryptInit_ex(aes_, cipher, nullptr, derived, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(aes_, 0) == 1 &&
                  EVP_MAC_init(mac_, derived + keyLength, keyLength, params) == 1;
  OPENSSL_cleanse(derived, sizeof derived);
  if (!ok) MX_THROW(MxCryptoStatus::CallFailed);
  return true;
}

void* WinZipDecryptStream::getInterface(uint32_t id) {
  if (id == MxClsid::WinZipDecryptStream) return this;
  return FilteredStream::getInterface(id);
}

void WinZipDecryptStream::nextCounter() {
  for (int k = 0; k < 8 && ++counter_[k] == 0; ++k) {
  }
}

void WinZipDecryptStream::decrypt(uint8_t* data, uint32_t n) {
  uint32_t i = 0;
  while (i < n && streamPos_ < 16) data[i++] ^= stream_[streamPos_++];
  // Whole blocks: the key stream of many counter values in one cipher call.
  uint8_t counters[4096], keys[4096];
  while (n - i >= 16) {
    const uint32_t blocks = std::min<uint32_t>((n - i) / 16, sizeof counters / 16);
    for (uint32_t b = 0; b < blocks; ++b) {
      nextCounter();
      std::memcpy(counters + 16 * b, counter_, 16);
    }
    int out = 0;
    if (EVP_EncryptUpdate(aes_, keys, &out, counters, static_cast<int>(16 * blocks)) != 1)
      MX_THROW(MxCryptoStatus::CallFailed);
    for (uint32_t k = 0; k < 16 * blocks; ++k) data[i + k] ^= keys[k];
    i += 16 * blocks;
  }
  OPENSSL_cleanse(keys, sizeof keys);
  if (i < n) {
    nextCounter();
    int out = 0;
    if (EVP_EncryptUpdate(aes_, stream_, &out, counter_, 16) != 1) MX_THROW(MxCryptoStatus::CallFailed);
    streamPos_ = 0;
    while (i < n) data[i++] ^= stream_[streamPos_++];
  }
}

uint32_t WinZipDecryptStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (!buffer || count == 0) MX_THROW(MxStatus::InvalidArgument);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count && position_ < end_) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>({chunk_.size(), count - done, end_ - position_}));
    auto* chunk = static_cast<uint8_t*>(chunk_.base());
    const uint32_t got = inner->read(chunk, take);
    if (got == 0) break;
    position_ += got;
    if (EVP_MAC_update(mac_, chunk, got) != 1) MX_THROW(MxCryptoStatus::CallFailed);
    decrypt(chunk, got);
    std::memcpy(out + done, chunk, got);
    done += got;
  }
  if (position_ == end_ && authStatus_ != 0) checkAuthentication();
  return done;
}

void WinZipDecryptStream::checkAuthentication() {
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macLength = 0;
  if (!mac_) MX_THROW(MxCryptoStatus::AuthFailed);  // checked (and failed) before
  if (EVP_MAC_final(mac_, mac, &macLength, sizeof mac) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  wipe();
  uint8_t stored[kAuthLength];
  const bool whole = readFully(innerOrThrow(), stored, kAuthLength) == kAuthLength;
  const bool equal = whole && CRYPTO_memcmp(mac, stored, kAuthLength) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!equal) MX_THROW(MxCryptoStatus::AuthFailed);
  authStatus_ = 0;
}

uint64_t WinZipDecryptStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  innerOrThrow();
  if (offset == 0 && origin == MxSeek::Current && (disk == 0 || disk == MxSeek::CurrentDisk)) return position_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t WinZipDecryptStream::getStat(MxStat* stat) { return innerOrThrow()->getStat(stat) & ~0x17Cu; }
