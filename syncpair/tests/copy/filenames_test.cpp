// Encrypted file names: the format against openssl, the name IV, decryption refusals for
// names that are not safe, the strict name test, and the handler's key choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <ostplatform/utf.h>

#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "foundation/cryptohelper.h"
#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/textutil.h"
#include "logcapture.h"
#include "scratchdir.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;

const std::string kKey5 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKey3 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  Ostrel::CryptoHelper().hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), out);
  return out;
}

// An encrypted name around any bytes, as another writer could make it.
std::string sealRaw(std::string bytes, const std::string& key, const std::string& seq) {
  std::string iv = Ostrel::fnIV();
  Ostrel::CryptoHelper c;
  int len = static_cast<int>(bytes.size());
  unsigned char* out = c.encryptBufferAES(reinterpret_cast<unsigned char*>(bytes.data()), &len, key,
                                          reinterpret_cast<unsigned char*>(iv.data()), 16);
  EXPECT_NE(out, nullptr);
  const std::string b64 = c.base64UrlEncode(out + 16, len - 16);
  std::free(out);
  return "v)0," + seq + "," + b64 + ".ostrel";
}

std::u16string w(const std::string& s) { return ostp::fromNative(s); }

TEST(FileNames, NameIvIsTheMd5OfTheSeed) {
  static_assert(sizeof Ostrel::kNameIvSeed == 17);
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  ostest::ScratchDir dir;
  const std::string seed(reinterpret_cast<const char*>(Ostrel::kNameIvSeed), sizeof Ostrel::kNameIvSeed);
  const std::filesystem::path f = dir.write("seed", seed);
  EXPECT_EQ(hex(Ostrel::fnIV()), run("openssl dgst -md5 -r " + f.string() + " | cut -c1-32"));
  EXPECT_EQ(Ostrel::fnIV().size(), 16u);
}

TEST(FileNames, EncryptionMatchesOpensslAndDecryptsBack) {
  if (std::system("command -v openssl >/dev/null && command -v basenc >/dev/null") != 0)
    GTEST_SKIP() << "no openssl or basenc";
  ostest::LogCapture quiet(Ostrel::Log::cryptoHelper());
  ostest::ScratchDir dir;
  const std::string iv = hex(Ostrel::fnIV());
  const struct {
    std::u16string name;
    size_t b64;
  } cases[] = {
      {u"a", 24},
      {u"fifteen-bytes.x", 24},
      {u"sixteen-bytes.xy", 44},
      {u"thirty-one-bytes-long-name.text", 44},
      {u"thirty-two-bytes-long-name.texts", 64},
      {u"forty-seven-bytes-long-name-for-the-tables.text", 64},
      {u"Gr\u00fc\u00dfe \u65e5\u672c.txt", 44},  // 18 bytes
      {u"smile \xD83D\xDE00.txt", 44},           // beyond the basic plane: 6 bytes, 16 in all
  };
  for (const auto& c : cases) {
    std::string utf8;
    Ostrel::wideToUtf8(c.name, utf8);
    const std::string enc = Ostrel::fnEncrypt(c.name, kKey5, "7");
    const std::filesystem::path plain = dir.write("plain", utf8);
    const std::string b64 = run("openssl enc -aes-256-cbc -K " + kKey5 + " -iv " + iv + " -in " + plain.string() +
                                " | basenc --base64url -w0");
    EXPECT_EQ(enc, "v)0,7," + b64 + ".ostrel") << utf8;
    EXPECT_EQ(b64.size(), c.b64) << utf8;
    if (utf8.size() < 16) {
      EXPECT_EQ(b64.substr(b64.size() - 2), "==") << utf8;
    }
    // Fixed IV: the same name, key and sequence always give the same text.
    EXPECT_EQ(Ostrel::fnEncrypt(c.name, kKey5, "7"), enc);
    // The suffix in any case; the sequence field is not read.
    EXPECT_EQ(Ostrel::fnDecrypt(enc, kKey5), c.name) << utf8;
    EXPECT_EQ(Ostrel::fnDecrypt("v)0,99," + b64 + ".OsTrEl", kKey5), c.name) << utf8;
    EXPECT_TRUE(Ostrel::isEncryptedFileName(w(enc))) << utf8;
  }
}

