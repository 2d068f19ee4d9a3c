// Encrypted file names: the free functions that encrypt and decrypt one name with a given
// key, and the handler's operations that find the key for a path, and the name-encryption
// switch.
#include "copy/filenames.h"

#include <cstdlib>
#include <limits>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/cryptohelper.h"
#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"

namespace Ostrel {

namespace {

// Turns a plain file name into its encrypted container name and back. The free functions need only
// a name and a key; the handler's methods take a path, look up its asset and password under
// `mutex`, and then hand over to fnEncrypt or fnDecrypt. isEncryptedFileName decides at the start
// of both directions: encryption leaves an already encrypted name alone, and decryption relies on
// its check before it indexes the split fields. The free functions report failure as an empty
// string, the handler's methods as false with the unchanged name in `out`.
constexpr char kSuffixUtf8[] = ".ostrel";
constexpr char16_t kSuffix[] = u".ostrel";
constexpr size_t kBlock = 16;

// Optional "-", then 1 to 10 digits, within the signed 32-bit range.
template <typename Text>
bool isDecimalInt32(const Text& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  // Rejects the empty text and a bare "-". The cap of ten digits also keeps `v` far from
  // overflowing a long long below.
  if (i >= s.size() || s.size() - i > 10) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // The bound differs by sign: "-2147483648" passes and "2147483648" does not. The minimum is
  // widened before it is negated because its positive value does not fit in an int32_t.
  const long long limit = s[0] == '-' ? -static_cast<long long>(std::numeric_limits<int32_t>::min())
                                      : std::numeric_limits<int32_t>::max();
  return v <= limit;
}

bool isUrlBase64Char(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_';
}

// Every high surrogate is followed by a low one and every low one follows a high one.
bool surrogatesPaired(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// One well-formed character at s[i] (shortest form, at most U+10FFFF); value and length out.
// A surrogate value is returned as it is, for the caller to pair.
bool readUtf8(const std::string& s, size_t i, uint32_t& value, size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  uint32_t minimum;
  if (b < 0x80) {
    value = b;
    length = 1;
    return true;
  }
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values
  // past U+10FFFF, so they fail here, as does a stray continuation byte.
  if (b >= 0xC2 && b <= 0xDF) length = 2, value = b & 0x1F, minimum = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) length = 3, value = b & 0x0F, minimum = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) length = 4, value = b & 0x07, minimum = 0x10000;
  else return false;
  if (i + length > s.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  // Catches overlong forms the lead byte does not reveal: E0 80 AF decodes to 0x2F, a "/", but
  // lies below the three-byte minimum 0x800 and is refused.
  return value >= minimum && value <= 0x10FFFF;
}

// Keeps empty fields, so n commas give n + 1 fields and an empty text gives one empty field.
// "v)0,7,QUJD.ostrel" gives "v)0", "7" and "QUJD.ostrel": the suffix stays on the last field.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

}  // namespace

std::string fnIV() {
  // The seed is an array without a closing NUL, so sizeof covers exactly its 17 bytes. The
  // digest's 32 hex digits become the 16 bytes of the IV.
  const std::string hex = md5Hex(kNameIvSeed, sizeof kNameIvSeed);
  return CryptoHelper().hexToBytes(hex);
}

bool isSafePlainName(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > kMaxPlainNameBytes || utf8 == "." || utf8 == "..") return false;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t v = 0;
    size_t n = 0;
    if (!readUtf8(utf8, i, v, n)) return false;
    if (v < 0x20 || v == '/' || v == '\\') return false;
    if (v >= 0xDC00 && v <= 0xDFFF) return false;  // a low surrogate on its own
    if (v >= 0xD800 && v <= 0xDBFF) {
      uint32_t low = 0;
      size_t m = 0;
      // A high surrogate must be followed at once by a low one. U+1F600 written as ED A0 BD ED B8
      // 80 reads as D83D and then DE00, and `n` grows to 6 so that the loop steps over both.
      if (i + n >= utf8.size() || !readUtf8(utf8, i + n, low, m) || low < 0xDC00 || low > 0xDFFF) return false;
      n += m;
    }
    i += n;
  }
  return true;
}

