/*
 * Turns the stored bytes of an AES-encrypted ZIP item into plaintext while computing an HMAC over
 * the ciphertext, to be compared with the ten bytes stored after the data. create obtains the salt
 * and verification value, initialise derives the keys, and read then takes one of two paths. With
 * a known size it stops at end_ and checks the code there. Otherwise readOpenEnded holds back the
 * newest ten bytes, seek lets a decoder return its surplus, and finishData has to be called to
 * settle where the code lies and compare it.
 */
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
constexpr size_t kStepBack = 65536;  // the most a decoder gives back, as the scan below keeps
constexpr uint32_t kIterations = 1000;

// Modes 1 to 3 give 8, 12 or 16 salt bytes, half the AES key length; another mode gives 0 and is
// refused by initialise.
uint32_t saltLengthFor(int mode) { return mode >= 1 && mode <= 3 ? 4u * (mode + 1) : 0; }

// A read may deliver less than asked, so this repeats until n bytes are in or a read returns 0; a
// result below n means the source ended.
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
  // Nulled so that a second wipe, from the destructor, frees nothing twice, and so that the checks
  // can tell from mac_ that the code was already computed.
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
  const bool openEnded = item->getCompressedSize() == 0 && (item->getGeneralFlags() & 0x8);
  // With mode 3 the smallest item is 16 + 2 + 10 = 28 bytes; the test also keeps the subtraction
  // for end_ below from wrapping.
  if (!openEnded && item->getCompressedSize() < uint64_t(salt) + 2 + kAuthLength)
    MX_THROW(MxCryptoStatus::CorruptHeader);
  // A header kept from an earlier attempt is used as it is; reading again would take encrypted
  // data for the salt.
  if (header.size() != salt + 2) {
    header.allocate(salt + 2);
    if (readFully(source, static_cast<uint8_t*>(header.base()), salt + 2) < salt + 2) {
      // A partly filled header must not keep its full size, or the next attempt would skip the
      // reading.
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
  if (openEnded) {
    stream->openEnded_ = true;
    stream->end_ = ~0ull;
    return held;
  }
  // For 128 stored bytes in mode 3 this leaves 128 - 18 - 10 = 100 bytes of data.
  stream->end_ = item->getCompressedSize() - (salt + 2) - kAuthLength;
  // An item without data has its code checked at once, even if nobody calls read.
  if (stream->end_ == 0) stream->checkAuthentication();
  return held;
}

bool WinZipDecryptStream::initialise(const uint8_t* password, uint32_t length, int mode, const uint8_t* header) {
  if (length > 128 || mode < 1 || mode > 3) return false;
  const uint32_t keyLength = 8u * (mode + 1), salt = saltLengthFor(mode);
  // Holds the AES key, the HMAC key and two verification bytes, in that order: mode 3 fills all 66
  // bytes, mode 1 uses 16 + 16 + 2 = 34.
  uint8_t derived[2 * 32 + 2];
  const uint32_t n = 2 * keyLength + 2;
  if (!pbkdf2HmacSha1(password, length, header, salt, kIterations, derived, n)) MX_THROW(MxCryptoStatus::CallFailed);
  // Two bytes only filter wrong passwords: about one in 65536 passes here and is left for the
  // authentication code to find.
  if (CRYPTO_memcmp(derived + 2 * keyLength, header + salt, 2) != 0) {
    OPENSSL_cleanse(derived, sizeof derived);
    return false;
  }
  // ECB serves as the bare block function for the counter blocks. OpenSSL's own CTR mode counts
  // from the last byte, while nextCounter counts from the first, so it would give another key
  // stream.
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

// Adds one to a little-endian number, carrying only when a byte wraps to 0: FF 00 becomes 00 01.
// It runs before each block is encrypted, so the first block uses the value 1.
void WinZipDecryptStream::nextCounter() {
  for (int k = 0; k < 8 && ++counter_[k] == 0; ++k) {
  }
}

// XORs the key stream over data in place. The data may be split between calls at any point,
// because unused key bytes stay in stream_ from streamPos_ on: of 20 bytes at the start, 16 go
// through the block loop and 4 use a new block, whose other 12 bytes serve the next call.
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
  if (openEnded_) return readOpenEnded(out, count);
  uint32_t done = 0;
  while (done < count && position_ < end_) {
    // Limited by end_ so that the code stays unread in the source for checkAuthentication.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>({chunk_.size(), count - done, end_ - position_}));
    auto* chunk = static_cast<uint8_t*>(chunk_.base());
    const uint32_t got = inner->read(chunk, take);
    // The item's size says more data follow: a source that ends first cut the item short,
    // which no reader may take for its end.
    if (got == 0) MX_THROW(MxStatus::DataEndsEarly);
    position_ += got;
    // The code covers the ciphertext, so this must come before decrypt, which overwrites the
    // chunk.
    if (EVP_MAC_update(mac_, chunk, got) != 1) MX_THROW(MxCryptoStatus::CallFailed);
    decrypt(chunk, got);
    std::memcpy(out + done, chunk, got);
    done += got;
  }
  // The status test keeps reads after a successful check from looking for the code again; after a
  // mismatch they throw again.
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
  // HMAC-SHA1 gives 20 bytes, of which the item stores the first ten.
  const bool equal = whole && CRYPTO_memcmp(mac, stored, kAuthLength) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!equal) MX_THROW(MxCryptoStatus::AuthFailed);
  authStatus_ = 0;
}

