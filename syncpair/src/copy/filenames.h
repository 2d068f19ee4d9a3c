#pragma once
// Encrypted file names on the encrypted side: "v)0,<sequence>,<cipher text>.ostrel", where
// the cipher text is the URL-safe Base64 of the AES-256-CBC encryption of the plain name's
// UTF-8 bytes under an asset key, with one fixed IV for every name, and the sequence is the
// number of the key that was used.
#include <cstddef>
#include <string>

namespace Ostrel {

// The 17 bytes whose MD5 digest is the name IV. Every build that reads names written by
// another must use the same bytes: changing them makes every encrypted name unreadable.
inline constexpr unsigned char kNameIvSeed[17] = {'o', 's', 't', 'r', 'e', 'l', '.', 'f', 'n',
                                                  'e', '.', 'i', 'v', '.', 'v', '0', '1'};
// The marker every encrypted name starts with.
inline constexpr char16_t kEncryptedNameMarker[] = u"v)0";
// Longest plain name (in UTF-8 bytes) a decrypted name may be.
inline constexpr size_t kMaxPlainNameBytes = 255;

// The 16-byte name IV: the MD5 digest of kNameIvSeed.
std::string fnIV();

// The encrypted name of one plain file name (no folder part) under the key text, carrying
// sequenceText. Empty when the name is empty or cannot be written as UTF-8 (a lone
// surrogate), when sequenceText is not a decimal 32-bit number, or when the cipher fails.
std::string fnEncrypt(std::u16string name, const std::string& key, std::string sequenceText);

// The plain name of an encrypted name under the key text; the sequence field is not read.
// Empty when the name does not split into three fields, the cipher text is not whole
// blocks, the padding is wrong (wrong key or damage), or the result is not a safe plain
// name (isSafePlainName).
std::u16string fnDecrypt(std::string encryptedName, const std::string& key);

// The name parses as "v)0,<decimal int32>,<URL-safe Base64 of whole cipher blocks>.ostrel"
// (the suffix in any letter case).
bool isEncryptedFileName(const std::u16string& name);

// The bytes are a name that may be created in a folder: well-formed UTF-8 (a character
// beyond the basic plane may also come as its two surrogates, each in three bytes, as the
// engine writes it), not empty, at most kMaxPlainNameBytes, without "/", "\", NUL or other
// control characters, and neither "." nor "..".
bool isSafePlainName(const std::string& utf8);

}  // namespace Ostrel
