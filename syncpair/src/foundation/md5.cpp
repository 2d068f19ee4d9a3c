#include "foundation/md5.h"

#include <ostplatform/filestatus.h>
#include <ostplatform/utf.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace Ostrel {

namespace {

using Digest = unsigned char[16];

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digest, fetched once: a digest named by EVP_md5() is looked up anew at every start.
const EVP_MD* md5Digest() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md != nullptr ? md : EVP_md5();
  }();
  return fetched;
}

MdCtx newMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5Digest(), nullptr) != 1)
    throw std::runtime_error("MD5 digest unavailable");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, size_t len) {
  if (len != 0 && EVP_DigestUpdate(ctx, data, len) != 1) throw std::runtime_error("MD5 update failed");
}

std::string finish(EVP_MD_CTX* ctx) {
  Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, d, &n) != 1 || n != sizeof d) throw std::runtime_error("MD5 final failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof d; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0x0F];
  }
  return out;
}

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string md5Hex(const void* data, size_t len) {
  MdCtx ctx = newMd5();
  update(ctx.get(), data, len);
  return finish(ctx.get());
}

std::u16string md5WideHex(const void* data, size_t len) { return widen(md5Hex(data, len)); }

std::u16string md5HexWide(std::u16string text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return md5WideHex(bytes.data(), bytes.size());
}

std::string computeFileHash(const std::u16string& path) {
  const auto st = ostp::status(path);
  if (!st) ostp::throwFsError(ENOENT, path, "file_size");
  if (st->isDirectory) ostp::throwFsError(EISDIR, path, "file_size");
  return computeFileHash(path, st->size);
}

std::string computeFileHash(const std::u16string& path, uint64_t size) {
  if (size == 0) return kEmptyFileHash;
  Fd f{::open(ostp::toNative(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) ostp::throwFsError(errno, path, "open");
  return computeOpenFileHash(f.fd, size, path);
}

std::string computeOpenFileHash(int fd, uint64_t size, const std::u16string& path) {
  if (size == 0) return kEmptyFileHash;
  const uint64_t n = size < kFileHashLimit ? size : kFileHashLimit;

  // Streamed through a bounded buffer on the stack (a heap block of the file's size, taken
  // and given back for every file, costs more than the reading): the digest is the same as
  // over one n-byte block.
  MdCtx ctx = newMd5();
  unsigned char buf[1 << 16];
  uint64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, n - done));
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ostp::throwFsError(errno, path, "read");
    }
    if (got == 0) ostp::throwFsError(EIO, path, "read (file shorter than its size)");
    update(ctx.get(), buf, static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  return finish(ctx.get());
}

ContentHasher::ContentHasher() : ctx_(newMd5().release()) {}

ContentHasher::~ContentHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ContentHasher::update(const void* data, size_t len) {
  if (seen_ < kFileHashLimit) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, kFileHashLimit - seen_));
    Ostrel::update(static_cast<EVP_MD_CTX*>(ctx_), data, take);
  }
  seen_ += len;
}

std::string ContentHasher::finish() {
  if (seen_ == 0) return kEmptyFileHash;
  return Ostrel::finish(static_cast<EVP_MD_CTX*>(ctx_));
}

}  // namespace Ostrel
