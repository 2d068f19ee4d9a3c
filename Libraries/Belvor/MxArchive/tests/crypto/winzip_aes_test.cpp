/*
 * Checks the key derivation and the decrypting stream behind AES-encrypted ZIP items. The
 * derivation is compared with known PBKDF2 results, while the stream is run over archives that the
 * 7zz tool makes during the test, so its input comes from another implementation. A fixture
 * encrypts a known plaintext and hands out the item's raw bytes (salt, 2-byte check, data, 10-byte
 * authentication code) with a fake item that describes them. A stream is first created, which is
 * where a wrong password shows, and then read to its end, which is where the authentication code
 * is settled. The limit tests use handmade zero bytes and need no tool.
 */
#include <gtest/gtest.h>

#include <string>

#include "CryptoTestSupport.h"
#include "MxArchive/MxStream.h"
#include "MxTestStatus.h"
#include "ZipTestArchive.h"
#include "crypto/WinZipDecryptStream.h"

namespace {

const std::string kPassword = "aes pass";

// The stream is rewound after the write, so a reader starts at the first byte. Empty data still
// ask for a size of 1.
MxPtr<MxStream> memoryOf(const Bytes& data) {
  MxPtr<MxStream> s = mxCreateMemoryStream(nullptr, static_cast<uint32_t>(data.size() ? data.size() : 1));
  if (!data.empty()) s->write(data.data(), static_cast<uint32_t>(data.size()));
  s->seek(0, MxSeek::Begin, 0);
  return s;
}

// The 25-byte key needs more than one 20-byte SHA-1 output: a whole block and 5 bytes of a second.
// The last case has NUL bytes inside password and salt, so both go in with explicit lengths; a C
// string would end at "pass".
TEST(WinZipAes, Rfc6070Pbkdf2) {
  const struct {
    std::string password, salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    const Bytes want = hexBytes(c.key);
    Bytes got(want.size());
    ASSERT_TRUE(pbkdf2HmacSha1(c.password.data(), static_cast<uint32_t>(c.password.size()), c.salt.data(),
                               static_cast<uint32_t>(c.salt.size()), c.iterations, got.data(),
                               static_cast<uint32_t>(got.size())));
    EXPECT_EQ(got, want) << c.iterations;
  }
}

struct SevenZipAes : ::testing::Test {
  std::string dir;
  Bytes plain;
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test sees an empty dir
    // or plain.
    if (runCommand("command -v 7zz >/dev/null") != 0) GTEST_SKIP() << "7zz missing";
    dir = scratchFolder("winzipaes");
    plain.resize(50000);
    // i * 7 alone repeats every 256 bytes; the shifted term changes the pattern every 512, so a
    // block delivered from the wrong place is more likely to show in the comparison.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    writeFileBytes(dir + "/data.bin", plain);
  }
  // The archive's item, and the fake item the filter reads its values from.
  ZipTestItem make(const std::string& method, FakeZipItem* fake) {
    const std::string name = method + ".zip";
    // Copy stores the file uncompressed, so the decrypted bytes can be compared with plain
    // directly. The quotes keep the space in the password from splitting the shell argument.
    EXPECT_EQ(runCommand("cd " + dir + " && 7zz a -tzip -mm=Copy -mem=" + method + " -p'" + kPassword + "' " + name +
                         " data.bin >/dev/null"),
              0);
    ZipTestItem item = readFirstZipItem(readFileBytes(dir + "/" + name));
    EXPECT_EQ(item.method, 99);
    const Bytes field = findExtraField(item.extra, 0x9901);
    EXPECT_EQ(field.size(), 7u);
    // The field holds a 2-byte version, a 2-byte vendor id, the strength at offset 4 and the
    // 2-byte real compression method. A field of another size gives strength 0 and so encryption
    // 0, which the tests cannot mistake for AES.
    const uint8_t strength = field.size() == 7 ? field[4] : 0;
    fake->encryption = strength == 1 ? 0x660E : strength == 2 ? 0x660F : strength == 3 ? 0x6610 : 0;
    fake->flags = item.flags;
    fake->compressedSize = item.data.size();
    return item;
  }
};

