/*
 * Checks traditional ZIP encryption at three levels: the key schedule, the encrypting and
 * decrypting stream filters, and archives exchanged with zip, unzip and Python. Encrypted data
 * starts with a 12-byte header whose last byte lets a reader reject most wrong passwords, and the
 * item's flags decide what that byte is compared with. The cipher keeps a running key state that
 * depends on all bytes before, so header and data must pass through it in order. Other tests cover
 * rewinding, wiping the keys on close and the refusal in restricted mode.
 */
#include <gtest/gtest.h>

#include <string>

#include "CryptoTestSupport.h"
#include "MxArchive/MxStream.h"
#include "MxTestStatus.h"
#include "ZipTestArchive.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/MarlixDecryptStream.h"
#include "crypto/MarlixEncryptStream.h"
#include "crypto/TradCrypt.h"
#include "crypto/TradCryptStream.h"

namespace {

// Placed between single quotes in shell commands and in a Python literal, so it must not contain a
// single quote itself.
const std::string kPassword = "Tr4d!tional";

// Repeats a 20-character phrase and raises the characters by one after every 997 bytes, so that
// blocks far apart differ. At i = 2000 the phrase gives 't' and 2000 / 997 adds 2, which makes
// 'v'.
Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("the quick brown fox "[i % 20] + (i / 997));
  return b;
}

MxPtr<MxStream> memoryOf(const Bytes& data) {
  MxPtr<MxStream> s = mxCreateMemoryStream(nullptr, static_cast<uint32_t>(data.size()));
  s->write(data.data(), static_cast<uint32_t>(data.size()));
  // Writing leaves the position at the end; without the rewind a reader would find no data.
  s->seek(0, MxSeek::Begin, 0);
  return s;
}

// Returns the 12-byte header followed by the encrypted data. The item supplies the value for the
// check byte. The filter is not closed before the target is read, so everything must have arrived
// there when write returns.
Bytes encryptWithFilter(const Bytes& plain, FakeZipItem& item, const std::string& password) {
  MxPtr<MxStream> target = mxCreateMemoryStream(nullptr, static_cast<uint32_t>(plain.size() + 12));
  MxPtr<MxStream> enc = MarlixEncryptStream::create(target.get(), password.data(), static_cast<uint32_t>(password.size()),
                                                    &item, 1024);
  EXPECT_EQ(enc->write(plain.data(), static_cast<uint32_t>(plain.size())), plain.size());
  Bytes out(plain.size() + 12);
  target->seek(0, MxSeek::Begin, 0);
  EXPECT_EQ(target->read(out.data(), static_cast<uint32_t>(out.size())), out.size());
  return out;
}

TEST(TradCrypt, KeySchedule) {
  TradCryptKeys k;
  tradInitKeys("", 0, k);
  // An empty password mixes nothing in, so the three start values of the cipher remain.
  EXPECT_EQ(k.key0, 0x12345678u);
  EXPECT_EQ(k.key1, 0x23456789u);
  EXPECT_EQ(k.key2, 0x34567890u);
  // crc32Update works on the raw register: the caller passes the all-ones start value and inverts
  // the result. 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(~crc32Update("123456789", 9, 0xFFFFFFFFu), 0xCBF43926u);
  // Round trip in place and across buffers.
  const Bytes plain = sample(300);
  Bytes buf = plain, back(300);
  // Each direction needs its own state, since every processed byte changes it. Both start from the
  // same password and stay in step because both are advanced by the plain bytes.
  TradCryptKeys e, d;
  tradInitKeys("pw", 2, e);
  tradInitKeys("pw", 2, d);
  tradEncryptBuffer(buf.data(), buf.data(), 300, e);
  EXPECT_NE(buf, plain);
  tradDecryptBuffer(buf.data(), back.data(), 300, d);
  EXPECT_EQ(back, plain);
}