TEST(FileNames, WhatCannotBeEncrypted) {
  EXPECT_EQ(Ostrel::fnEncrypt(u"", kKey5, "1"), "");
  EXPECT_EQ(Ostrel::fnEncrypt(u"lone \xD800 high", kKey5, "1"), "");
  EXPECT_EQ(Ostrel::fnEncrypt(u"lone \xDC00 low", kKey5, "1"), "");
  for (const char* seq : {"", "x", "1,2", "../1", "2147483648", "-"}) EXPECT_EQ(Ostrel::fnEncrypt(u"a", kKey5, seq), "") << seq;
  EXPECT_NE(Ostrel::fnEncrypt(u"a", kKey5, "-2147483648"), "");
}

TEST(FileNames, DecryptionRefusesWhatIsNotASafeName) {
  ostest::LogCapture quiet(Ostrel::Log::cryptoHelper());
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {"\xED\xA0\xBD\xED\xB8\x80 pair", true},  // a surrogate pair, three bytes each
      {std::string(255, 'n'), true},
      {"a\x7f" "b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\nend", false},
      {std::string(256, 'n'), false},
      {"\xFF\xFE", false},
      {"\xC0\xAF", false},                  // "/" in an over-long form
      {"\xE0\x80\xAF", false},              // the same in three bytes
      {"\xED\xA0\x80 alone", false},        // a high surrogate without its partner
      {"\xED\xB0\x80", false},              // a low surrogate on its own
      {"\xF4\x90\x80\x80", false},          // beyond U+10FFFF
      {"\xC3", false},                      // cut short
  };
  for (const auto& c : cases) {
    const std::string name = sealRaw(c.bytes, kKey5, "1");
    const std::u16string plain = Ostrel::fnDecrypt(name, kKey5);
    EXPECT_EQ(!plain.empty(), c.ok) << hex(c.bytes);
  }
  const std::string good = sealRaw("report.pdf", kKey5, "1");
  EXPECT_EQ(Ostrel::fnDecrypt(good, kKey3), u"");               // wrong key: padding check
  EXPECT_EQ(Ostrel::fnDecrypt("v)0,1", kKey5), u"");            // too few fields
  EXPECT_EQ(Ostrel::fnDecrypt("v)0,1,AAAA.ostrel", kKey5), u"");  // not whole blocks
}

TEST(FileNames, OnlyTheWholeFormatCountsAsEncrypted) {
  const std::u16string b64 = u"AAAAAAAAAAAAAAAAAAAAAA==";  // one block
  const struct {
    std::u16string name;
    bool encrypted;
  } cases[] = {
      {u"v)0,5," + b64 + u".ostrel", true},
      {u"v)0,-5," + b64 + u".OSTREL", true},
      {u"v)0,5," + std::u16string(41, u'A') + u"-_=.ostrel", true},  // two blocks, 44
      {u"v)0,5," + b64, false},                       // no suffix
      {u"v)0 notes.txt", false},                      // a user's name with the marker
      {u"v)0,x," + b64 + u".ostrel", false},
      {u"v)0,2147483648," + b64 + u".ostrel", false},
      {u"v)0,5,,x.ostrel", false},
      {u"v)0,5,AAAA.ostrel", false},                  // 3 bytes: not a block
      {u"v)0,5,AAAAAAAAAAAAAAAAAAAAAA=A.ostrel", false},
      {u"v)0,5,AAAAAAAAAAAAAAAAAAAAAA+/.ostrel", false},  // standard alphabet
      {u"v)0,5,AAAAAAAAAAAAAAAAAAAAAAA.ostrel", false},   // not a multiple of 4
      {u"V)0,5," + b64 + u".ostrel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ostrel::isEncryptedFileName(c.name), c.encrypted) << ostp::toNative(c.name);
}

class HandlerNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("in");
    dir.mkdir("out");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    // The default asset carries sequence 5; the key of sequence 3 is still known.
    h.setAssetKey("A", 5, kKey5, u"");
    h.setAssetKey("A", 3, kKey3, u"");
    h.setNotifier([this](const std::u16string& type, const std::u16string& message, const std::u16string& more) {
      notes.push_back(ostp::toNative(type + u"|" + message + u"|" + more));
    });
  }
  ostest::ScratchDir dir;
  CryptoSyncCopyHandler h;
  std::vector<std::string> notes;
};

