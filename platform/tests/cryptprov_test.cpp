/*
 * Tests the crypto provider against published values and its own error codes: random bytes,
 * hashes, keys derived from hashes, block encryption across several calls, and key parameters. The
 * fixture acquires a provider without a key container for each test, and its helpers import raw
 * keys and compute hash values through it. Installed provider types and the legacy switch are
 * settings shared by the whole process, so the fixture restores them after each test.
 */
#include "ostplatform/cryptprov.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ostplatform/winfile.h"

namespace {

using namespace ostp::crypt;
using Bytes = std::vector<uint8_t>;

// Two digits make one byte; an odd last digit is ignored.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

struct ProvFixture : ::testing::Test {
  Provider* prov = nullptr;
  void SetUp() override { ASSERT_TRUE(acquireContext(&prov, nullptr, nullptr, kProvRsaAes, kVerifyContext)); }
  void TearDown() override {
    // TearDown runs even when the acquire in SetUp failed, and prov can be null then.
    if (prov) releaseContext(prov, 0);
    setInstalledProviderTypes({kProvRsaFull, kProvRsaAes});
    setLegacyProviderDisabled(false);
  }

  // Builds a plain-text key blob: type in byte 0, version 2 in byte 1, two zero bytes, the
  // algorithm id at 4, the key length in bytes at 8, and the key from 12 on. A 16-byte AES key
  // gives 28 bytes. The numbers are copied in the machine's own byte order, which has to be
  // little-endian to match the format.
  Key* plainKey(uint32_t algId, const Bytes& bytes) {
    Bytes blob(12);
    blob[0] = kPlainTextKeyBlob;
    blob[1] = 2;
    std::memcpy(blob.data() + 4, &algId, 4);
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    std::memcpy(blob.data() + 8, &n, 4);
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    Key* key = nullptr;
    EXPECT_TRUE(importKey(prov, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0, &key))
        << std::hex << ostp::lastError();
    return key;
  }

