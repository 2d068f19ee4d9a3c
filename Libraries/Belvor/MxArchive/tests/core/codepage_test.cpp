// Code-page conversions against iconv's own tables, and the failure statuses of both the
// certificate-library functions and the exported conversions.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/CertlibText.h"
#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "MxArchive/MxString.h"

namespace {

// What iconv itself makes of one byte in the named code page, or nothing when undefined.
std::optional<char16_t> iconvDecode(const char* codePage, unsigned char byte) {
  // The explicit byte order in the name keeps iconv from writing a byte order mark, so one decoded
  // character fills just two bytes, low byte first.
  iconv_t cd = iconv_open("UTF-16LE", codePage);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << codePage;
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* src = in;
  char* dst = out;
  size_t inLeft = 1, outLeft = sizeof out;
  const size_t r = iconv(cd, &src, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // Anything but exactly one UTF-16 unit counts as undefined, be it an iconv error or an output of
  // another length.
  if (r == static_cast<size_t>(-1) || dst - out != 2) return std::nullopt;
  // Both bytes pass through unsigned char, or one of 0x80 and above would be sign-extended over
  // the other half. For 0x80 in CP1252 iconv writes AC 20, which joins to 0x20AC.
  return static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                               (static_cast<unsigned char>(out[1]) << 8));
}

// The parameter pairs the number the library knows a code page by with the name iconv knows it by.
class SingleByteCodePage : public ::testing::TestWithParam<std::pair<uint32_t, const char*>> {};

TEST_P(SingleByteCodePage, EveryByteRoundTripsAsIconvMapsIt) {
  const auto [codePage, iconvName] = GetParam();
  int defined = 0;
  // Zero is left out because the way back measures the text by its NUL: U+0000 would look like an
  // empty text, which converts to a null pointer.
  for (int b = 1; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const std::optional<char16_t> expected = iconvDecode(iconvName, static_cast<unsigned char>(b));
    MxBuffer wide;
    if (!expected) {
      EXPECT_EQ(statusOf([&] { mxCode2Unicode(wide, &byte, 1, codePage); }), MxStatus::NoMapping)
          << b;
      // A byte without a character leaves nothing to convert back.
      continue;
    }
    ++defined;
    const char16_t* w = mxCode2Unicode(wide, &byte, 1, codePage);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], *expected) << b;
    EXPECT_EQ(w[1], 0);
    // One UTF-16 unit and its NUL, two bytes each; the buffer's size counts the terminator.
    EXPECT_EQ(wide.size(), 4u);
    MxBuffer narrow;
    // A wrong start value, so that the 1 expected below must have been written by the call.
    uint32_t len = 99;
    const char* n = mxUnicode2Code(narrow, w, MxNpos, &len, codePage);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(n[0], byte) << b;
    EXPECT_EQ(n[1], 0);
  }
  // Keeps the test from passing on refusals alone, should iconv reject nearly every byte.
  EXPECT_GT(defined, 200);
}

INSTANTIATE_TEST_SUITE_P(CodePages, SingleByteCodePage,
                         ::testing::Values(std::make_pair(1252u, "CP1252"),
                                           std::make_pair(437u, "CP437"),
                                           std::make_pair(850u, "CP850")));

