/*
 * Puts the AES, key and random byte functions of CryptoHelper through published test vectors, the
 * openssl command and a scripted random source. Encrypted output is the 16-byte IV followed by the
 * padded CBC ciphertext, and decryption takes the IV back from the front of its input. The small
 * helpers convert between std::string and the raw blocks the class returns: they copy a block,
 * free it, and report a null one as nullopt. Lengths travel through one int that holds the input
 * size before a call and the output size after a successful one.
 */
#include "foundation/cryptohelper.h"

#include "foundation/log.h"
#include "logcapture.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using Ostrel::CryptoHelper;

constexpr const char* kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

std::string unhex(const std::string& h) { return CryptoHelper().hexToBytes(h); }

std::string hex(const std::string& bytes) {
  std::string out;
  CryptoHelper().hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), out);
  return out;
}

// The AES calls take non-const pointers, so this needs a modifiable string that outlives the call.
// That is why the wrappers below take their texts by value.
auto* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Takes ownership of a returned block and turns it into bytes.
std::optional<std::string> take(unsigned char* block, int len) {
  // Null means failure. A successful result of length 0 is still a block and becomes an empty
  // string, which keeps the two apart when zero bytes are encrypted and decrypted.
  if (!block) return std::nullopt;
  std::string out(reinterpret_cast<char*>(block), static_cast<size_t>(len));
  std::free(block);
  return out;
}

// Here len goes in as the size of the plain text and comes back as the size of the whole output,
// for example 64 in and 96 out.
std::optional<std::string> encrypt(CryptoHelper& h, std::string plain, const std::string& key, std::string iv) {
  int len = static_cast<int>(plain.size());
  unsigned char* out = h.encryptBufferAES(u8(plain), &len, key, u8(iv), static_cast<int>(iv.size()));
  return take(out, len);
}

// The input must begin with the IV, and its size counts those 16 bytes. lenOut is filled before
// the result is looked at, so a test can also see the length a failed call leaves behind.
std::optional<std::string> decrypt(CryptoHelper& h, std::string in, const std::string& key, int* lenOut = nullptr) {
  int len = static_cast<int>(in.size());
  unsigned char* out = h.decryptBufferAES(u8(in), key, &len);
  if (lenOut) *lenOut = len;
  return take(out, len);
}

// Reads a fixed kKeyLength bytes whatever the length of the text. EXPECT_NE does not stop the
// test, so a null key continues as an empty string and fails the caller's comparison.
std::string keyBytes(CryptoHelper& h, const std::string& text) {
  unsigned char* k = nullptr;
  h.setKey(&k, text);
  EXPECT_NE(k, nullptr);
  return take(k, CryptoHelper::kKeyLength).value_or("");
}

// The published vectors cover only the four data blocks, so they are compared with bytes 16 to 79
// of the output. The padding block behind them is checked through the decryption.
TEST(CryptoHelperAes, NistVectorsInsideTheOutput) {
  CryptoHelper h;
  const auto out = encrypt(h, unhex(kNistPlain), kNistKey, unhex(kNistIv));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 16u + 64u + 16u);  // IV, four blocks, one whole padding block
  EXPECT_EQ(hex(out->substr(0, 16)), kNistIv);
  EXPECT_EQ(hex(out->substr(16, 64)), kNistCipher);
  EXPECT_EQ(decrypt(h, *out, kNistKey), unhex(kNistPlain));
}

TEST(CryptoHelperAes, SizesFollowThePaddingAndRoundTrip) {
  CryptoHelper h;
  const std::string iv(16, '\x5a');
  // The sizes lie on both sides of the block limits, where the amount of padding changes.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
    const auto out = encrypt(h, plain, "some key text", iv);
    ASSERT_TRUE(out) << n;
    // Padding adds 1 to 16 bytes, so a full last block gets another one: 15 bytes give 16 + 16 =
    // 32, while 16 bytes give 16 + 32 = 48.
    EXPECT_EQ(out->size(), 16 + 16 * (n / 16 + 1)) << n;
    EXPECT_EQ(decrypt(h, *out, "some key text"), plain) << n;
  }
}