// Whether a password passes an item's first check: the 2-byte verification value behind the
// salt, derived with the key over the salt.
bool passesCheck(const ZipTestItem& item, uint32_t saltSize, const std::string& password) {
  // Salts of 8, 12 and 16 bytes go with keys of 16, 24 and 32. The derived bytes are the cipher
  // key, an equally long authentication key and the check: for AES-256 that is 66 bytes, with
  // derived[64] and derived[65] compared to item.data[16] and item.data[17].
  const uint32_t keySize = 2 * saltSize;
  Bytes derived(2 * keySize + 2);
  EXPECT_TRUE(pbkdf2HmacSha1(password.data(), static_cast<uint32_t>(password.size()), item.data.data(), saltSize,
                             1000, derived.data(), static_cast<uint32_t>(derived.size())));
  return derived[2 * keySize] == item.data[saltSize] && derived[2 * keySize + 1] == item.data[saltSize + 1];
}

// A wrong password for an item: the first of "wrong", "wrong1", ... that fails its check. A
// fixed wrong password would pass it for one item in 65,536 (the salt is random).
std::string wrongPasswordFor(const ZipTestItem& item, uint32_t saltSize) {
  for (int n = 0; n < 100; ++n) {
    const std::string candidate = n ? "wrong" + std::to_string(n) : "wrong";
    if (!passesCheck(item, saltSize, candidate)) return candidate;
  }
  ADD_FAILURE() << "every candidate passes the check";
  return "wrong";
}