bool isEncryptedFileName(const std::u16string& name) {
  constexpr size_t kHead = 4;  // "v)0,"
  constexpr size_t kTail = 7;  // ".ostrel"
  // The length test leaves at least one character between head and tail, so the two cannot overlap
  // and the subtraction for `body` cannot wrap.
  if (name.size() <= kHead + kTail || name.compare(0, kHead, u"v)0,") != 0) return false;
  if (!endsWithNoCase(name, kSuffix)) return false;
  const std::u16string body = name.substr(kHead, name.size() - kHead - kTail);
  const size_t comma = body.find(u',');
  // The sequence ends at the first comma of the body. A further comma fails the Base64 test below,
  // so an accepted name splits into exactly three fields.
  if (comma == std::u16string::npos || !isDecimalInt32(body.substr(0, comma))) return false;
  const std::u16string b64 = body.substr(comma + 1);
  if (b64.empty() || b64.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && b64[b64.size() - 1 - pad] == u'=') ++pad;
  for (size_t i = 0; i + pad < b64.size(); ++i)
    if (!isUrlBase64Char(b64[i])) return false;
  // With 24 characters ending in "==" this is 24 / 4 * 3 - 2 = 16, one block. The count cannot be
  // 0, since the text has at least four characters and at most two are taken as padding.
  const size_t bytes = b64.size() / 4 * 3 - pad;
  return bytes % kBlock == 0;
}

std::string fnEncrypt(std::u16string name, const std::string& key, std::string sequenceText) {
  std::string utf8;
  if (!wideToUtf8(name, utf8) || utf8.empty() || !surrogatesPaired(name)) return {};
  if (!isDecimalInt32(sequenceText)) return {};
  std::string iv = fnIV();
  CryptoHelper crypto;
  int len = static_cast<int>(utf8.size());
  // `len` goes in as the length of the plain bytes and comes back as the length of the whole
  // result, leading IV included. The buffer belongs to this function and is released with
  // std::free.
  unsigned char* sealed = crypto.encryptBufferAES(reinterpret_cast<unsigned char*>(utf8.data()), &len, key,
                                                  reinterpret_cast<unsigned char*>(iv.data()), CryptoHelper::kIvLength);
  if (sealed == nullptr) return {};
  // The IV is left out of the name because it is the same for all names; fnDecrypt puts it back. A
  // five-byte name pads to one 16-byte block, which takes 24 Base64 characters.
  const std::string b64 = crypto.base64UrlEncode(sealed + CryptoHelper::kIvLength, len - CryptoHelper::kIvLength);
  std::free(sealed);
  return "v)0," + sequenceText + "," + b64 + kSuffixUtf8;
}

std::u16string fnDecrypt(std::string encryptedName, const std::string& key) {
  const std::vector<std::string> fields = splitFields(encryptedName);
  // Checked here as well, so that a name which never went through isEncryptedFileName cannot index
  // past the fields.
  if (fields.size() < 3) return {};
  CryptoHelper crypto;
  const std::string cipher = crypto.base64UrlDecode(replaceSuffixNoCaseUtf8(fields[2], kSuffixUtf8, ""));
  if (cipher.empty() || cipher.size() % kBlock != 0) return {};
  // The decryption expects the IV in front of the cipher text, the layout that encryptBufferAES
  // produces.
  std::string sealed = fnIV() + cipher;
  int len = static_cast<int>(sealed.size());
  unsigned char* plain = crypto.decryptBufferAES(reinterpret_cast<unsigned char*>(sealed.data()), key, &len);
  if (plain == nullptr) return {};
  // Built with an explicit length, so a NUL inside the decrypted bytes stays in the text and
  // isSafePlainName refuses it instead of seeing a shortened name.
  const std::string text(reinterpret_cast<const char*>(plain), static_cast<size_t>(len));
  std::free(plain);
  // What comes out is another writer's text: only a name that can be created in a folder,
  // as a name and nothing else, is taken.
  if (!isSafePlainName(text)) return {};
  std::u16string wide;
  if (!utf8ToWide(text, wide)) return {};
  return wide;
}

// ---- the handler's operations

bool CryptoSyncCopyHandler::isEncryptedName(const std::u16string& p) {
  return isEncryptedFileName(PathInfo::unprobed(p).fileNameOf());
}

void CryptoSyncCopyHandler::setFNE(bool on) {
  // A switch waits for any key lookup in progress. The mutex is not recursive, so a caller must
  // not hold it already; isFNE reads the flag without it.
  std::lock_guard<std::mutex> lock(mutex);
  fneEnabled = on;
  OST_LOG_OBJ(Log::copyHandler(), 1, "FNE turned on? %s", on ? "true" : "false");
}