TEST(CryptoHelperAes, OneKeyWrittenFourWaysGivesOneCiphertext) {
  CryptoHelper h;
  const std::string raw = unhex(kNistKey);
  const std::string b64 = Ostrel::base64Encode(raw);
  // 32 bytes are ten groups of three and two bytes over, so Base64 needs 44 characters, the last
  // of them "=".
  ASSERT_EQ(b64.size(), 44u);
  ASSERT_EQ(b64.back(), '=');
  std::string upper = kNistKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string iv = unhex(kNistIv);
  const auto reference = encrypt(h, "attack at dawn", kNistKey, iv);
  ASSERT_TRUE(reference);
  // These are upper-case hex, padded Base64 and the same Base64 without its "="; the lower-case
  // hex gave the reference. With the IV and the text fixed, equal output means an equal key.
  for (const std::string& key : {upper, b64, b64.substr(0, 43)}) {
    EXPECT_EQ(keyBytes(h, key), raw) << key;
    EXPECT_EQ(encrypt(h, "attack at dawn", key, iv), reference) << key;
  }
}

TEST(CryptoHelperKey, TextsThatAreNeitherHexNorBase64AreHashed) {
  CryptoHelper h;
  // Each of these three misses a key format by one property: 64 characters with one that is no hex
  // digit, Base64 characters but only 42 of them, and 44 characters with one outside the alphabet.
  const std::string sixtyFourWithG = std::string(63, 'a') + "g";
  const std::string base64With42 = std::string(42, 'Q');
  const std::string fortyFourWithStar = std::string(43, 'Q') + "*";
  // The last text has a zero byte after "abc", and its expected digest is that of "abc" alone:
  // hashing ends at the first zero, as for a C string.
  const struct {
    std::string text, sha256;
  } cases[] = {
      {"passphrase", "1e050f8b9dee6d680b0f897f1df758167a401cdafd4f8096fc6ecf034ff11de5"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string("abc\0def", 7), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(keyBytes(h, c.text)), c.sha256);
  for (const std::string& t : {sixtyFourWithG, base64With42, fortyFourWithStar}) {
    unsigned char digest[32];
    // The comparison below reads the array itself, so sha256Key has to write through the pointer
    // it is given. setKey instead starts from null and hands back a block that must be freed.
    unsigned char* d = digest;
    ASSERT_TRUE(h.sha256Key(t.c_str(), &d));
    EXPECT_EQ(keyBytes(h, t), std::string(reinterpret_cast<char*>(digest), 32)) << t;
  }
}

TEST(CryptoHelperKey, Base64OfTheWrongSizeKeepsAtMost32BytesZeroFilled) {
  CryptoHelper h;
  // 44 hex digits are Base64 text, and 44 characters without "=" decode to 33 bytes.
  const std::string longText = "0123456789abcdef0123456789abcdef0123456789ab";
  // Eleven groups of four characters give 11 * 3 = 33 bytes, one more than a key holds, so the
  // last byte is dropped.
  ASSERT_EQ(Ostrel::base64Decode(longText).size(), 33u);
  EXPECT_EQ(keyBytes(h, longText), Ostrel::base64Decode(longText).substr(0, 32));
  // "==" at the end leaves 31 bytes: the last key byte is zero, never leftover memory.
  const std::string shortText = std::string(42, 'Q') + "==";
  // The first 40 characters give 30 bytes and the closing "QQ==" gives one more.
  const std::string decoded = Ostrel::base64Decode(shortText);
  ASSERT_EQ(decoded.size(), 31u);
  EXPECT_EQ(keyBytes(h, shortText), decoded + std::string(1, '\0'));
}

TEST(CryptoHelperAes, WrongKeyAndDamagedInputFailCleanly) {
  CryptoHelper h;
  ostest::LogCapture log(Ostrel::Log::cryptoHelper());
  // 40 bytes are padded to 48, so with the IV the output has 64 bytes. Key, text and IV are fixed,
  // which makes the failure with the wrong key below the same in every run.
  const auto out = encrypt(h, std::string(40, 'p'), "right key", std::string(16, '\1'));
  ASSERT_TRUE(out);

  int len = -1;
  EXPECT_EQ(decrypt(h, *out, "wrong key", &len), std::nullopt);
  // The wrapper passed 64 in, so 0 here shows that a failed decryption resets the length.
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Decryption error."));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "EVP final ok ? false"));
  // With padding on, the update step holds back the last block until the final step has checked
  // it, so only 32 of the 48 bytes are out when the error appears.
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "p_len (updated, remainder): 32"));

  const struct {
    std::string input;
    const char* why;
  } damaged[] = {
      {out->substr(0, out->size() - 1), "not whole blocks"},
      {out->substr(0, 16), "an IV and no ciphertext"},
      {out->substr(0, 5), "shorter than an IV"},
      {std::string(), "empty"},
  };
  // The key is the right one here, so only the shape of the input can cause the refusal.
  for (const auto& d : damaged) {
    len = -1;
    EXPECT_EQ(decrypt(h, d.input, "right key", &len), std::nullopt) << d.why;
    EXPECT_EQ(len, 0) << d.why;
  }
}