  // Reading the value closes the hash to more data, so each call makes a new one and destroys it
  // afterwards.
  Bytes hashValue(uint32_t algId, const std::string& text) {
    Hash* h = nullptr;
    EXPECT_TRUE(createHash(prov, algId, nullptr, 0, &h));
    EXPECT_TRUE(hashData(h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0));
    uint32_t n = 0;
    EXPECT_TRUE(getHashParam(h, kHpHashVal, nullptr, &n, 0));
    Bytes v(n);
    EXPECT_TRUE(getHashParam(h, kHpHashVal, v.data(), &n, 0));
    destroyHash(h);
    return v;
  }
};

TEST_F(ProvFixture, ProvidersByTypeAndName) {
  Provider* p = nullptr;
  EXPECT_TRUE(acquireContext(&p, nullptr, u"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull,
                             kVerifyContext));
  // The base provider serves neither AES nor keys above 56 bits.
  AlgorithmInfo info;
  bool aes = false;
  uint32_t rc4Max = 0;
  // Passing true starts the list, false continues it. The loop ends on a false return, and the
  // error checked below confirms that the list simply ran out.
  for (bool first = true; enumAlgorithms(p, first, &info); first = false) {
    aes |= info.algId == kAlgAes256;
    if (info.algId == kAlgRc4) rc4Max = info.maxBits;
  }
  EXPECT_EQ(ostp::lastError(), kErrorNoMoreItems);
  EXPECT_FALSE(aes);
  EXPECT_EQ(rc4Max, 56u);
  releaseContext(p, 0);

  EXPECT_FALSE(acquireContext(&p, nullptr, u"No Such Provider", kProvRsaAes, kVerifyContext));
  EXPECT_EQ(ostp::lastError(), kNteKeysetNotDef);
  // Narrows the installed types for the whole process: the AES type now fails even without a name,
  // while the remaining type still works.
  setInstalledProviderTypes({kProvRsaFull});
  EXPECT_FALSE(acquireContext(&p, nullptr, nullptr, kProvRsaAes, kVerifyContext));
  EXPECT_EQ(ostp::lastError(), kNteProvTypeNotDef);
  EXPECT_TRUE(acquireContext(&p, nullptr, nullptr, kProvRsaFull, kVerifyContext));
  releaseContext(p, 0);
}

// Random bytes: never handed out twice, however they are asked for, and a forked child never
// hands out the bytes its parent will.
TEST_F(ProvFixture, RandomBytesAreNeverHandedOutTwice) {
  const auto draw = [&](uint32_t n) {
    Bytes b(n);
    EXPECT_TRUE(genRandom(prov, n, b.data()));
    return b;
  };
  std::set<Bytes> seen;
  // Mixes lengths so that requests start at varying points of any stored bytes. Even for the
  // shortest, 7 bytes, a chance repeat among 200 draws is far too unlikely to matter.
  for (int i = 0; i < 200; ++i)
    for (const uint32_t n : {16u, 32u, 7u, 100u, 129u, 4096u}) EXPECT_TRUE(seen.insert(draw(n)).second) << n;

  draw(16);  // the parent's store holds bytes now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses no gtest checks, since their results would be lost with it; it reports through
  // its exit status. It leaves by _exit so that the parent's exit handlers and buffered output are
  // not run a second time.
  if (child == 0) {
    Bytes b(32);
    const bool ok = genRandom(prov, 32, b.data());
    _exit(ok && ::write(fds[1], b.data(), b.size()) == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  Bytes fromChild(32);
  EXPECT_EQ(::read(fds[0], fromChild.data(), fromChild.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent draws only after the fork, so if the child had used a copy of the parent's stored
  // bytes, both would hold the same 32.
  EXPECT_NE(draw(32), fromChild);
}

TEST_F(ProvFixture, HashValues) {
  const struct {
    uint32_t alg;
    const char* text;
    const char* value;
  } cases[] = {
      {kAlgMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kAlgSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kAlgSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kAlgSha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {kAlgSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashValue(c.alg, c.text), hex(c.value)) << std::hex << c.alg;

  // Data after the value was read is refused; a value can be set only whole.
  Hash* h = nullptr;
  ASSERT_TRUE(createHash(prov, kAlgSha1, nullptr, 0, &h));
  uint8_t v[20];
  uint32_t n = sizeof v;
  // Reading the value finishes the hash, even though no data was ever added.
  ASSERT_TRUE(getHashParam(h, kHpHashVal, v, &n, 0));
  EXPECT_FALSE(hashData(h, v, 1, 0));
  EXPECT_EQ(ostp::lastError(), kNteBadHashState);
  destroyHash(h);
}

TEST_F(ProvFixture, DerivedKeysFollowTheProviderRule) {
  // SHA-1 of "password"; keys per python3 hashlib: h1 = SHA-1((v||0..) ^ 0x36),
  // h2 = SHA-1((v||0..) ^ 0x5C), key = h1 || h2.
  const struct {
    uint32_t alg;
    const char* key;
  } cases[] = {
      {kAlgAes128, "a3bc508753274827cf2515600eaea32c"},
      {kAlgAes192, "a3bc508753274827cf2515600eaea32c226a7895c0533fcc"},
      {kAlgAes256, "a3bc508753274827cf2515600eaea32c226a7895c0533fcc0a67de054e4822f0"},
      {kAlgRc4, "5baa61e4c9b93f3f0682250b6cf8331b"},  // hash long enough, not AES: taken as is
  };
  for (const auto& c : cases) {
    Hash* h = nullptr;
    ASSERT_TRUE(createHash(prov, kAlgSha1, nullptr, 0, &h));
    ASSERT_TRUE(hashData(h, reinterpret_cast<const uint8_t*>("password"), 8, 0));
    Key* key = nullptr;
    // SHA-1 gives 20 bytes. AES-128 would need only 16 of them but still goes through the two-hash
    // rule; AES-256 takes the first 32 of the 40 bytes of h1 || h2. RC4 takes the first 16 bytes
    // of the hash itself. The key must be exportable to be read back below.
    ASSERT_TRUE(deriveKey(prov, c.alg, h, kKeyExportable | kKeyNoSalt, &key)) << std::hex << ostp::lastError();
    uint32_t n = 0;
    ASSERT_TRUE(exportKey(key, nullptr, kPlainTextKeyBlob, 0, nullptr, &n));
    Bytes blob(n);
    ASSERT_TRUE(exportKey(key, nullptr, kPlainTextKeyBlob, 0, blob.data(), &n));
    // The key starts after the 12-byte blob header.
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.end()), hex(c.key)) << std::hex << c.alg;
    destroyKey(key);
    destroyHash(h);
  }
}

TEST_F(ProvFixture, ChainCarriesAcrossCallsUntilFinal) {
  // NIST SP 800-38A F.2.1 (CBC-AES128.Encrypt), blocks 1 and 2.
  Key* key = plainKey(kAlgAes128, hex("2b7e151628aed2a6abf7158809cf4f3c"));
  // The temporary vector lives until the end of the statement, long enough for the call to read
  // the IV.
  ASSERT_TRUE(setKeyParam(key, kKpIv, hex("000102030405060708090a0b0c0d0e0f").data(), 0));
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes cipher = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

  Bytes a(plain.begin(), plain.begin() + 16), b(plain.begin() + 16, plain.end());
  a.resize(16);
  // The last call encrypts in place, so the buffer needs room for 16 bytes of text and the padding
  // block.
  b.resize(32);
  uint32_t n = 16;
  ASSERT_TRUE(encrypt(key, nullptr, false, 0, a.data(), &n, 16));
  n = 16;
  // The second block comes out as in the standard only if the key still holds the first cipher
  // block from the call before.
  ASSERT_TRUE(encrypt(key, nullptr, true, 0, b.data(), &n, 32));
  EXPECT_EQ(n, 32u);  // a full padding block
  EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(cipher.begin(), cipher.begin() + 16));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(cipher.begin() + 16, cipher.end()));

  // After final the chain starts again at the IV: the same first block comes out.
  Bytes again(plain.begin(), plain.begin() + 16);
  n = 16;
  ASSERT_TRUE(encrypt(key, nullptr, false, 0, again.data(), &n, 16));
  EXPECT_EQ(again, a);

  // Without final only whole blocks; with final the padded length must fit.
  Bytes odd(20);
  n = 20;
  EXPECT_FALSE(encrypt(key, nullptr, false, 0, odd.data(), &n, 20));
  EXPECT_EQ(ostp::lastError(), kNteBadData);
  n = 32;
  EXPECT_FALSE(encrypt(key, nullptr, true, 0, odd.data(), &n, 32));
  EXPECT_EQ(ostp::lastError(), kErrorMoreData);
  // A whole number of blocks still gains one of padding, so 32 bytes need 48, and n reports that
  // size to the caller.
  EXPECT_EQ(n, 48u);
  destroyKey(key);
}

TEST_F(ProvFixture, DecryptChecksTheFinalBlock) {
  Key* key = plainKey(kAlgAes256, Bytes(32, 7));
  Bytes data(48);
  // 40 bytes leave the last block half full: 8 bytes of padding bring it to 48.
  for (size_t i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
  uint32_t n = 40;
  ASSERT_TRUE(encrypt(key, nullptr, true, 0, data.data(), &n, 48));
  ASSERT_EQ(n, 48u);

  Bytes copy = data;
  n = 48;
  ASSERT_TRUE(decrypt(key, nullptr, true, 0, copy.data(), &n));
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(copy[39], 39);

  // Split decryption gives every block at once (nothing held back) and the same bytes.
  Bytes split = data;
  n = 16;
  ASSERT_TRUE(decrypt(key, nullptr, false, 0, split.data(), &n));
  EXPECT_EQ(n, 16u);
  n = 32;
  ASSERT_TRUE(decrypt(key, nullptr, true, 0, split.data() + 16, &n));
  // The final 32 bytes lose the 8 of padding; with the 16 from the first call that makes the
  // original 40.
  EXPECT_EQ(n, 24u);
  EXPECT_EQ(Bytes(split.begin(), split.begin() + 40), Bytes(copy.begin(), copy.begin() + 40));

  Bytes bad = data;
  // Changing the last cipher byte scrambles the whole last block when decrypted. Key and data are
  // fixed, so the outcome is the same on every run.
  bad[47] ^= 0x55;  // the padding block no longer decrypts to valid padding
  n = 48;
  EXPECT_FALSE(decrypt(key, nullptr, true, 0, bad.data(), &n));
  EXPECT_EQ(ostp::lastError(), kNteBadData);
  destroyKey(key);
}

TEST_F(ProvFixture, LegacyAlgorithmsNeedTheLegacyProvider) {
  // Set after SetUp acquired prov, so the test has one provider from before the switch and one
  // from after it.
  setLegacyProviderDisabled(true);
  Provider* p = nullptr;
  ASSERT_TRUE(acquireContext(&p, nullptr, nullptr, kProvRsaAes, kVerifyContext));
  AlgorithmInfo info;
  for (bool first = true; enumAlgorithms(p, first, &info); first = false)
    EXPECT_TRUE(info.algId != kAlgRc2 && info.algId != kAlgRc4 && info.algId != kAlgDes) << info.name;
  releaseContext(p, 0);
  // A provider acquired earlier still lists RC4, but using it fails clearly.
  Key* key = nullptr;
  // The upper 16 bits of the flags carry the key length in bits.
  EXPECT_FALSE(genKey(prov, kAlgRc4, 128u << 16, &key));
  EXPECT_EQ(ostp::lastError(), kNteProviderDllFail);
}

TEST_F(ProvFixture, KeyParameters) {
  Key* key = nullptr;
  ASSERT_TRUE(genKey(prov, kAlgRc2, (64u << 16) | kKeyExportable, &key));
  uint32_t v = 0, n = 4;
  ASSERT_TRUE(getKeyParam(key, kKpKeyLen, reinterpret_cast<uint8_t*>(&v), &n, 0));
  EXPECT_EQ(v, 64u);
  ASSERT_TRUE(getKeyParam(key, kKpBlockLen, reinterpret_cast<uint8_t*>(&v), &n, 0));
  EXPECT_EQ(v, 64u);
  ASSERT_TRUE(getKeyParam(key, kKpEffectiveKeyLen, reinterpret_cast<uint8_t*>(&v), &n, 0));
  // The effective length is a setting of its own for RC2: it stays at 40 although the key has 64
  // bits.
  EXPECT_EQ(v, 40u);
  destroyKey(key);
  // Key lengths outside the provider's range are refused.
  EXPECT_FALSE(genKey(prov, kAlgRc4, 136u << 16, &key));
  ASSERT_TRUE(genKey(prov, kAlgRc4, 40u << 16, &key));
  ASSERT_TRUE(getKeyParam(key, kKpBlockLen, reinterpret_cast<uint8_t*>(&v), &n, 0));
  EXPECT_EQ(v, 0u);  // a stream cipher
  destroyKey(key);
}

}  // namespace
