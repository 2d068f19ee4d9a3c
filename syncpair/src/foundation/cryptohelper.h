#pragma once
// The engine's symmetric toolbox: AES-256-CBC over memory buffers with the IV carried in
// front of the ciphertext, random bytes, the rule that turns a key text into a 32-byte key,
// and the Base64 / URL-safe Base64 / hex encodings that keys, wrapped passwords and
// encrypted names are written in.
//
// Every byte buffer returned here, or stored through an out-parameter, is the caller's and
// is released with free(). Key blocks are wiped before they are freed.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel {

// The standard Base64 alphabet; a character's position is its 6-bit value.
extern const std::string base64Chars;

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64Encode(const unsigned char* bytes, size_t count);
std::string base64Encode(const std::string& bytes);
// Lenient: decoding stops at the end, at the first "=" or at the first character outside
// the alphabet, and yields the bytes of what came before. Never fails.
std::string base64Decode(const std::string& text);
// ASCII letters and digits, "+" and "/".
bool isBase64Char(unsigned char c);

// Where random bytes come from. The default reads the kernel's generator (getrandom) and
// falls back to OpenSSL's pool only when the kernel generator cannot be reached; tests put
// a provider of their own in its place to drive the failure paths.
class RandomProvider {
 public:
  virtual ~RandomProvider() = default;
  // The operating system's generator can be reached.
  virtual bool acquire();
  // n bytes from the operating system's generator.
  virtual bool fillStrong(unsigned char* buf, size_t n);
  // The fallback pool reports itself seeded.
  virtual bool poolSeeded();
  // One 32-bit value to mix into an unseeded fallback pool.
  virtual bool seedValue(uint32_t& value);
  // n bytes from the fallback pool.
  virtual bool fillPool(unsigned char* buf, size_t n);

  static RandomProvider& system();
};

class CryptoHelper {
 public:
  static constexpr int kIvLength = 16;
  static constexpr int kKeyLength = 32;

  CryptoHelper() : random_(&RandomProvider::system()) {}
  explicit CryptoHelper(RandomProvider& random) : random_(&random) {}

  // IV (ivLen bytes, at least 16; the cipher uses the first 16) followed by the padded
  // ciphertext; *len becomes its size. Null, *len unchanged, when no key could be derived
  // or any cipher step fails.
  unsigned char* encryptBufferAES(unsigned char* plain, int* len, const std::string& key, unsigned char* iv,
                                  int ivLen);
  // Plain bytes of an IV-prefixed ciphertext; *len is the input size, then the plain size.
  // A wrong key, bad padding, damaged input or an input shorter than 16 bytes is a failed
  // decryption: null and *len 0, with no partial plaintext left behind.
  unsigned char* decryptBufferAES(unsigned char* in, const std::string& key, int* len);
  // encryptBufferAES with 16 fresh random IV bytes; null (*len unchanged) when no IV could
  // be drawn or the cipher failed.
  unsigned char* encryptBufferRandomIV(unsigned char* plain, int* len, const std::string& key);
  // True with n random bytes in a new block at *out. On failure *out is null and the result
  // false: a caller must never get unfilled memory it might take for key material.
  bool genRandomBuffer(unsigned char** out, int n);
  // The 32-byte key of a key text: 64 hex digits are decoded, 43 or 44 Base64 characters are
  // decoded (zero-filled or cut to 32 bytes), anything else is hashed with SHA-256.
  // Stores null when no block could be made.
  void setKey(unsigned char** key, const std::string& keyText);
  // SHA-256 of the text's bytes before its terminating zero into the 32-byte block at *key.
  bool sha256Key(const char* text, unsigned char** key);

  std::string encodeBase64(const std::string& bytes);
  std::string decodeBase64(const std::string& text);
  // Base64 with "-" for "+" and "_" for "/"; the "=" padding stays.
  std::string base64UrlEncode(const unsigned char* bytes, int count);
  // Accepts URL-safe and standard Base64 text.
  std::string base64UrlDecode(const std::string& text);
  // Two lowercase hex digits a byte, replacing out's content.
  void hexEncode(const unsigned char* bytes, int count, std::string& out);
  // A calloc block of *count + 1 bytes: the decoded bytes and a zero. Throws
  // std::runtime_error for a text of odd length, before anything is allocated.
  unsigned char* hexDecode(std::string hex, int* count);
  // Lenient pairwise decoding (a pair that is not two hex digits gives what a stream
  // extraction reads of it). Throws std::runtime_error for a text of odd length.
  std::string hexToBytes(const std::string& hex);
  // Whole-text tests; both true for an empty text, neither looks at the length.
  bool isHex(const std::string& text);
  bool isBase64(const std::string& text);

 private:
  RandomProvider* random_;
};

}  // namespace Ostrel
