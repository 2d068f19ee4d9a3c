#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "MxTestStatus.h"
#include "ZipTestArchive.h"
#include "crypto/CryptoAlgTable.h"

namespace {

const std::string kPassword = "correct horse";

MxPtr<MxCryptoMethod> passwordMaster(MxCryptoSimpleSession* s, const std::string& password) {
  MxPtr<MxCryptoMethod> m = s->createCryptoMethod();
  m->setAlgorithmId(0x4101, 0x6610, 256);
  EXPECT_EQ(m->getStatus(), 6u);
  EXPECT_EQ(m->prepareKey(password.data(), static_cast<uint32_t>(password.size())), 0u);
  return m;
}

// An item's data as the writer stores it: the decryption header (IV size, IV, record size,
// the file method's kind-3 record), then the encrypted data.
Bytes encryptItem(MxCryptoSimpleSession* s, MxCryptoMethod* master, const Bytes& plain) {
  Bytes iv(16);
  s->generateRandom(iv.data(), 16);
  MxPtr<MxCryptoMethod> file;
  master->createFileMethod(file, iv.data(), 16);
  MxPtr<MxDataTransform> enc;
  file->createEncryptor(enc, iv.data(), 16);
  Bytes record(file->sizeMax(3));
  const uint32_t n = file->save(record.data(), static_cast<uint32_t>(record.size()), 3);
  EXPECT_EQ(n, record.size());
  Bytes out = {16, 0};
  out.insert(out.end(), iv.begin(), iv.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), record.begin(), record.end());
  Bytes cipher(plain.size() + 16);
  static const uint8_t none = 0;
  cipher.resize(enc->transform(plain.empty() ? &none : plain.data(), static_cast<uint32_t>(plain.size()),
                               cipher.data(), static_cast<uint32_t>(cipher.size()), true));
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

// Reads an item back as the ZIP reader does; false when the password is wrong.
bool decryptItem(MxCryptoSimpleSession* s, const Bytes& data, const std::string& password, Bytes* plain) {
  const uint32_t ivSize = data[0] | (data[1] << 8);
  const uint8_t* iv = data.data() + 2;
  uint32_t size = 0;
  std::memcpy(&size, data.data() + 2 + ivSize, 4);
  const uint8_t* record = data.data() + 6 + ivSize;
  MxPtr<MxCryptoMethod> m = s->createCryptoMethod();
  EXPECT_EQ(m->load(record, size, 3), size);
  EXPECT_EQ(m->getStatus(), 6u);
  EXPECT_EQ(m->prepareKey(password.data(), static_cast<uint32_t>(password.size())), 0u);
  MxPtr<MxCryptoMethod> file;
  // A wrong master key mostly fails on the padding of the encrypted random data already.
  if (statusOf([&] { m->createFileMethod(file, iv, ivSize); }) == MxCryptoStatus::BadData) return false;
  MxPtr<MxDataTransform> dec;
  file->createDecryptor(dec, iv, ivSize);
  const uint8_t* cipher = record + size;
  uint32_t left = static_cast<uint32_t>(data.data() + data.size() - cipher);
  if (!m->verifyPassword(dec.get(), 16, cipher)) return false;
  if (dec->getKind() == 5) {  // the software decryptor already holds the first block
    cipher += 16;
    left -= 16;
  }
  plain->assign(left + 32, 0);
  static const uint8_t none = 0;
  plain->resize(dec->transform(left ? cipher : &none, left, plain->data(), static_cast<uint32_t>(plain->size()), true));
  return true;
}

TEST(StrongEncryption, PasswordMethodRecords) {
  TestCryptoSession s = makeCryptoSession();
  MxPtr<MxCryptoMethod> master = passwordMaster(s.session.get(), kPassword);
  uint16_t flags = 0;
  master->getStatus(&flags);
  EXPECT_EQ(flags, 0x0001);  // no certificates: 0x4000 and 0x0100 do not survive
  EXPECT_EQ(master->getVersionNeeded(), 51u);
  Bytes kind2(master->sizeMax(2));
  ASSERT_EQ(master->save(kind2.data(), static_cast<uint32_t>(kind2.size()), 2), 12u);
  EXPECT_EQ(kind2, hexBytes("020010660001010000000000"));
  Bytes kind1(8);
  EXPECT_EQ(master->save(kind1.data(), 8, 1), 8u);
  EXPECT_EQ(kind1, hexBytes("0100106600010100"));
  EXPECT_TRUE(master->matchesRecord(kind2.data(), 12, 2));
  EXPECT_FALSE(master->matchesRecord(kind2.data(), 11, 2));
  EXPECT_FALSE(master->matchesRecord(kind2.data(), 12, 3));

  // A master's kind 3 needs its encrypted random data first.
  Bytes room(400);
  EXPECT_EQ(statusOf([&] { master->save(room.data(), 400, 3); }), MxStatus::NotReady);
  const Bytes data = encryptItem(s.session.get(), master.get(), Bytes(100, 7));
  EXPECT_EQ(data.size(), 310u + 112u);  // the decryption header, then 100 bytes padded
  EXPECT_EQ(master->sizeMax(3), 14u + 144u);
}

TEST(StrongEncryption, ItemsReadBackWithTheirOwnKeys) {
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    MxPtr<MxCryptoMethod> master = passwordMaster(s.session.get(), kPassword);
    Bytes one(5000), two(33);
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i);
    const Bytes a = encryptItem(s.session.get(), master.get(), one);
    const Bytes b = encryptItem(s.session.get(), master.get(), two);
    // One master: the same encrypted random data, but keys of their own.
    EXPECT_TRUE(std::equal(a.begin() + 22, a.begin() + 22 + 160, b.begin() + 22));
    EXPECT_FALSE(std::equal(a.begin() + 182, a.begin() + 310, b.begin() + 182));
    Bytes plain;
    ASSERT_TRUE(decryptItem(s.session.get(), a, kPassword, &plain)) << software;
    EXPECT_EQ(plain, one);
    ASSERT_TRUE(decryptItem(s.session.get(), b, kPassword, &plain)) << software;
    EXPECT_EQ(plain, two);
    EXPECT_FALSE(decryptItem(s.session.get(), a, "wrong", &plain)) << software;
    EXPECT_TRUE(decryptItem(s.session.get(), encryptItem(s.session.get(), master.get(), {}), kPassword, &plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST(StrongEncryption, FlagsAndRecordsRefused) {
  TestCryptoSession s = makeCryptoSession();
  const struct {
    uint16_t flags;
    uint32_t alg, bits;
    uint16_t kept;
    bool keyWrap;
  } kept[] = {{0x4103, 0x6610, 256, 0x4103, true}, {0x4103, 0x6603, 168, 0x0103, false}, {0x0101, 0x660E, 128, 0x0001, false}};
  for (const auto& k : kept) {
    MxPtr<MxCryptoMethod> m = s.session->createCryptoMethod();
    m->setAlgorithmId(k.flags, k.alg, k.bits);
    EXPECT_EQ(m->getFlags(), k.kept) << std::hex << k.flags;
    EXPECT_EQ(m->getVersionNeeded(), k.kept & 0x0100 ? 61u : k.alg == 0x6603 ? 50u : 51u);
  }
  for (uint16_t bad : {0x0000, 0x0004, 0x2001, 0x0201}) {
    MxPtr<MxCryptoMethod> m = s.session->createCryptoMethod();
    EXPECT_EQ(statusOf([&] { m->setAlgorithmId(bad, 0x6610, 256); }), MxStatus::InvalidArgument) << bad;
    Bytes rec = {1, 0, 0x10, 0x66, 0, 1, static_cast<uint8_t>(bad), static_cast<uint8_t>(bad >> 8)};
    EXPECT_EQ(statusOf([&] { m->load(rec.data(), 8, 0); }), MxCryptoStatus::RecordInvalid) << bad;
  }

  // A file method's record loads into a fresh method with the master's fields and the
  // validation data; cut short or of another kind it is refused.
  MxPtr<MxCryptoMethod> master = passwordMaster(s.session.get(), kPassword);
  const Bytes data = encryptItem(s.session.get(), master.get(), Bytes(10, 1));
  const Bytes record(data.begin() + 22, data.begin() + 310);
  MxPtr<MxCryptoMethod> loaded = s.session->createCryptoMethod();
  EXPECT_EQ(loaded->load(record.data(), 288, 0), 288u);
  EXPECT_EQ(loaded->getFlags(), 0x0001);
  EXPECT_EQ(loaded->getAlgorithm()->getAlgId(), 0x6610u);
  EXPECT_EQ(loaded->sizeMax(3), 14u + 144u);
  const struct {
    uint32_t length, expected, status;
    uint8_t format;
  } refused[] = {{288, 2, MxCryptoStatus::RecordFormat, 3},
                 {288, 0, MxCryptoStatus::RecordFormat, 4},
                 {287, 0, MxCryptoStatus::RecordInvalid, 3},
                 {200, 0, MxCryptoStatus::RecordInvalid, 3},
                 {1, 0, MxStatus::InvalidArgument, 3}};
  for (const auto& r : refused) {
    Bytes copy = record;
    copy[0] = r.format;
    MxPtr<MxCryptoMethod> m = s.session->createCryptoMethod();
    EXPECT_EQ(statusOf([&] { m->load(copy.data(), r.length, r.expected); }), r.status) << r.length;
  }
  EXPECT_EQ(loaded->prepareKey(kPassword.data(), static_cast<uint32_t>(kPassword.size())), 0u);
  EXPECT_EQ(statusOf([&] { loaded->load(record.data(), 288, 0); }), MxStatus::NotReady);  // has a key
  MxPtr<MxCryptoMethod> fresh = s.session->createCryptoMethod();
  EXPECT_EQ(fresh->getStatus(), MxStatus::NotReady);
  EXPECT_EQ(statusOf([&] { fresh->prepareKey(nullptr, 0); }), MxStatus::NotReady);
  EXPECT_EQ(statusOf([&] { master->prepareKey(nullptr, 0); }), MxStatus::InvalidArgument);
}

// Records from outside: empty fields load as empty, and a recipient entry shorter than the
// hash size it claims is refused when kind 2 would list its hash.
TEST(StrongEncryption, OutsideRecordsWithEmptyOrShortFields) {
  TestCryptoSession s = makeCryptoSession();
  // Kind 3, either secret, AES-256: ERD size 0, one recipient entry of 4 bytes under a hash
  // size of 20, validation size 0.
  const Bytes shortEntry = {3, 0, 0x10, 0x66, 0, 1, 3, 0,  0, 0,  1, 0, 0, 0,  4, 0x80, 20, 0,
                            4, 0, 0xAA, 0xBB, 0xCC, 0xDD,  0, 0};
  MxPtr<MxCryptoMethod> m = s.session->createCryptoMethod();
  EXPECT_EQ(m->load(shortEntry.data(), static_cast<uint32_t>(shortEntry.size()), 3), shortEntry.size());
  EXPECT_EQ(m->getStatus(), 7u);
  EXPECT_EQ(m->sizeMax(2), 36u);
  Bytes kind2(64);
  EXPECT_EQ(statusOf([&] { m->save(kind2.data(), static_cast<uint32_t>(kind2.size()), 2); }),
            MxCryptoStatus::RecordInvalid);
  EXPECT_EQ(statusOf([&] { m->save(kind2.data(), static_cast<uint32_t>(kind2.size()), 3); }), MxStatus::NotReady);
  EXPECT_FALSE(m->matchesRecord(kind2.data(), 36, 2));
  // Without recipients: both sizes 0 load, and the record has nothing to verify with.
  const Bytes empty = {3, 0, 0x10, 0x66, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  MxPtr<MxCryptoMethod> e = s.session->createCryptoMethod();
  EXPECT_EQ(e->load(empty.data(), static_cast<uint32_t>(empty.size()), 0), empty.size());
  EXPECT_EQ(e->getStatus(), 6u);
  EXPECT_EQ(e->sizeMax(3), 14u);
}

// The engine's containers: 7zz reads an item strong-encrypted with AES-256 under a password,
// and refuses it under another password.
TEST(StrongEncryption, SevenZipReadsIt) {
  if (runCommand("command -v 7zz >/dev/null") != 0) GTEST_SKIP() << "7zz missing";
  TestCryptoSession s = makeCryptoSession();
  MxPtr<MxCryptoMethod> master = passwordMaster(s.session.get(), kPassword);
  Bytes plain(70000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
  Bytes kind2(12);
  master->save(kind2.data(), 12, 2);
  ZipTestItem item;
  item.versionNeeded = static_cast<uint16_t>(master->getVersionNeeded());
  item.flags = 0x0041;
  item.crc = zipCrc32(plain);
  item.uncompressedSize = plain.size();
  item.extra = extraField(0x0017, kind2);
  item.data = encryptItem(s.session.get(), master.get(), plain);
  const std::string dir = scratchFolder("strong7z");
  writeFileBytes(dir + "/a.zip", buildZip(item));
  ASSERT_EQ(runCommand("cd " + dir + " && 7zz x -y -p'" + kPassword + "' -oout a.zip >log 2>&1"), 0)
      << readFileBytes(dir + "/log").size();
  EXPECT_EQ(readFileBytes(dir + "/out/data.bin"), plain);
  EXPECT_NE(runCommand("cd " + dir + " && 7zz x -y -pwrong -owrong a.zip >log2 2>&1"), 0);
}

}  // namespace
