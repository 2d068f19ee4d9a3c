// Freed memory keeps no copy of a key. This program replaces the global allocation functions
// to look through every block freed while a secret is watched for; it is a program of its own
// so that the other tests keep the sanitizers' own allocation checks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ostplatform/cryptprov.h"

namespace {

const uint8_t* gWatched = nullptr;
size_t gWatchedLength = 0;
int gFound = 0;

void look(void* p) {
  if (!p || !gWatched) return;
  const size_t n = malloc_usable_size(p);
  if (n >= gWatchedLength && ::memmem(p, n, gWatched, gWatchedLength)) ++gFound;
}

void* allocate(std::size_t n) noexcept { return std::malloc(n ? n : 1); }

// Counts the freed blocks that hold the bytes while it lives; the bytes must not be freed
// themselves meanwhile.
struct Watch {
  Watch(const uint8_t* bytes, size_t n) {
    gFound = 0;
    gWatchedLength = n;
    gWatched = bytes;
  }
  ~Watch() { gWatched = nullptr; }
  int found() const { return gFound; }
};

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept {
  look(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace ostp::crypt;

struct SecretHeap : ::testing::Test {
  Provider* prov = nullptr;
  void SetUp() override { ASSERT_TRUE(acquireContext(&prov, nullptr, nullptr, kProvRsaAes, kVerifyContext)); }
  void TearDown() override {
    if (prov) releaseContext(prov, 0);
  }
};

// An AES key derived from a SHA-1 value is spread over two hashes: the first one's bytes
// must not stay behind when the second is added.
TEST_F(SecretHeap, DerivedKeyLeavesNoCopy) {
  // The first 16 bytes of the AES-256 key derived from SHA-1("password").
  const std::array<uint8_t, 16> key = {0xa3, 0xbc, 0x50, 0x87, 0x53, 0x27, 0x48, 0x27,
                                       0xcf, 0x25, 0x15, 0x60, 0x0e, 0xae, 0xa3, 0x2c};
  Hash* h = nullptr;
  ASSERT_TRUE(createHash(prov, kAlgSha1, nullptr, 0, &h));
  ASSERT_TRUE(hashData(h, reinterpret_cast<const uint8_t*>("password"), 8, 0));
  Watch watch(key.data(), key.size());
  Key* k = nullptr;
  ASSERT_TRUE(deriveKey(prov, kAlgAes256, h, kKeyNoSalt, &k));
  uint8_t data[32] = {};
  uint32_t n = 16;
  ASSERT_TRUE(encrypt(k, nullptr, true, 0, data, &n, sizeof data));
  destroyKey(k);
  destroyHash(h);
  EXPECT_EQ(watch.found(), 0);
}

// A salted 40-bit key: the key bytes and the salt are joined for every new chain.
TEST_F(SecretHeap, SaltedKeyLeavesNoCopy) {
  const std::array<uint8_t, 5> key = {0x9e, 0x37, 0x79, 0xb9, 0x7f};
  uint8_t blob[12 + 5] = {kPlainTextKeyBlob, 2, 0, 0};
  const uint32_t alg = kAlgRc4, size = 5;
  std::memcpy(blob + 4, &alg, 4);
  std::memcpy(blob + 8, &size, 4);
  std::memcpy(blob + 12, key.data(), 5);
  Key* k = nullptr;
  ASSERT_TRUE(importKey(prov, blob, sizeof blob, nullptr, 0, &k));
  const uint8_t salt[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(setKeyParam(k, kKpSalt, salt, 0));
  Watch watch(key.data(), key.size());
  uint8_t data[16] = {};
  uint32_t n = 16;
  ASSERT_TRUE(encrypt(k, nullptr, true, 0, data, &n, sizeof data));
  destroyKey(k);
  EXPECT_EQ(watch.found(), 0);
}

// A private key exported as a blob: its prime factors stay only in the caller's buffer.
TEST_F(SecretHeap, PrivateKeyExportLeavesNoCopy) {
  char dir[] = "/tmp/secretheapXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/k.blob";
  ASSERT_EQ(std::system(("openssl genrsa 2048 2>/dev/null | openssl rsa -outform MSBLOB -out " + file +
                         " 2>/dev/null").c_str()),
            0);
  std::vector<uint8_t> blob(20 + 256 + 7 * 128);
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const size_t got = std::fread(blob.data(), 1, blob.size() + 1, f);
  std::fclose(f);
  std::system(("rm -rf " + std::string(dir)).c_str());
  ASSERT_EQ(got, blob.size());
  Key* k = nullptr;
  ASSERT_TRUE(importKey(prov, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, kKeyExportable, &k));
  std::array<uint8_t, 16> prime;  // the first bytes of the factor p, behind the header and n
  std::memcpy(prime.data(), blob.data() + 20 + 256, prime.size());
  std::vector<uint8_t> out(blob.size());
  {
    Watch watch(prime.data(), prime.size());
    uint32_t n = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(exportKey(k, nullptr, kPrivateKeyBlob, 0, out.data(), &n));
    EXPECT_EQ(watch.found(), 0);
  }
  EXPECT_EQ(out, blob);
  destroyKey(k);
}

}  // namespace