TEST(TradCrypt, CheckByteAndHeaderBuffer) {
  // A fixed header: the 11 bytes are random in real use, fixed here so every wrong password
  // fails the same way.
  FakeZipItem item;
  item.crc = 0xA1B2C3D4;
  item.flags = 0x0009;  // data descriptor: the check byte is the high byte of the DOS time
  Bytes header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, static_cast<uint8_t>(item.dosDateTime >> 8)};
  TradCryptKeys k;
  tradInitKeys(kPassword.data(), static_cast<uint32_t>(kPassword.size()), k);
  tradEncryptBuffer(header.data(), header.data(), 12, k);
  const Bytes plain = sample(100);
  Bytes data = header;
  Bytes body = plain;
  // Goes on with the state the header left in k. Starting again from the password would give data
  // that the filter cannot read.
  tradEncryptBuffer(body.data(), body.data(), 100, k);
  data.insert(data.end(), body.begin(), body.end());

  MxPtr<MxStream> source = memoryOf(data);
  MxBuffer kept;
  // A wrong password gives a null stream, not an error. The encrypted header stays in kept,
  // because the source has already moved past it and the next attempt needs it.
  EXPECT_FALSE(MarlixDecryptStream::create(source.get(), "wrong", 5, &item, kept, 64));
  EXPECT_EQ(kept.size(), 12u);
  // The header is not read again for the next password.
  MxPtr<MxStream> dec = MarlixDecryptStream::create(source.get(), kPassword.data(),
                                                    static_cast<uint32_t>(kPassword.size()), &item, kept, 64);
  ASSERT_TRUE(dec);
  EXPECT_EQ(readAll(dec.get(), 30), plain);
  EXPECT_EQ(dec->seek(0, MxSeek::Current, 0), 100u);
  // Going back to the start is possible because the filter keeps the key state from just after the
  // header. Position 5 is refused below, as its state is only reached by decrypting the bytes
  // before it.
  EXPECT_EQ(dec->seek(0, MxSeek::Begin, 0), 0u);
  EXPECT_EQ(readAll(dec.get(), 7), plain);
  EXPECT_EQ(statusOf([&] { dec->seek(5, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { dec->write("x", 1); }), MxStatus::NotWritable);

  // Without the data descriptor the check byte is the CRC's top byte.
  item.flags = 0x0001;
  // An empty buffer makes create read the header anew, hence the rewind of the source. The check
  // now expects 0xA1 from the CRC, while the header holds the time byte, so even the right
  // password is turned down.
  MxBuffer again;
  source->seek(0, MxSeek::Begin, 0);
  EXPECT_FALSE(MarlixDecryptStream::create(source.get(), kPassword.data(), static_cast<uint32_t>(kPassword.size()),
                                           &item, again, 64));

  // One byte short of the 12-byte header.
  MxPtr<MxStream> shortSource = memoryOf(Bytes(11, 0));
  MxBuffer empty;
  EXPECT_EQ(statusOf([&] { MarlixDecryptStream::create(shortSource.get(), "pw", 2, &item, empty, 64); }),
            MxCryptoStatus::CorruptHeader);
  EXPECT_EQ(statusOf([&] { MarlixDecryptStream::create(source.get(), "pw", 0, &item, empty, 64); }),
            MxStatus::InvalidArgument);
}

// The key state of a filter, read through a member pointer of a class derived from it.
struct KeyStateOf : TradCryptStream {
  // Naming the members through the derived class gives access to them, and the resulting pointers
  // work on any TradCryptStream, so no KeyStateOf object is needed. A stream of another kind gives
  // false.
  static bool wiped(MxStream* s) {
    auto* t = dynamic_cast<TradCryptStream*>(static_cast<FilteredStream*>(s->getInterface(MxClsid::FilteredStream)));
    if (!t) return false;
    const TradCryptKeys& saved = t->*(&KeyStateOf::savedKeys_);
    const TradCryptKeys& keys = t->*(&KeyStateOf::keys_);
    return saved.key0 == 0 && saved.key1 == 0 && saved.key2 == 0 && keys.key0 == 0 && keys.key1 == 0 &&
           keys.key2 == 0;
  }
};

// Closing either filter wipes its keys, which are as good as the password.
TEST(TradCrypt, CloseWipesTheKeys) {
  FakeZipItem item;
  item.crc = 0x01020304;
  const Bytes plain = sample(50);
  MxPtr<MxStream> target = mxCreateMemoryStream(nullptr, 100);
  MxPtr<MxStream> enc = MarlixEncryptStream::create(target.get(), kPassword.data(),
                                                    static_cast<uint32_t>(kPassword.size()), &item, 16);
  enc->write(plain.data(), static_cast<uint32_t>(plain.size()));
  // Shows that the keys are nonzero while the filter is in use; otherwise the check after close
  // would prove nothing.
  EXPECT_FALSE(KeyStateOf::wiped(enc.get()));
  enc->close();
  EXPECT_TRUE(KeyStateOf::wiped(enc.get()));

  MxPtr<MxStream> source = memoryOf(encryptWithFilter(plain, item, kPassword));
  MxBuffer header;
  MxPtr<MxStream> dec = MarlixDecryptStream::create(source.get(), kPassword.data(),
                                                    static_cast<uint32_t>(kPassword.size()), &item, header, 16);
  ASSERT_TRUE(dec);
  EXPECT_EQ(readAll(dec.get(), 16), plain);
  EXPECT_FALSE(KeyStateOf::wiped(dec.get()));
  // Wipes both the running keys and the copy kept for rewinding. Reading afterwards reports
  // NotOpen.
  dec->close();
  EXPECT_TRUE(KeyStateOf::wiped(dec.get()));
  EXPECT_EQ(statusOf([&] { dec->read(header.base(), 1); }), MxStatus::NotOpen);
}

TEST(TradCrypt, RefusedInRestrictedMode) {
  FakeZipItem item;
  MxPtr<MxStream> target = mxCreateMemoryStream(nullptr, 64);
  // Applies to the whole process, so it is switched off right after the check. The second call
  // then gets as far as its missing item and reports InvalidArgument.
  setRestrictedCryptoMode();
  EXPECT_EQ(statusOf([&] { MarlixEncryptStream::create(target.get(), "pw", 2, &item, 64); }), MxCryptoStatus::Restricted);
  clearRestrictedCryptoModeForTest();
  EXPECT_EQ(statusOf([&] { MarlixEncryptStream::create(target.get(), "pw", 2, nullptr, 64); }), MxStatus::InvalidArgument);
}

// Archives of zip -P read here; ours read by unzip -P and python3's zipfile.
TEST(TradCrypt, InteropWithZipUnzipAndPython) {
  if (runCommand("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) GTEST_SKIP() << "zip missing";
  const std::string dir = scratchFolder("tradzip");
  const Bytes plain = sample(20000);
  writeFileBytes(dir + "/data.bin", plain);
  // With -0 the data is stored uncompressed, so decrypting alone must give back the file.
  ASSERT_EQ(runCommand("cd " + dir + " && zip -q -0 -P '" + kPassword + "' theirs.zip data.bin"), 0);
  const ZipTestItem theirs = readFirstZipItem(readFileBytes(dir + "/theirs.zip"));
  ASSERT_EQ(theirs.flags & 1, 1);
  FakeZipItem item;
  // Flags, CRC and time are copied from the archive because the check byte is compared with one of
  // them.
  item.flags = theirs.flags;
  item.crc = theirs.crc;
  item.dosDateTime = theirs.dosDateTime;
  MxPtr<MxStream> source = memoryOf(theirs.data);
  MxBuffer header;
  MxPtr<MxStream> dec = MarlixDecryptStream::create(source.get(), kPassword.data(),
                                                    static_cast<uint32_t>(kPassword.size()), &item, header, 1024);
  ASSERT_TRUE(dec);
  EXPECT_EQ(readAll(dec.get()), plain);

  // Covers both sources of the check byte: the CRC for 0x0001, the DOS time for 0x0009.
  for (uint16_t flags : {0x0001, 0x0009}) {
    FakeZipItem mine;
    mine.flags = flags;
    mine.crc = zipCrc32(plain);
    ZipTestItem out;
    out.flags = flags;
    out.crc = mine.crc;
    out.dosDateTime = mine.dosDateTime;
    out.uncompressedSize = plain.size();
    out.data = encryptWithFilter(plain, mine, kPassword);
    // The descriptor is the signature and three 32-bit values, low byte first, 16 bytes in all.
    // The stored size includes the encryption header, so here it is 20012 against 20000 plain
    // bytes.
    if (flags & 0x08)  // sizes and CRC also in a data descriptor after the data
      for (uint32_t v : {0x08074b50u, out.crc, static_cast<uint32_t>(out.data.size()), static_cast<uint32_t>(plain.size())})
        for (int i = 0; i < 4; ++i) out.trailer.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const Bytes zip = buildZip(out);
    writeFileBytes(dir + "/ours.zip", zip);
    EXPECT_EQ(runCommand("cd " + dir + " && unzip -p -P '" + kPassword + "' ours.zip data.bin > unzipped.bin"), 0) << flags;
    EXPECT_EQ(readFileBytes(dir + "/unzipped.bin"), plain) << flags;
    // Prefers the system's python3 and otherwise takes the one found on the path.
    EXPECT_EQ(runCommand("cd " + dir + " && $( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3) -c \"import zipfile,sys; d=zipfile.ZipFile('ours.zip').read('data.bin', pwd=b'" +
                         kPassword + "'); open('py.bin','wb').write(d)\""),
              0)
        << flags;
    EXPECT_EQ(readFileBytes(dir + "/py.bin"), plain) << flags;
  }
}

}  // namespace