TEST(CryptoHelperAes, RefusesAnIvShorterThanTheBlock) {
  CryptoHelper h;
  std::string plain = "abc";
  std::string iv(8, 'i');
  int len = 3;
  EXPECT_EQ(h.encryptBufferAES(u8(plain), &len, "k", u8(iv), 8), nullptr);
  // A refused encryption leaves the length as it was, unlike a failed decryption, which sets it to
  // 0.
  EXPECT_EQ(len, 3);
}

TEST(CryptoHelperAes, LogsItsSteps) {
  CryptoHelper h;
  ostest::LogCapture log(Ostrel::Log::cryptoHelper());
  ASSERT_TRUE(encrypt(h, "x", kNistKey, std::string(16, '\0')));
  for (const char* line : {"EVP init ok ? true", "EVP update ok ? true", "EVP final ok ? true"})
    EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, line)) << line;
  // These figures are upper bounds: 1 byte of text plus a block of 16 is 17, and the IV makes it
  // 33. The finished output for one byte is 32 bytes long.
  EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "l:3 encryptBufferAES() c_len = 17 retlen = 33"));
  EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "setKey() is hex"));
}

// ---- interop with the openssl command ----

class OpensslInterop : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a machine without the command reports a
  // skip and not a failure.
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  }
  // With -K and -iv the key and IV are used as given, and the file holds bare ciphertext. The
  // tests therefore cut the IV off our output, or put it in front of the command's.
  std::string run(const std::string& args) {
    return "openssl enc -aes-256-cbc -K " + std::string(kNistKey) + " -iv " + iv + " " + args;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ostest::ScratchDir dir;
  CryptoHelper h;
  const std::string iv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
};

TEST_F(OpensslInterop, WeEncryptItDecrypts) {
  for (size_t n : {0u, 16u, 1001u}) {
    std::string plain(n, 'q');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 13 + 1);
    const auto out = encrypt(h, plain, kNistKey, unhex(iv));
    ASSERT_TRUE(out);
    const auto ct = dir.write("ct.bin", out->substr(16));
    const auto pt = dir.path() / "pt.bin";
    // The command checks the padding too and exits with an error when it does not fit, so a status
    // of 0 already covers the last block.
    ASSERT_EQ(std::system(run("-d -in " + ct.string() + " -out " + pt.string()).c_str()), 0) << n;
    EXPECT_EQ(slurp(pt), plain) << n;
  }
}

TEST_F(OpensslInterop, ItEncryptsWeDecrypt) {
  for (size_t n : {0u, 15u, 4096u}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 29 + 3);
    const auto pt = dir.write("pt.bin", plain);
    const auto ct = dir.path() / "ct.bin";
    ASSERT_EQ(std::system(run("-in " + pt.string() + " -out " + ct.string()).c_str()), 0) << n;
    // Our decryption expects the IV as the first 16 bytes, and the command does not write it to
    // its file.
    EXPECT_EQ(decrypt(h, unhex(iv) + slurp(ct), kNistKey), plain) << n;
  }
}

// ---- random bytes ----

