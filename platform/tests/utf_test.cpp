/*
 * Checks the strict conversion between UTF-8 and UTF-16 in both directions. A table covers
 * decoding, generated texts cover encoding, and a last test covers the native forms, which throw
 * where the strict ones return false. Both strict functions must leave their output empty on
 * failure.
 */
#include "ostplatform/utf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::u16string units;
};

TEST(StrictUtf, DecodeTable) {
  // A code point above U+FFFF becomes two units: U+1F600 less 0x10000 is 0xF600, whose upper ten
  // bits give 0xD83D and lower ten 0xDE00.
  const DecodeCase cases[] = {
      {"empty", "", true, u""},
      {"ascii", "a/b.txt", true, u"a/b.txt"},
      {"two-byte", "\xC3\xA9", true, u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", true, u"\u20AC"},
      {"four-byte to surrogate pair", "\xF0\x9F\x98\x80", true, std::u16string{0xD83D, 0xDE00}},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, std::u16string{0xDBFF, 0xDFFF}},
      {"lone latin-1 byte", "\xE9", false, u""},
      {"stray continuation", "\x80", false, u""},
      {"cut-off sequence", "\xE2\x82", false, u""},
      {"over-long zero", "\xC0\x80", false, u""},
      {"over-long slash", "\xE0\x80\xAF", false, u""},
      {"encoded surrogate", "\xED\xA0\x80", false, u""},
      {"six-byte surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, u""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false, u""},
      {"bad continuation", "\xC3\x28", false, u""},
  };
  for (const auto& c : cases) {
    // The old content shows whether the output is replaced, also when decoding fails or the input
    // is empty.
    std::u16string out = u"junk";
    EXPECT_EQ(ostp::decodeUtf8(c.bytes, out), c.ok) << c.name;
    EXPECT_EQ(out, c.units) << c.name;
  }
}

TEST(StrictUtf, EncodeRoundTripsAndRefusesLoneSurrogates) {
  const std::u16string good[] = {u"", u"plain", u"\u00E9t\u00E9", u"\u20AC", std::u16string{0xD83D, 0xDE00, u'x'}};
  for (const auto& s : good) {
    std::string bytes;
    ASSERT_TRUE(ostp::encodeUtf8(s, bytes));
    std::u16string back;
    ASSERT_TRUE(ostp::decodeUtf8(bytes, back));
    EXPECT_EQ(back, s);
  }
  std::string bytes;
  ASSERT_TRUE(ostp::encodeUtf8(std::u16string{0xD83D, 0xDE00}, bytes));
  EXPECT_EQ(bytes, "\xF0\x9F\x98\x80");
  // One unit above 0x7F at every place of texts of every length up to three runs of eight:
  // the ASCII around it comes out as it is, the unit as its two bytes.
  for (size_t length = 1; length <= 25; ++length) {
    // The accented letter moves through each position, so that it falls at the start, inside and
    // at the end of a run of eight.
    for (size_t at = 0; at < length; ++at) {
      std::u16string s;
      std::string expected;
      for (size_t i = 0; i < length; ++i) {
        // Steps of seven within the 94 printable characters from '!' to '~' give no repeats in 25
        // places, so a lost or swapped character shows.
        const char c = static_cast<char>('!' + (i * 7) % 94);
        s += i == at ? u'\u00E9' : static_cast<char16_t>(c);
        expected += i == at ? std::string("\xC3\xA9") : std::string(1, c);
      }
      ASSERT_TRUE(ostp::encodeUtf8(s, bytes));
      EXPECT_EQ(bytes, expected) << "length " << length << ", at " << at;
      // The part before the accented letter is pure ASCII; with at 0 it is empty.
      ASSERT_TRUE(ostp::encodeUtf8(s.substr(0, at), bytes));
      EXPECT_EQ(bytes, expected.substr(0, at)) << "ASCII alone, length " << at;
    }
  }

  // A high surrogate alone, a low one without a high one before it, and a high one at the end of
  // the text.
  const std::u16string bad[] = {std::u16string{0xD800}, std::u16string{0xDC00, u'a'}, std::u16string{u'a', 0xD83D}};
  for (const auto& s : bad) {
    std::string out = "junk";
    EXPECT_FALSE(ostp::encodeUtf8(s, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(StrictUtf, NativeConversionsThrowOnInvalidText) {
  EXPECT_EQ(ostp::toNative(u"/tmp/\u00E9"), "/tmp/\xC3\xA9");
  EXPECT_EQ(ostp::fromNative("/tmp/\xC3\xA9"), u"/tmp/\u00E9");
  // Callers of the status functions see these as file-system errors like any other.
  for (const auto& call : {+[] { ostp::toNative(std::u16string{u'/', 0xD800}); },
                           +[] { ostp::fromNative("/tmp/\xFF"); }}) {
    try {
      call();
      ADD_FAILURE() << "invalid text must raise";
    } catch (const std::filesystem::filesystem_error& e) {
      // The error code carries the errno value for an invalid byte sequence, which is what callers
      // can test for.
      EXPECT_EQ(e.code().value(), EILSEQ);
    }
  }
}

}  // namespace
