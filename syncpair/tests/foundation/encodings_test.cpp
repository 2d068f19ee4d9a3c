/*
 * Checks the Base64, URL-safe Base64 and hex conversions in both directions, together with the
 * tests for whole texts. Base64 decoding does not report bad input: it stops at the first
 * character it does not know and returns the bytes it has so far. Hex decoding accepts wrong
 * digits too, but throws on an odd number of characters. The free functions and the CryptoHelper
 * methods are held to the same table of results.
 */
#include "foundation/cryptohelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Ostrel::base64Decode;
using Ostrel::base64Encode;
using Ostrel::CryptoHelper;

// Takes unsigned values, so bytes above 0x7f and zero bytes can be listed without casts or a
// string literal that ends early.
std::string bytesOf(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s += static_cast<char>(b);
  return s;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  CryptoHelper h;
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(h.encodeBase64(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
    EXPECT_EQ(h.decodeBase64(encoded), plain);
  }
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  // The fixed seed gives the same bytes in every run, so a failing length can be repeated.
  std::mt19937 gen(7);
  for (size_t n = 0; n < 100; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    const std::string text = base64Encode(bytes);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8 in
    // integer arithmetic.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(base64Decode(text), bytes) << n;
  }
  const std::string key = base64Encode(std::string(32, 'k'));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.find('='), 43u);
}

TEST(Base64, DecodingStopsAtTheFirstStranger) {
  // A character carries 6 bits. In an unfinished group two characters hold 12 bits and give one
  // byte, three hold 18 and give two, and a single one holds too few for a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v=Zm9v", "foo"},     // "=" in the middle ends the text
      {"Zm9v Zm9v", "foo"},     // space
      {"Zm9v\nYmFy", "foo"},    // Base64 broken into lines: first line only
      {"Zm9v-Zm9v", "foo"},     // URL-safe characters are strangers here
      {"Zm9v_Zm9v", "foo"},
      {"Zm9vY", "foo"},         // one leftover character gives nothing
      {"Zm9vYm", "foob"},       // two give one byte
      {"Zm9vYmE", "fooba"},     // three give two
      {"*Zm9v", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64Decode(text), bytes) << text;
}

TEST(Base64, UrlSafeFormSwapsTwoCharactersAndKeepsPadding) {
  CryptoHelper h;
  // In groups of 6 bits these bytes read 62, 63, 62, 63, so the text consists only of the two
  // characters in which the alphabets differ.
  const std::string b3 = bytesOf({0xfb, 0xff, 0xbf});
  const std::string b2 = bytesOf({0xfb, 0xff});
  EXPECT_EQ(base64Encode(b3), "+/+/");
  EXPECT_EQ(h.base64UrlEncode(reinterpret_cast<const unsigned char*>(b3.data()), 3), "-_-_");
  EXPECT_EQ(h.base64UrlEncode(reinterpret_cast<const unsigned char*>(b2.data()), 2), "-_8=");
  EXPECT_EQ(h.base64UrlDecode("-_8="), b2);
  EXPECT_EQ(h.base64UrlDecode("-_8"), b2);    // with or without the padding
  EXPECT_EQ(h.base64UrlDecode("+/8="), b2);   // standard text decodes unchanged
  EXPECT_EQ(h.base64UrlEncode(nullptr, 0), "");
}

TEST(Hex, EncodesLowercaseWithoutSignExtension) {
  CryptoHelper h;
  const unsigned char bytes[] = {0x00, 0x7f, 0x80, 0xff};
  // The old content must be gone afterwards: the result replaces the string and is not appended.
  std::string out = "previous content";
  h.hexEncode(bytes, 4, out);
  // 0x80 and 0xff would print as ffffff80 and ffffffff if the bytes were widened as signed values.
  EXPECT_EQ(out, "007f80ff");
  h.hexEncode(bytes, 0, out);
  EXPECT_EQ(out, "");
  const std::string rfc = "foobar";
  h.hexEncode(reinterpret_cast<const unsigned char*>(rfc.data()), 6, out);
  EXPECT_EQ(out, "666f6f626172");
}

TEST(Hex, DecodesLeniently) {
  CryptoHelper h;
  // Each pair is read up to its first wrong digit: "az" gives 0x0a and not 0xa0, while "za" gives
  // 0 although its second digit is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"666F6f626172", "foobar"}, {"zz", bytesOf({0})},  {"az", bytesOf({0x0a})},
      {"za", bytesOf({0})},       {"", ""},              {"00ff", bytesOf({0, 0xff})},
  };
  for (const auto& [hex, bytes] : cases) EXPECT_EQ(h.hexToBytes(hex), bytes) << hex;
  EXPECT_THROW(h.hexToBytes("abc"), std::runtime_error);
}

TEST(Hex, DecodeBlockIsZeroTerminated) {
  CryptoHelper h;
  int count = -1;
  unsigned char* block = h.hexDecode("", &count);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(block[0], 0);
  std::free(block);

  block = h.hexDecode("41ff", &count);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(block[0], 0x41);
  EXPECT_EQ(block[1], 0xff);
  // The zero lies behind the counted bytes, so the block is one byte longer than count says.
  EXPECT_EQ(block[2], 0);
  std::free(block);

  count = 77;
  // Written out instead of EXPECT_THROW because the message is checked as well. The 77 afterwards
  // shows that count is not touched when the call throws.
  try {
    h.hexDecode("abc", &count);
    ADD_FAILURE() << "odd length must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "String is not valid length ...");
  }
  EXPECT_EQ(count, 77);
}

TEST(WholeTextTests, HexAndBase64Alphabets) {
  CryptoHelper h;
  // The Base64 test looks at the characters only, not at length or order, so "=a=b" passes
  // although decoding would stop at its first character.
  const struct {
    std::string text;
    bool hex, b64;
  } cases[] = {
      {"", true, true},          {"0123456789abcdefABCDEF", true, true}, {"0x1f", false, true},
      {"abc=", false, true},     {"=a=b", false, true},                  {"a-b", false, false},
      {"a b", false, false},     {"g", false, true},                     {"+/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.isHex(c.text), c.hex) << c.text;
    EXPECT_EQ(h.isBase64(c.text), c.b64) << c.text;
  }
  // The counter is an int because an unsigned char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(Ostrel::isBase64Char(static_cast<unsigned char>(c)),
              Ostrel::base64Chars.find(static_cast<char>(c)) != std::string::npos)
        << c;
}

}  // namespace