// Hands out all but the newest ten bytes and carries those over in held_. Asked for 1000 bytes
// with a 1024-byte chunk and a source that delivers in full, the first round reads 1000 and gives
// 990; the second puts the 10 held bytes before 10 new ones and gives the last 10.
uint32_t WinZipDecryptStream::readOpenEnded(uint8_t* out, uint32_t count) {
  MxStream* inner = innerOrThrow();
  uint32_t done = 0;
  auto* chunk = static_cast<uint8_t*>(chunk_.base());
  while (done < count && !finished_ && !steppedBack_ && !sourceEnded_) {
    // The held bytes come first, then at most as many new ones as are handed out.
    const uint32_t held = static_cast<uint32_t>(held_.size());
    const uint32_t want = std::min(static_cast<uint32_t>(chunk_.size()) - held, count - done);
    if (held) std::memcpy(chunk, held_.data(), held);
    const uint32_t got = inner->read(chunk + held, want);
    if (got == 0) {
      sourceEnded_ = true;
      break;
    }
    const uint32_t total = held + got;
    const uint32_t give = total > kAuthLength ? total - kAuthLength : 0;
    held_.assign(chunk + give, chunk + total);
    if (give == 0) continue;
    // The ciphertext is saved before decrypt changes it, and kept out of the HMAC for now, because
    // bytes once fed to an HMAC cannot be taken out by a later step back.
    unauthenticated_.insert(unauthenticated_.end(), chunk, chunk + give);
    // Bytes further back than a decoder steps back go into the code now.
    if (unauthenticated_.size() > 2 * kStepBack) authenticate(unauthenticated_.size() - kStepBack);
    decrypt(chunk, give);
    std::memcpy(out + done, chunk, give);
    done += give;
    position_ += give;
  }
  return done;
}

void WinZipDecryptStream::authenticate(size_t count) {
  if (!mac_) MX_THROW(MxCryptoStatus::AuthFailed);
  if (count && EVP_MAC_update(mac_, unauthenticated_.data(), count) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  unauthenticated_.erase(unauthenticated_.begin(), unauthenticated_.begin() + static_cast<std::ptrdiff_t>(count));
}

void WinZipDecryptStream::compareCode(const uint8_t* stored, uint32_t length) {
  // Set before anything can throw, so whatever the result, readOpenEnded hands out nothing more
  // and seek refuses to step back; authStatus_ tells whether the code matched.
  finished_ = true;
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macLength = 0;
  if (!mac_) MX_THROW(MxCryptoStatus::AuthFailed);
  if (EVP_MAC_final(mac_, mac, &macLength, sizeof mac) != 1) MX_THROW(MxCryptoStatus::CallFailed);
  wipe();
  // Fewer than ten bytes mean that the source ended inside the code, which counts as a mismatch.
  const bool equal = length == kAuthLength && CRYPTO_memcmp(mac, stored, kAuthLength) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!equal) MX_THROW(MxCryptoStatus::AuthFailed);
  authStatus_ = 0;
}

void WinZipDecryptStream::finishData() {
  if (!openEnded_) {
    uint8_t rest[512];
    while (read(rest, sizeof rest) != 0) {
    }
    return;
  }
  if (finished_) return;
  // The end of the data is settled now, so what is still kept belongs to them and must enter the
  // HMAC before compareCode finalises it.
  authenticate(unauthenticated_.size());
  if (sourceEnded_ && !steppedBack_) {
    // The data ended where the source did (stored data end at their descriptor): the bytes
    // held back are the code.
    compareCode(held_.data(), static_cast<uint32_t>(held_.size()));
    return;
  }
  MxStream* inner = innerOrThrow();
  // The held bytes begin right behind the last byte handed out, so this puts the source at the
  // code. After a step back held_ is empty and the source already stands there.
  if (!held_.empty()) inner->seek(-static_cast<int64_t>(held_.size()), MxSeek::Current, MxSeek::CurrentDisk);
  held_.clear();
  steppedBack_ = true;
  uint8_t stored[kAuthLength];
  compareCode(stored, readFully(inner, stored, kAuthLength));
}

uint64_t WinZipDecryptStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* inner = innerOrThrow();
  const bool here = disk == 0 || disk == MxSeek::CurrentDisk;
  if (offset == 0 && origin == MxSeek::Current && here) return position_;
  if (openEnded_ && !finished_ && origin == MxSeek::Current && here && offset < 0 &&
      static_cast<uint64_t>(-offset) <= unauthenticated_.size()) {
    // The bytes held back lie beyond those given back.
    const size_t back = static_cast<size_t>(-offset);
    // With 5 bytes given back and 10 held, the source moves back 15 bytes, to just behind the last
    // one the decoder used.
    inner->seek(-static_cast<int64_t>(back + held_.size()), MxSeek::Current, MxSeek::CurrentDisk);
    held_.clear();
    unauthenticated_.erase(unauthenticated_.end() - static_cast<std::ptrdiff_t>(back), unauthenticated_.end());
    position_ -= back;
    // The counter and key stream are not rewound, so further bytes would decrypt wrongly; this
    // flag stops readOpenEnded.
    steppedBack_ = true;
    return position_;
  }
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t WinZipDecryptStream::getStat(MxStat* stat) {
  // Stepping back is passed on to the stream below for an open-ended item; no other seeking is.
  const uint32_t caps = innerOrThrow()->getStat(stat) & ~0x17Cu;
  // Offered only if the stream below can do it, since seek hands the step on to that stream.
  return openEnded_ ? caps | (innerOrThrow()->getStat(nullptr) & MxStreamCaps::RelativeSeek) : caps;
}
