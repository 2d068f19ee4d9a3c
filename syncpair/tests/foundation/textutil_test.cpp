/*
 * Pins the conversion between UTF-8 and UTF-16 and the case-insensitive text helpers. Both
 * converters return a success flag and also write a sentinel text to the output when they fail, so
 * the tests check both. Decoding accepts more forms than strict UTF-8 does, and encoding does not
 * join surrogate pairs, so a conversion there and back need not return the original bytes.
 */
#include "foundation/textutil.h"

#include <gtest/gtest.h>

namespace {

using Ostrel::kNarrowConvError;
using Ostrel::kWideConvError;

TEST(TextConvert, Utf8ToWideTable) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00. In the over-long row F8 80 80 81 81, the last two bytes carry 1 and 1, so
  // the value is 1 * 64 + 1 = 0x41, the letter A.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    // Holds the expected output for failures too, which is then the sentinel. The NUL results are
    // built with a count, since a literal would end at the NUL and compare as empty.
    std::u16string units;
  } cases[] = {
      {"empty", "", true, u""},
      {"e acute", "\xC3\xA9", true, u"\u00E9"},
      {"lone E9", "\xE9", false, kWideConvError},
      {"cut-off euro", "\xE2\x82", false, kWideConvError},
      {"euro", "\xE2\x82\xAC", true, u"\u20AC"},
      // Beyond the basic plane the value becomes its surrogate pair, never its low 16 bits.
      {"grinning face", "\xF0\x9F\x98\x80", true, std::u16string{0xD83D, 0xDE00}},
      {"over-long zero", "\xC0\x80", true, std::u16string(1, u'\0')},
      {"encoded surrogate", "\xED\xA0\x80", true, std::u16string{0xD800}},
      {"six-byte pair", "\xED\xA0\xBD\xED\xB8\x80", true, std::u16string{0xD83D, 0xDE00}},
      {"stray continuation", "a\x80", false, kWideConvError},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kWideConvError},
      // Five- and six-byte forms are read in full: only their value decides.
      {"five-byte over-long A", "\xF8\x80\x80\x81\x81", true, u"A"},
      {"six-byte over-long zero", "\xFC\x80\x80\x80\x80\x80", true, std::u16string(1, u'\0')},
      {"five-byte above U+10FFFF", "\xF8\x88\x80\x80\x80", false, kWideConvError},
      {"six-byte cut off", "\xFD\x80\x80\x80\x80", false, kWideConvError},
      {"byte-order mark kept", "\xEF\xBB\xBF" "a", true, u"\uFEFFa"},
      {"own sentinel", "_#?OST_CONV_ERR@!-1", false, kWideConvError},
  };
  for (const auto& c : cases) {
    // Starts with other text to prove that the output is replaced and not appended to, even for
    // empty input.
    std::u16string out = u"junk";
    EXPECT_EQ(Ostrel::utf8ToWide(c.bytes, out), c.ok) << c.name;
    EXPECT_EQ(out, c.units) << c.name;
  }
}

// 0xD83D becomes ED A0 BD and 0xDE00 becomes ED B8 80, six bytes where standard UTF-8 has the four
// F0 9F 98 80. utf8ToWide reads both forms to the same pair.
TEST(TextConvert, WideToUtf8EncodesEachUnitOnItsOwn) {
  const struct {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(Ostrel::wideToUtf8(c.units, out));
    EXPECT_EQ(out, c.bytes);
    std::u16string back;
    EXPECT_TRUE(Ostrel::utf8ToWide(out, back));
    EXPECT_EQ(back, c.units);
  }
  std::string out;
  // Text that equals the sentinel counts as a failure, because a caller that looks only at the
  // output could not tell the two apart.
  EXPECT_FALSE(Ostrel::wideToUtf8(u"_#?OST_CONV_ERR@!-0", out));
  EXPECT_EQ(out, kNarrowConvError);
}

TEST(TextCase, HelpersFoldOnlyAsciiLetters) {
  EXPECT_TRUE(Ostrel::equalsNoCase(u"ABC", u"abc"));
  EXPECT_FALSE(Ostrel::equalsNoCase(u"\u00C4", u"\u00E4"));
  EXPECT_TRUE(Ostrel::startsWithNoCase(u"/IN/a.txt", u"/in/"));
  EXPECT_FALSE(Ostrel::startsWithNoCase(u"/in", u"/in/"));
  EXPECT_TRUE(Ostrel::endsWithNoCase(u"Report.OSTREL", u".ostrel"));
  EXPECT_TRUE(Ostrel::endsWithNoCase(u"anything", u""));
  EXPECT_TRUE(Ostrel::endsWithNoCase(u"", u""));
  EXPECT_TRUE(Ostrel::endsWithNoCaseUtf8("Report.OSTREL", ".ostrel"));
  EXPECT_FALSE(Ostrel::endsWithNoCaseUtf8("x", ".ostrel"));
}

TEST(TextCase, ReplaceSuffix) {
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"Report.OSTREL", u".ostrel", u""), u"Report");
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"MyReport.Ostrel", u".ostrel", u".txt"), u"MyReport.txt");
  // Empty text stays empty although the empty suffix matches it. With text present, as in the next
  // case, an empty suffix means the replacement is appended.
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"", u"", u"x"), u"");
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"name", u"", u".ostrel"), u"name.ostrel");
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"a.doc", u".ostrel", u""), u"a.doc");
  EXPECT_EQ(Ostrel::replaceSuffixNoCase(u"rel", u".ostrel", u""), u"rel");
  EXPECT_EQ(Ostrel::replaceSuffixNoCaseUtf8("Report.OSTREL", ".ostrel", ""), "Report");
  EXPECT_EQ(Ostrel::replaceSuffixNoCaseUtf8("", "", "x"), "");
}

}  // namespace