bool CryptoSyncCopyHandler::isFNE() { return fneEnabled.load(); }

bool CryptoSyncCopyHandler::encryptFilename(const std::u16string& p, std::u16string& out) {
  const std::u16string name = PathInfo::unprobed(p).fileNameOf();
  // Set before anything can fail: transformName ignores the return value and uses `out`, which
  // then is the plain name without a suffix.
  out = name;
  if (isEncryptedFileName(name)) return true;
  // Share keys are registered under the plain-side path of their folder.
  const std::u16string plainPath = isOutsideFolder(p) ? pathReplacePrefix(p, outsideFolder, insideFolder) : p;
  std::string asset;
  ZeroingText key;
  {
    // Covers only the two lookups. `key` is declared outside the block so that the cipher runs
    // after the lock is released.
    std::lock_guard<std::mutex> lock(mutex);
    asset = getAssetForPath(plainPath);
    if (asset.empty()) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "No asset found for this path: %ls", p);
      return false;
    }
    if (!getPassword(asset, key)) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't find a password matching this asset! %s", asset);
      return false;
    }
  }
  // The asset's sequence number goes into the name in clear, since decryptFilenameWith needs it to
  // choose the key before it can decrypt anything.
  const std::string encrypted = fnEncrypt(name, key.str(), getSeqString(asset));
  if (encrypted.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't convert name: %ls", p);
    reportNameOnce(p, u"Could not encrypt the file name of " + p);
    return false;
  }
  std::u16string wide;
  utf8ToWide(encrypted, wide);
  out = wide;
  return true;
}

bool CryptoSyncCopyHandler::decryptFilename(const std::u16string& p, std::u16string& out) {
  return decryptFilenameWith(p, out, false);
}

// `lockHeld` must be true exactly when the calling thread already holds `mutex`; locking it a
// second time would be undefined behaviour. A name that is not encrypted counts as success and
// comes back unchanged.
bool CryptoSyncCopyHandler::decryptFilenameWith(const std::u16string& p, std::u16string& out, bool lockHeld) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path=%ls", p);
  const std::u16string name = PathInfo::unprobed(p).fileNameOf();
  out = name;
  if (!isEncryptedFileName(name)) return true;
  std::string name8;
  wideToUtf8(name, name8);  // an encrypted name is ASCII
  const std::vector<std::string> fields = splitFields(name8);
  OST_LOG_OBJ(Log::copyHandler(), 2, "fneparts[0]=%s", fields[0]);
  OST_LOG_OBJ(Log::copyHandler(), 2, "fneparts[1]=%s", fields[1]);
  OST_LOG_OBJ(Log::copyHandler(), 2, "fneparts[2]=%s", fields[2]);
  ZeroingText key;
  {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!lockHeld) lock.lock();
    std::string asset = getAssetForPath(p);
    if (asset.empty()) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Asset not found for path, going to try the default me-to-me key.");
      asset = defaultAsset;
    }
    // Also stops an empty default asset, which has no ":" either.
    if (asset.find(':') == std::string::npos) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Couldn't get asset sequence. %s", asset);
      return false;
    }
    // The asset of the path with the sequence number of the key that wrote the name.
    const std::string keyId = getIdString(asset) + ":" + fields[1];
    OST_LOG_OBJ(Log::copyHandler(), 2, "assetid+seq: %s", keyId);
    if (!getPassword(keyId, key)) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "Couldn't get password for asset. %s", keyId);
      return false;
    }
  }
  const std::u16string plain = fnDecrypt(name8, key.str());
  // Empty can only mean failure, because isSafePlainName refuses an empty name.
  if (plain.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't decrypt name: %ls", p);
    reportNameOnce(p, u"Could not decrypt the file name of " + p);
    return false;
  }
  out = plain;
  OST_LOG_OBJ(Log::copyHandler(), 2, "decfn=%ls", out);
  return true;
}

void CryptoSyncCopyHandler::reportNameOnce(const std::u16string& path, const std::u16string& message) {
  {
    // Uses its own mutex because decryptFilenameWith may get here with `mutex` held by its caller.
    // The lock ends before notify, so a slow receiver does not hold up other threads. Encryption
    // and decryption failures share the set, so a path is reported once for both.
    std::lock_guard<std::mutex> lock(sideMutex_);
    if (!reportedNames_.insert(path).second) return;
  }
  notify(u"ERROR", message, jsonObject({{u"fullpath", path}}));
}

}  // namespace Ostrel