// A text of ASCII alone comes out as iconv makes it, in the code pages that keep ASCII as it
// is and in those that do not (UTF-16, EBCDIC); a text with one character beyond ASCII too
// (refused where the code page has no such character).
TEST(CodePage, AsciiTextsAsIconvConvertsThem) {
  // Holds 0x01 to 0x7F, 127 characters; NUL is left out.
  std::u16string ascii;
  for (char16_t c = 1; c < 0x80; ++c) ascii += c;
  const struct {
    uint32_t codePage;
    const char* iconvName;
  } pages[] = {{MxCodePage::Utf8, "UTF-8"}, {20127, "ASCII"}, {437, "CP437"}, {850, "CP850"},
               {1252, "CP1252"},          {28591, "ISO-8859-1"}, {1200, "UTF-16LE"}, {1140, "CP1140"}};
  for (const auto& page : pages) {
    for (const std::u16string& text : {std::u16string(u"Content"), ascii, ascii + u"\u00E9"}) {
      SCOPED_TRACE(testing::Message() << page.iconvName << " length " << text.size());
      iconv_t cd = iconv_open(page.iconvName, "UTF-16LE");
      ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
      // Four bytes for each UTF-16 unit are enough for every page listed: UTF-8 needs at most
      // three, UTF-16 two and the others one.
      std::string expected(text.size() * 4, '\0');
      // iconv takes a pointer to non-const input although it only reads from it.
      char* src = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
      char* dst = expected.data();
      size_t inLeft = text.size() * 2, outLeft = expected.size();
      const bool converts = iconv(cd, &src, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1);
      iconv_close(cd);
      MxBuffer out;
      uint32_t len = 0;
      const auto size = static_cast<uint32_t>(text.size());
      if (!converts) {  // é in ASCII
        EXPECT_EQ(statusOf([&] { mxUnicode2Code(out, text.c_str(), size, &len, page.codePage); }), MxStatus::NoMapping);
        continue;
      }
      // Cuts off what iconv left unused. "Content" in UTF-16LE starts with 28 bytes, leaves 14 and
      // so keeps 14.
      expected.resize(expected.size() - outLeft);
      const char* bytes = mxUnicode2Code(out, text.c_str(), size, &len, page.codePage);
      ASSERT_NE(bytes, nullptr);
      // Compared by length, not as a C string, because ASCII in UTF-16LE has a zero in every
      // second byte.
      EXPECT_EQ(std::string(bytes, len), expected);
    }
  }
}

// The two settings belong to no object and outlast the test, so each change is put back. Later
// conversions to ANSI in this file count on 1252.
TEST(CodePage, AnsiAndOemDefaultsAndSettings) {
  EXPECT_EQ(mxGetAnsiCodePage(), 1252u);
  EXPECT_EQ(mxGetOemCodePage(), 437u);
  MxBuffer out;
  uint32_t len = 0;
  EXPECT_STREQ(mxUnicode2Code(out, u"\u00E9", MxNpos, &len, MxCodePage::Ansi), "\xE9");
  EXPECT_STREQ(mxUnicode2Code(out, u"\u00E9", MxNpos, &len, MxCodePage::Oem), "\x82");
  mxSetOemCodePage(850);
  // Code page 437 has no U+00D8, so this byte can only come from the new setting.
  EXPECT_STREQ(mxUnicode2Code(out, u"\u00D8", MxNpos, &len, MxCodePage::Oem), "\x9D");
  mxSetOemCodePage(437);
  mxSetAnsiCodePage(MxCodePage::Utf8);
  EXPECT_STREQ(mxUnicode2Code(out, u"\u00E9", MxNpos, &len, MxCodePage::Ansi), "\xC3\xA9");
  mxSetAnsiCodePage(1252);
}

TEST(CodePage, Utf8CarriesSurrogatePairsAndRefusesBrokenText) {
  // One byte for the letter, four for the surrogate pair and three for the euro sign make eight
  // bytes of UTF-8.
  const char16_t text[] = u"a\U0001F600\u20AC";
  MxBuffer out;
  uint32_t len = 0;
  const char* utf8 = mxUnicode2Code(out, text, MxNpos, &len, MxCodePage::Utf8);
  EXPECT_EQ(std::string(utf8, len), "a\xF0\x9F\x98\x80\xE2\x82\xAC");
  EXPECT_EQ(out.size(), len + 1);
  MxBuffer back;
  EXPECT_EQ(std::u16string(mxCode2Unicode(back, utf8, len, MxCodePage::Utf8)), text);

  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(statusOf([&] { mxUnicode2Code(out, lone, MxNpos, &len, MxCodePage::Utf8); }),
            MxStatus::NoMapping);
  // In turn an overlong slash, an encoded surrogate, a three-byte character cut after two bytes,
  // and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF"})
    EXPECT_EQ(statusOf([&] { mxCode2Unicode(back, bad, MxNpos, MxCodePage::Utf8); }),
              MxStatus::NoMapping)
        << bad;
}

