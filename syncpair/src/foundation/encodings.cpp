// Base64, URL-safe Base64 and hex as the engine writes keys, wrapped passwords and names.
#include "foundation/cryptohelper.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Ostrel {

// Only the encoder indexes this string; decoding goes through base64Value, whose ranges must keep
// to the same order or encoded text would no longer decode to its bytes.
const std::string base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// -1 for a character outside the alphabet.
constexpr int base64Value(unsigned char c) {
  // The three ranges follow one another in the alphabet, so each adds the count of characters
  // before it: 'b' gives 1 + 26 = 27 and '0' gives 52.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair that is not two hex digits is read the way a hex stream extraction reads it:
// whatever leading part parses, 0 when nothing does.
unsigned char lenientPair(char hi, char lo) {
  // Reading stops at the first character that is no hex digit, so "4g" gives 4 and "g4" gives 0.
  // Leading white space is skipped, so " 5" gives 5.
  std::stringstream ss;
  ss << hi << lo;
  unsigned int v = 0;
  ss >> std::hex >> v;
  return static_cast<unsigned char>(v & 0xFF);
}

bool allOf(const std::string& text, const char* alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

}  // namespace

bool isBase64Char(unsigned char c) { return base64Value(c) >= 0; }

std::string base64Encode(const unsigned char* bytes, size_t count) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes give 6 / 3 * 4 = 8 characters, padding
  // included.
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit positions, highest first: 4D
    // 61 6E becomes 19, 22, 5, 46, which is "TWFu".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += base64Chars[(v >> 18) & 63];
    out += base64Chars[(v >> 12) & 63];
    out += base64Chars[(v >> 6) & 63];
    out += base64Chars[v & 63];
  }
  const size_t rest = count - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, and "=" stands for each position that holds none of
    // the input: the single byte 4D gives "TQ==", the two bytes 4D 61 give "TWE=".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += base64Chars[(v >> 18) & 63];
    out += base64Chars[(v >> 12) & 63];
    out += rest == 2 ? base64Chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Encode(const std::string& bytes) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int held = 0;  // 6-bit values held in acc
  for (unsigned char c : text) {
    const int v = base64Value(c);
    if (v < 0) break;  // "=" or any stranger ends the text
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      held = 0;
    }
  }
  // r leftover values give r - 1 bytes; bits that complete no byte are dropped.
  if (held >= 2) {
    // Moves the leftover values up to where a full group of four would have them, so the same
    // shifts pick out the bytes. "TQ" holds 19 and 16, that is 0x4D0; shifted by 12 it is
    // 0x4D0000, and the top byte is 4D. A single leftover value has only 6 bits and gives nothing.
    acc <<= 6 * (4 - held);
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (held == 3) out += static_cast<char>((acc >> 8) & 0xFF);
  }
  return out;
}

std::string CryptoHelper::encodeBase64(const std::string& bytes) { return base64Encode(bytes); }

std::string CryptoHelper::decodeBase64(const std::string& text) { return base64Decode(text); }

std::string CryptoHelper::base64UrlEncode(const unsigned char* bytes, int count) {
  // A negative count is taken as zero; cast as it is, it would become a huge size and the encoder
  // would read far past the buffer.
  const std::string std64 = base64Encode(bytes, count > 0 ? static_cast<size_t>(count) : 0);
  return replaceAll(replaceAll(std64, '/', '_'), '+', '-');
}

std::string CryptoHelper::base64UrlDecode(const std::string& text) {
  // Standard text contains neither "_" nor "-", so it passes through both replacements unchanged.
  return base64Decode(replaceAll(replaceAll(text, '_', '/'), '-', '+'));
}

void CryptoHelper::hexEncode(const unsigned char* bytes, int count, std::string& out) {
  // Cleared before the count is looked at, so a zero or negative count leaves an empty text and
  // not the old content.
  out.clear();
  if (count <= 0) return;
  out.reserve(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
}

std::string CryptoHelper::hexToBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("String is not valid length ...");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    // "4d" gives 4 << 4 | 13 = 77. A -1 from either digit sends the whole pair to the lenient
    // reading.
    out += (hi >= 0 && lo >= 0) ? static_cast<char>(hi << 4 | lo) : static_cast<char>(lenientPair(hex[i], hex[i + 1]));
  }
  return out;
}

unsigned char* CryptoHelper::hexDecode(std::string hex, int* count) {
  std::string bytes = hexToBytes(hex);
  // The extra byte is the closing zero, and it makes an empty text yield a real one-byte block.
  // When the allocation fails, *count keeps its old value.
  auto* block = static_cast<unsigned char*>(std::calloc(bytes.size() + 1, 1));
  if (block) {
    std::memcpy(block, bytes.data(), bytes.size());
    *count = static_cast<int>(bytes.size());
  }
  // The decoded text is often a key: leave no copy of it behind.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // hex came in by value, so this wipes the method's own copy; the caller's string is untouched.
  OPENSSL_cleanse(hex.data(), hex.size());
  return block;
}

bool CryptoHelper::isHex(const std::string& text) { return allOf(text, "0123456789abcdefABCDEF"); }

// "=" is accepted at any position, not only at the end, while the URL-safe "-" and "_" are
// refused.
bool CryptoHelper::isBase64(const std::string& text) {
  return allOf(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
}

}  // namespace Ostrel