struct ScriptedRandom : Ostrel::RandomProvider {
  // Each flag decides how one step of the random source answers. With all of them true, the fill
  // calls go on to the real provider.
  bool reachable = true, strongOk = true, seeded = true, seedOk = true, poolOk = true;
  int seedCalls = 0;
  bool acquire() override { return reachable; }
  // When the flag is off the real call is not made, so the buffer keeps what it held.
  bool fillStrong(unsigned char* b, size_t n) override { return strongOk && RandomProvider::fillStrong(b, n); }
  bool poolSeeded() override { return seeded; }
  bool seedValue(uint32_t& v) override {
    ++seedCalls;
    // The value is set even when the call reports failure, so only the return value tells the two
    // apart.
    v = 0x12345678;
    return seedOk;
  }
  bool fillPool(unsigned char* b, size_t n) override { return poolOk && RandomProvider::fillPool(b, n); }
};

TEST(CryptoHelperRandom, KernelBytesByDefault) {
  CryptoHelper h;
  ostest::LogCapture log(Ostrel::Log::cryptoHelper());
  unsigned char *a = nullptr, *b = nullptr;
  ASSERT_TRUE(h.genRandomBuffer(&a, 32));
  ASSERT_TRUE(h.genRandomBuffer(&b, 32));
  // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equal buffers mean that
  // nothing random was written.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  std::free(a);
  std::free(b);
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Strong entropy acquired"));
}

TEST(CryptoHelperRandom, EveryOutcomeOfTheSources) {
  // The pool is used only when the kernel generator cannot be reached; one that is reached but
  // fails ends the draw. Seeding an unseeded pool takes two values, and a failure of the first
  // stops after one call.
  const struct {
    const char* name;
    void (*setup)(ScriptedRandom&);
    bool ok;
    const char* line;
    int seedCalls;
  } cases[] = {
      {"kernel generator fails", [](ScriptedRandom& r) { r.strongOk = false; }, false,
       "Strong entropy failed for buffer", 0},
      {"no kernel generator: pool", [](ScriptedRandom& r) { r.reachable = false; }, true,
       "CryptAcquireContext() failed, entropy weakened", 0},
      {"unseeded pool is seeded first", [](ScriptedRandom& r) { r.reachable = false, r.seeded = false; }, true,
       "CryptAcquireContext() failed, entropy weakened", 2},
      {"seed value fails", [](ScriptedRandom& r) { r.reachable = false, r.seeded = false, r.seedOk = false; },
       false, "rand_s() failure i=0", 1},
      {"pool fails", [](ScriptedRandom& r) { r.reachable = false, r.poolOk = false; }, false,
       "CryptAcquireContext() failed, entropy weakened", 0},
  };
  for (const auto& c : cases) {
    // The seed count is read from this object after the draw, so the helper must work on it and
    // not on a copy, and it has to outlive the helper.
    ScriptedRandom random;
    c.setup(random);
    CryptoHelper h(random);
    ostest::LogCapture log(Ostrel::Log::cryptoHelper());
    unsigned char* buf = reinterpret_cast<unsigned char*>(&random);  // must be overwritten
    EXPECT_EQ(h.genRandomBuffer(&buf, 24), c.ok) << c.name;
    EXPECT_EQ(buf != nullptr, c.ok) << c.name << ": a failed draw hands out no bytes";
    EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, c.line)) << c.name;
    EXPECT_EQ(random.seedCalls, c.seedCalls) << c.name;
    // After a failed draw buf is null, and freeing null does nothing, so both outcomes can share
    // this line.
    std::free(buf);
  }
}

TEST(CryptoHelperRandom, RandomIvEncryptionFailsWithTheGenerator) {
  ScriptedRandom random;
  random.strongOk = false;
  CryptoHelper failing(random);
  std::string plain = "password";
  int len = 8;
  EXPECT_EQ(failing.encryptBufferRandomIV(u8(plain), &len, "key"), nullptr);
  // No output was made, so the length still describes the plain text.
  EXPECT_EQ(len, 8);

  CryptoHelper h;
  len = 8;
  unsigned char* block = h.encryptBufferRandomIV(u8(plain), &len, "key");
  const auto first = take(block, len);
  // The first call changed len to the output size of 32, so it must be set back to 8 before the
  // same text is encrypted again.
  len = 8;
  block = h.encryptBufferRandomIV(u8(plain), &len, "key");
  const auto second = take(block, len);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  // The same text and key must not give the same IV twice, yet both results decrypt, because each
  // carries its own IV.
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));
  EXPECT_EQ(decrypt(h, *first, "key"), plain);
  EXPECT_EQ(decrypt(h, *second, "key"), plain);
}

}  // namespace