TEST(CodePage, ExportedConversionStatusesAndEmptyInputs) {
  MxBuffer out;
  // The buffer starts out filled, so that finding it empty below proves the release.
  out.allocate(4);
  uint32_t len = 77;
  EXPECT_EQ(mxUnicode2Code(out, nullptr, MxNpos, &len, 1252), nullptr);
  EXPECT_TRUE(!out);  // released first
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mxUnicode2Code(out, u"", MxNpos, &len, 1252), nullptr);
  EXPECT_EQ(mxCode2Unicode(out, "", MxNpos, 1252), nullptr);
  EXPECT_TRUE(!out);
  // A character the page lacks and a page that does not exist are told apart by their statuses.
  EXPECT_EQ(statusOf([&] { mxUnicode2Code(out, u"\u4E2D", MxNpos, &len, 1252); }),
            MxStatus::NoMapping);
  EXPECT_EQ(statusOf([&] { mxUnicode2Code(out, u"x", MxNpos, &len, 99999); }),
            MxStatus::InvalidArgument);
  // An explicit length stops before the NUL and may cover only part of the text.
  EXPECT_STREQ(mxUnicode2Code(out, u"abc", 2, &len, 1252), "ab");
  EXPECT_EQ(len, 2u);
  // Five characters: the ï is the single byte 0xEF in 1252 but two bytes in UTF-8, hence the
  // length of 6 below.
  MxString s(u"na\u00EFve");
  s.convertToAnsi(out, &len);
  EXPECT_EQ(std::string(static_cast<const char*>(out), len), "na\xEFve");
  s.convertToMultiByte(out, &len, MxCodePage::Utf8);
  EXPECT_EQ(len, 6u);
}

// The source pointer lies inside the destination, so a conversion has to be done with its input
// before it releases or overwrites the buffer.
TEST(CodePage, ConvertsABuffersOwnContentsIntoIt) {
  MxBuffer b;
  b.assign("caf\xE9", 5);
  EXPECT_EQ(std::u16string(mxCode2Unicode(b, static_cast<const char*>(b), 4, 1252)), u"caf\u00E9");
  uint32_t len = 0;
  // The buffer now holds UTF-16, whose end is found by the NUL the previous call wrote.
  EXPECT_STREQ(mxUnicode2Code(b, static_cast<const char16_t*>(b), MxNpos, &len, MxCodePage::Utf8),
               "caf\xC3\xA9");
  EXPECT_EQ(len, 5u);
  // A failed conversion still leaves the buffer released.
  EXPECT_EQ(statusOf([&] { mxCode2Unicode(b, static_cast<const char*>(b), 5, 20127); }),
            MxStatus::NoMapping);
  EXPECT_TRUE(!b);
}

TEST(CertlibText, ConvertsIntoTaskMemoryWithStatusWords) {
  // A marker value: empty and null input return null without touching the status, while a
  // successful conversion sets it to 0.
  uint32_t status = 0xDEAD;
  uint32_t bytes = 5;
  EXPECT_EQ(certlibWideToMultiByte(u"", -1, &bytes, 1252, &status), nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(status, 0xDEADu);
  EXPECT_EQ(certlibWideToMultiByte(nullptr, 3, &bytes, 1252, &status), nullptr);
  EXPECT_EQ(certlibMultiByteToWide("", -1, 1252, &status), nullptr);
  EXPECT_EQ(status, 0xDEADu);

  char* narrow = certlibWideToMultiByte(u"\u00C4rger", -1, &bytes, MxCodePage::Utf8, &status);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bytes, 6u);  // without the NUL
  EXPECT_STREQ(narrow, "\xC3\x84rger");
  // The length counts bytes, and the first two are the whole Ä. The result is terminated all the
  // same, as the next line reads up to its NUL.
  char16_t* wide = certlibMultiByteToWide(narrow, 2, MxCodePage::Utf8, &status);
  EXPECT_EQ(std::u16string(wide), u"\u00C4");
  // Both results belong to the caller and go back through this function.
  certlibFreeText(narrow);
  certlibFreeText(wide);

  // Cleared before each failing call, so that the code found afterwards comes from that call.
  status = 0;
  EXPECT_EQ(certlibWideToMultiByte(u"\u4E2D", -1, &bytes, 437, &status), nullptr);
  EXPECT_EQ(status, kCertlibStatusNoTranslation);
  status = 0;
  EXPECT_EQ(certlibMultiByteToWide("\x81", -1, 1252, &status), nullptr);
  EXPECT_EQ(status, kCertlibStatusNoTranslation);
  status = 0;
  EXPECT_EQ(certlibMultiByteToWide("abc", -1, 99999, &status), nullptr);
  EXPECT_EQ(status, kCertlibStatusConversion);
}

}  // namespace