TEST_F(HandlerNames, EncryptsWithTheKeyOfThePathAndDecryptsByTheNamesSequence) {
  ASSERT_EQ(h.defaultAsset, "A:5");
  std::u16string out;
  EXPECT_TRUE(h.encryptFilename(dir.wide("out/sub/x.txt"), out));
  EXPECT_EQ(out, w(Ostrel::fnEncrypt(u"x.txt", kKey5, "5")));
  EXPECT_TRUE(h.decryptFilename(dir.wide("out/sub/") + out, out));
  EXPECT_EQ(out, u"x.txt");
  // A name written under the older key: its own sequence picks the key.
  const std::u16string old = w(Ostrel::fnEncrypt(u"old.txt", kKey3, "3"));
  EXPECT_TRUE(h.decryptFilename(dir.wide("out/") + old, out));
  EXPECT_EQ(out, u"old.txt");
  // Names already in the wanted form pass unchanged.
  EXPECT_TRUE(h.encryptFilename(dir.wide("out/") + old, out));
  EXPECT_EQ(out, old);
  EXPECT_TRUE(h.decryptFilename(dir.wide("out/plain.txt"), out));
  EXPECT_EQ(out, u"plain.txt");
  // A user's name that starts with the marker is encrypted like any other.
  EXPECT_TRUE(h.encryptFilename(dir.wide("in/v)0 notes.txt"), out));
  EXPECT_TRUE(Ostrel::isEncryptedFileName(out));
  EXPECT_TRUE(notes.empty());
}

TEST_F(HandlerNames, WithoutAKeyTheNameStaysAsItIs) {
  CryptoSyncCopyHandler bare;
  bare.setInsideFolder(dir.wide("in"));
  bare.setOutsideFolder(dir.wide("out"));
  std::u16string out;
  EXPECT_FALSE(bare.encryptFilename(dir.wide("out/x.txt"), out));
  EXPECT_EQ(out, u"x.txt");
  const std::u16string enc = w(Ostrel::fnEncrypt(u"x.txt", kKey5, "5"));
  EXPECT_FALSE(bare.decryptFilename(dir.wide("out/") + enc, out));
  EXPECT_EQ(out, enc);
  // Sequence 9 was never delivered.
  const std::u16string newer = w(Ostrel::fnEncrypt(u"x.txt", kKey5, "9"));
  EXPECT_FALSE(h.decryptFilename(dir.wide("out/") + newer, out));
  EXPECT_EQ(out, newer);
}

TEST_F(HandlerNames, NamesThatCannotBeMappedAreReportedOnceAndKept) {
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  ostest::LogCapture quiet(Ostrel::Log::cryptoHelper());
  std::u16string out;
  // Written by someone holding the key: a name that would leave its folder, and damage.
  const std::u16string hostile = w(sealRaw("../../escape", kKey5, "5"));
  EXPECT_FALSE(h.decryptFilename(dir.wide("out/") + hostile, out));
  EXPECT_FALSE(h.decryptFilename(dir.wide("out/") + hostile, out));
  EXPECT_EQ(out, hostile);
  std::u16string damaged = w(Ostrel::fnEncrypt(u"x.txt", kKey5, "5"));
  damaged[8] = damaged[8] == u'A' ? u'B' : u'A';
  EXPECT_FALSE(h.decryptFilename(dir.wide("out/") + damaged, out));
  EXPECT_EQ(out, damaged);
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Couldn't decrypt name"));
  ASSERT_EQ(notes.size(), 2u);
  const std::string hostilePath = ostp::toNative(dir.wide("out/") + hostile);
  EXPECT_EQ(notes[0], "ERROR|Could not decrypt the file name of " + hostilePath + "|" +
                          ostp::toNative(Ostrel::jsonObject({{u"fullpath", dir.wide("out/") + hostile}})));
}

TEST_F(HandlerNames, SwitchIsOffUntilSet) {
  EXPECT_FALSE(h.isFNE());
  h.setFNE(true);
  EXPECT_TRUE(h.isFNE());
  h.setFNE(false);
  EXPECT_FALSE(h.isFNE());
}

}  // namespace