TEST_F(SevenZipAes, ItemsDecryptAndAuthenticate) {
  for (const std::string method : {"AES128", "AES192", "AES256"}) {
    FakeZipItem fake;
    const ZipTestItem item = make(method, &fake);
    MxPtr<MxStream> source = memoryOf(item.data);
    MxBuffer header;
    // Must come before the salt size: the subtraction is meaningful only for these three ids.
    // 0x660E gives 4 * 2 = 8 bytes, 0x6610 gives 4 * 4 = 16.
    ASSERT_TRUE(fake.encryption >= 0x660E && fake.encryption <= 0x6610) << method;
    const uint32_t saltSize = 4 * (fake.encryption - 0x660E + 2);
    EXPECT_TRUE(passesCheck(item, saltSize, kPassword)) << method;
    const std::string wrong = wrongPasswordFor(item, saltSize);
    EXPECT_FALSE(WinZipDecryptStream::create(source.get(), wrong.data(), static_cast<uint32_t>(wrong.size()), &fake,
                                             header, 4096))
        << method;
    // The refused attempt leaves salt and check in header: 10, 14 or 18 bytes. source is not
    // rewound before the next create, which therefore depends on this buffer.
    const uint32_t kept = header.size();
    EXPECT_EQ(kept, 4u * (fake.encryption - 0x660E + 2) + 2);
    // The header read for the first password serves the next one.
    MxPtr<MxStream> dec = WinZipDecryptStream::create(source.get(), kPassword.data(),
                                                      static_cast<uint32_t>(kPassword.size()), &fake, header, 4096);
    ASSERT_TRUE(dec) << method;
    auto* filter = static_cast<WinZipDecryptStream*>(dec->getInterface(MxClsid::WinZipDecryptStream));
    ASSERT_NE(filter, nullptr);
    Bytes first(1000);
    ASSERT_EQ(dec->read(first.data(), 1000), 1000u);
    EXPECT_EQ(filter->getAuthStatus(), MxCryptoStatus::AuthFailed);  // not read to its end yet
    EXPECT_EQ(dec->seek(0, MxSeek::Current, 0), 1000u);
    EXPECT_EQ(statusOf([&] { dec->seek(0, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
    // 1000 is 62 blocks of 16 and 8 bytes more, so this reading resumes inside a cipher block, and
    // pieces of 777 keep crossing block borders.
    Bytes rest = readAll(dec.get(), 777);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, plain) << method;
    EXPECT_EQ(filter->getAuthStatus(), 0u);
  }
}

TEST_F(SevenZipAes, ChangedDataFailsTheRead) {
  FakeZipItem fake;
  ZipTestItem item = make("AES256", &fake);
  // Salt and check stay intact, so create still accepts the password. The cipher runs in counter
  // mode without padding, so the flipped bit only alters one plaintext bit, and the authentication
  // code alone can reveal it.
  item.data[18 + 20000] ^= 0x01;  // a data byte behind the 16-byte salt and the 2-byte check
  MxPtr<MxStream> source = memoryOf(item.data);
  MxBuffer header;
  MxPtr<MxStream> dec =
      WinZipDecryptStream::create(source.get(), kPassword.data(), static_cast<uint32_t>(kPassword.size()), &fake, header, 4096);
  ASSERT_TRUE(dec);
  EXPECT_EQ(statusOf([&] { readAll(dec.get()); }), MxCryptoStatus::AuthFailed);
  // The failure is lasting: a further read reports it again instead of an ordinary end of stream.
  EXPECT_EQ(statusOf([&] { Bytes b(10); dec->read(b.data(), 10); }), MxCryptoStatus::AuthFailed);

  // A code cut short fails the same way.
  FakeZipItem cut = fake;
  MxPtr<MxStream> shortSource = memoryOf(Bytes(item.data.begin(), item.data.end() - 4));
  MxBuffer h2;
  MxPtr<MxStream> dec2 =
      WinZipDecryptStream::create(shortSource.get(), kPassword.data(), static_cast<uint32_t>(kPassword.size()), &cut, h2, 4096);
  ASSERT_TRUE(dec2);
  EXPECT_EQ(statusOf([&] { readAll(dec2.get()); }), MxCryptoStatus::AuthFailed);

  // Data cut short fail the read that meets their end, and every read after it, as data that
  // end early: the stream never ends as if the item were whole.
  MxPtr<MxStream> halfSource = memoryOf(Bytes(item.data.begin(), item.data.begin() + 18 + 5000));
  MxBuffer h3;
  MxPtr<MxStream> dec3 =
      WinZipDecryptStream::create(halfSource.get(), kPassword.data(), static_cast<uint32_t>(kPassword.size()), &cut, h3, 4096);
  ASSERT_TRUE(dec3);
  Bytes first(4096);
  EXPECT_EQ(dec3->read(first.data(), 4096), 4096u);
  // Of the 5000 data bytes 904 are left, and the read throws rather than returning them as a short
  // count.
  EXPECT_EQ(statusOf([&] { Bytes b(4096); dec3->read(b.data(), 4096); }), MxStatus::DataEndsEarly);
  EXPECT_EQ(statusOf([&] { Bytes b(10); dec3->read(b.data(), 10); }), MxStatus::DataEndsEarly);
}

TEST(WinZipAesLimits, ShortItemsAndLongPasswords) {
  FakeZipItem fake;
  fake.encryption = 0x6610;
  // 27 bytes, one less than salt, check and the 10-byte code take with no data at all. The source
  // itself is long enough, so the refusal rests on the stated size.
  fake.compressedSize = 16 + 2 + 9;  // no room for the authentication code
  MxPtr<MxStream> source = memoryOf(Bytes(64, 0));
  MxBuffer header;
  EXPECT_EQ(statusOf([&] { WinZipDecryptStream::create(source.get(), "pw", 2, &fake, header, 64); }),
            MxCryptoStatus::CorruptHeader);
  fake.compressedSize = 64;
  const std::string tooLong(129, 'p');
  // An overlong password gives a null stream, like a wrong one, and not an exception.
  EXPECT_FALSE(WinZipDecryptStream::create(source.get(), tooLong.data(), 129, &fake, header, 64));
  // Here the stated size of 64 is fine but the stream ends inside the 18 bytes of salt and check.
  MxPtr<MxStream> tiny = memoryOf(Bytes(10, 0));
  MxBuffer h;
  EXPECT_EQ(statusOf([&] { WinZipDecryptStream::create(tiny.get(), "pw", 2, &fake, h, 64); }), MxCryptoStatus::CorruptHeader);
  fake.encryption = 1;
  MxBuffer h3;
  // An empty buffer and a rewound source keep the earlier calls out of this one, so the null
  // result comes from an encryption id that is none of the three AES ones.
  source->seek(0, MxSeek::Begin, 0);
  EXPECT_FALSE(WinZipDecryptStream::create(source.get(), "pw", 2, &fake, h3, 64));
}

}  // namespace
