// AES-256-CBC buffers, random bytes and key derivation.
#include "foundation/cryptohelper.h"

#include "foundation/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <unistd.h>

namespace Ostrel {

namespace {

const char* okText(bool ok) { return ok ? "true" : "false"; }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A derived key block, wiped and freed however the cipher call ends.
struct KeyBlock {
  unsigned char* p = nullptr;
  ~KeyBlock() {
    if (p) {
      OPENSSL_cleanse(p, CryptoHelper::kKeyLength);
      std::free(p);
    }
  }
};

// AES-256-CBC, fetched once: named by its legacy handle, the cipher is fetched anew at every
// use.
const EVP_CIPHER* aes256Cbc() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched ? fetched : EVP_aes_256_cbc();
}

void wipeAndFree(unsigned char* buf, size_t n) {
  if (!buf) return;
  OPENSSL_cleanse(buf, n);
  std::free(buf);
}

bool readAll(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// ---- random bytes ----------------------------------------------------------------------

bool RandomProvider::acquire() {
  // A zero-length request tells whether the kernel offers the call at all; a running kernel
  // does not change its mind, so it is asked once.
  static const bool offered = ::getrandom(nullptr, 0, GRND_NONBLOCK) == 0 || errno != ENOSYS;
  return offered;
}

bool RandomProvider::fillStrong(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool RandomProvider::poolSeeded() { return RAND_status() == 1; }

bool RandomProvider::seedValue(uint32_t& value) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = readAll(fd, reinterpret_cast<unsigned char*>(&value), sizeof value);
  ::close(fd);
  return ok;
}

bool RandomProvider::fillPool(unsigned char* buf, size_t n) {
  return n > INT_MAX ? false : RAND_bytes(buf, static_cast<int>(n)) == 1;
}

RandomProvider& RandomProvider::system() {
  static RandomProvider provider;
  return provider;
}

bool CryptoHelper::genRandomBuffer(unsigned char** out, int n) {
  *out = nullptr;
  if (n < 0) return false;
  const size_t count = static_cast<size_t>(n);
  auto* buf = static_cast<unsigned char*>(std::malloc(count ? count : 1));
  if (!buf) return false;

  if (random_->acquire()) {
    if (!random_->fillStrong(buf, count)) {
      OST_LOG(Log::cryptoHelper(), 1, "Strong entropy failed for buffer");
      wipeAndFree(buf, count);
      return false;
    }
    OST_LOG(Log::cryptoHelper(), 1, "Strong entropy acquired");
    *out = buf;
    return true;
  }

  RAND_poll();
  OST_LOG(Log::cryptoHelper(), 1, "CryptAcquireContext() failed, entropy weakened");
  if (!random_->poolSeeded()) {
    struct {
      int32_t pid;
      int64_t time;
      const void* self;
    } record{static_cast<int32_t>(::getpid()), static_cast<int64_t>(std::time(nullptr)), &record};
    RAND_seed(&record, sizeof record);
    for (int i = 0; i < 2; ++i) {
      uint32_t v = 0;
      if (!random_->seedValue(v)) {
        OST_LOG(Log::cryptoHelper(), 1, "rand_s() failure i=%d", 0);
        wipeAndFree(buf, count);
        return false;
      }
      RAND_add(&v, sizeof v, 4.0);
      OPENSSL_cleanse(&v, sizeof v);
    }
  }
  // The pool's answer is checked: bytes it did not vouch for must never become a key.
  if (!random_->fillPool(buf, count)) {
    OST_LOG(Log::cryptoHelper(), 0, "random pool failed for buffer");
    wipeAndFree(buf, count);
    return false;
  }
  *out = buf;
  return true;
}

// ---- key derivation --------------------------------------------------------------------

bool CryptoHelper::sha256Key(const char* text, unsigned char** key) {
  // Fetched once: a digest named by EVP_sha256() is looked up anew at every call.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }();
  unsigned int n = 0;
  return EVP_Digest(text, std::strlen(text), *key, &n, sha256, nullptr) == 1 && n == kKeyLength;
}

void CryptoHelper::setKey(unsigned char** key, const std::string& keyText) {
  *key = nullptr;
  const size_t len = keyText.size();
  if (len == 64 && isHex(keyText)) {
    OST_LOG(Log::cryptoHelper(), 2, "setKey() is hex");
    int count = 0;
    *key = hexDecode(keyText, &count);
    return;
  }
  auto* block = static_cast<unsigned char*>(std::calloc(kKeyLength, 1));
  if (!block) return;
  if ((len == 44 || len == 43) && isBase64(keyText)) {
    OST_LOG(Log::cryptoHelper(), 2, "setKey() is Base64");
    // A text that decodes to more or fewer than 32 bytes keeps its first 32 (zero-filled
    // when short): never more than the block holds, never an uninitialised key byte.
    std::string decoded = decodeBase64(keyText);
    std::memcpy(block, decoded.data(), std::min<size_t>(decoded.size(), kKeyLength));
    OPENSSL_cleanse(decoded.data(), decoded.size());
    *key = block;
    return;
  }
  if (!sha256Key(keyText.c_str(), &block)) {
    std::free(block);
    return;
  }
  *key = block;
}

// ---- AES-256-CBC -----------------------------------------------------------------------

unsigned char* CryptoHelper::encryptBufferAES(unsigned char* plain, int* len, const std::string& key,
                                              unsigned char* iv, int ivLen) {
  const int n = *len;
  if (n < 0 || (n > 0 && !plain) || !iv || ivLen < kIvLength || n > INT_MAX - 16 - ivLen) {
    OST_LOG(Log::cryptoHelper(), 0, "bad arguments: len=%d ivLen=%d", n, ivLen);
    return nullptr;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  OST_LOG(Log::cryptoHelper(), 3, "c_len = %d retlen = %d", n + 16, n + 16 + ivLen);
  const size_t capacity = static_cast<size_t>(ivLen) + static_cast<size_t>(n) + 16;
  auto* out = static_cast<unsigned char*>(std::malloc(capacity));
  KeyBlock k;
  setKey(&k.p, key);
  if (!k.p || !ctx || !out) {
    OST_LOG(Log::cryptoHelper(), 1, "setKey error");
    std::free(out);
    return nullptr;
  }
  OST_LOG(Log::cryptoHelper(), 3, "userkey size: %d", key.size());

  // The ciphertext goes straight behind the IV; every step must succeed, or nothing that
  // looks like ciphertext leaves here.
  unsigned char* cipher = out + ivLen;
  int c = 0;
  int f = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), aes256Cbc(), nullptr, k.p, iv) == 1;
  OST_LOG(Log::cryptoHelper(), 1, "EVP init ok ? %s", okText(ok));
  if (ok) {
    ok = EVP_EncryptUpdate(ctx.get(), cipher, &c, plain, n) == 1;
    OST_LOG(Log::cryptoHelper(), 1, "EVP update ok ? %s", okText(ok));
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(ctx.get(), cipher + c, &f) == 1;
    OST_LOG(Log::cryptoHelper(), 1, "EVP final ok ? %s", okText(ok));
  }
  if (!ok) {
    wipeAndFree(out, capacity);
    return nullptr;
  }
  std::memcpy(out, iv, static_cast<size_t>(ivLen));
  *len = ivLen + c + f;
  return out;
}

unsigned char* CryptoHelper::decryptBufferAES(unsigned char* in, const std::string& key, int* len) {
  const int m = *len;
  const int body = m - kIvLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const size_t capacity = m > 0 ? static_cast<size_t>(m) : 1;
  auto* out = static_cast<unsigned char*>(std::malloc(capacity));
  KeyBlock k;
  setKey(&k.p, key);

  int p = 0;
  int f = 0;
  // An input without a whole IV has nothing to decrypt: it fails like a bad final block.
  bool ok = in && body >= 0 && ctx && out && k.p;
  if (ok) {
    ok = EVP_DecryptInit_ex(ctx.get(), aes256Cbc(), nullptr, k.p, in) == 1;
    OST_LOG(Log::cryptoHelper(), 1, "EVP init ok ? %s", okText(ok));
  }
  if (ok) {
    ok = EVP_DecryptUpdate(ctx.get(), out, &p, in + kIvLength, body) == 1;
    OST_LOG(Log::cryptoHelper(), 1, "EVP update ok ? %s", okText(ok));
  }
  if (ok) {
    ok = EVP_DecryptFinal_ex(ctx.get(), out + p, &f) == 1;
    OST_LOG(Log::cryptoHelper(), 1, "EVP final ok ? %s", okText(ok));
  }
  if (!ok) {
    OST_LOG(Log::cryptoHelper(), 0, "Decryption error.");
    OST_LOG(Log::cryptoHelper(), 1, "buffer len: %d", body > 0 ? body : 0);
    OST_LOG(Log::cryptoHelper(), 1, "userkey size: %d", key.size());
    OST_LOG(Log::cryptoHelper(), 1, "IV len: %d", kIvLength);
    OST_LOG(Log::cryptoHelper(), 1, "p_len (updated, remainder): %d", p);
    OST_LOG(Log::cryptoHelper(), 1, "f_len: %d", f);
    // Partial plaintext under a wrong key is garbage at best and a hint at worst.
    if (out) wipeAndFree(out, capacity);
    *len = 0;
    return nullptr;
  }
  *len = p + f;
  return out;
}

unsigned char* CryptoHelper::encryptBufferRandomIV(unsigned char* plain, int* len, const std::string& key) {
  unsigned char* iv = nullptr;
  if (!genRandomBuffer(&iv, kIvLength)) {
    std::free(iv);
    return nullptr;
  }
  unsigned char* out = encryptBufferAES(plain, len, key, iv, kIvLength);
  std::free(iv);
  return out;
}

}  // namespace Ostrel
