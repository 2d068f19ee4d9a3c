// The Content member of a container read straight from the container's bytes in memory: the
// ZIP records walked, the strong-encryption decryption header taken apart, the keys derived
// with OpenSSL, the data decrypted in one go and inflated by the toolkit's codec. This is the
// check of a container just written; anything that is not as our writer makes it answers
// false and is left to the toolkit's reader.
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStream.h"
#include "copy/containers.h"

namespace Ostrel {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr uint16_t kStrongFlags = 0x41;  // encrypted, strong encryption
constexpr uint16_t kAes256 = 0x6610;
constexpr uint16_t kPasswordOnly = 0x0001;  // the record's flags: a password, no certificates
constexpr uint16_t kMaxVersionNeeded = 64;  // the toolkit's reader extracts up to 6.4
constexpr size_t kKeyBytes = 32;
constexpr size_t kBlock = 16;

// Little-endian fields of the bytes, each read only after its bounds were checked.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// A run of bytes read from its start; every read past its end fails.
struct Reader {
  const uint8_t* at;
  size_t left;
  bool take(size_t n, const uint8_t*& out) {
    if (n > left) return false;
    out = at;
    at += n;
    left -= n;
    return true;
  }
  bool u16(uint16_t& out) {
    const uint8_t* p;
    if (!take(2, p)) return false;
    out = Ostrel::u16(p);
    return true;
  }
  bool u32(uint32_t& out) {
    const uint8_t* p;
    if (!take(4, p)) return false;
    out = Ostrel::u32(p);
    return true;
  }
};

// A name as our writer stores it: plain ASCII (the toolkit's code pages decide the reading of
// any other), in no folder (a folder may meet a member of its name), not "." or "..", and
// without a character that the toolkit's reader replaces (renaming the member, which refuses
// the container).
bool ourMemberName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || std::string_view("/\\\"*:<>?|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

const EVP_MD* sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_CIPHER* aes256Cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// Zeroed however the check ends: keys and the random data they come from.
template <size_t N>
struct Secret {
  uint8_t bytes[N] = {};
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// The AES-256 key derived from the SHA-1 hash of data as the provider derives it from a hash
// shorter than twice the key: the hash, zero-padded to 64 bytes, hashed once under 0x36 and
// once under 0x5C, the two digests one after the other.
bool deriveAesKey(const uint8_t* data, size_t length, Secret<kKeyBytes>& key) {
  Secret<64> pad, inner, outer;
  Secret<2 * EVP_MAX_MD_SIZE> both;
  unsigned n = 0, m = 0;
  if (!sha1() || EVP_Digest(data, length, pad.bytes, &n, sha1(), nullptr) != 1) return false;
  for (size_t i = 0; i < 64; ++i) {
    inner.bytes[i] = pad.bytes[i] ^ 0x36;
    outer.bytes[i] = pad.bytes[i] ^ 0x5C;
  }
  if (EVP_Digest(inner.bytes, 64, both.bytes, &n, sha1(), nullptr) != 1 ||
      EVP_Digest(outer.bytes, 64, both.bytes + n, &m, sha1(), nullptr) != 1 || n + m < kKeyBytes)
    return false;
  std::memcpy(key.bytes, both.bytes, kKeyBytes);
  return true;
}

// Room for decrypted bytes, taken without being filled first: every byte that is read was
// written by the decryption.
struct Plain {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  explicit Plain(size_t capacity) : bytes(new uint8_t[capacity]) {}
};

// AES-256-CBC decryption of a whole chain, given in one or two runs of bytes, with its padding
// checked and removed, into out from at on (room for the whole chain and one block more).
bool decryptCbc(const Secret<kKeyBytes>& key, const uint8_t* iv, const uint8_t* in, size_t length, Plain& out,
                size_t at, const uint8_t* more = nullptr, size_t moreLength = 0) {
  const size_t total = length + moreLength;
  if (!aes256Cbc() || total == 0 || total % kBlock != 0 || total > INT32_MAX) return false;
  struct Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }  // the key schedule is wiped with it
  } c;
  uint8_t* into = out.bytes.get() + at;
  int n = 0, m = 0, last = 0;
  const bool ok = c.ctx && EVP_DecryptInit_ex2(c.ctx, aes256Cbc(), key.bytes, iv, nullptr) == 1 &&
                  EVP_DecryptUpdate(c.ctx, into, &n, in, static_cast<int>(length)) == 1 &&
                  (moreLength == 0 || EVP_DecryptUpdate(c.ctx, into + n, &m, more, static_cast<int>(moreLength)) == 1) &&
                  EVP_DecryptFinal_ex(c.ctx, into + n + m, &last) == 1;
  if (!ok) return false;
  out.size = at + static_cast<size_t>(n + m + last);
  return true;
}

// Two member names the toolkit's reader takes for one: equal in any letter case.
bool sameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

uint32_t crc32Of(const uint8_t* data, size_t length) {
  MxPtr<MxHashStream> crc = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
  if (length) crc->write(data, static_cast<uint32_t>(length));
  return crc->getValue32(MxHashAlg::Crc32);
}

// The session the codec streams of this thread are made under.
MxObject* codecSession() {
  thread_local MxPtr<MxSession> session;
  if (!session) mxCreateSession(session, nullptr);
  return session.get();
}

// The Content item of the central directory and where its data lie.
struct ContentEntry {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t packed = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
};

bool findContent(const uint8_t* bytes, size_t size, ContentEntry& out) {
  if (size < kEndSize) return false;
  // Our writer leaves no archive comment: the end record closes the file.
  const uint8_t* end = bytes + size - kEndSize;
  if (u32(end) != kEndSignature || u16(end + 20) != 0 || u16(end + 4) != 0 || u16(end + 6) != 0) return false;
  const uint16_t count = u16(end + 10);
  const uint32_t directorySize = u32(end + 12), directoryAt = u32(end + 16);
  if (count != u16(end + 8) || directoryAt > size - kEndSize || directorySize != size - kEndSize - directoryAt)
    return false;
  Reader directory{bytes + directoryAt, directorySize};
  bool found = false;
  // The toolkit's reader renames a second member of one name (in any letter case). Our writer
  // makes two members: a few are compared with each other, more are folded into a set.
  constexpr uint16_t kFewMembers = 8;
  std::string_view few[kFewMembers];
  std::set<std::string> names;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* h;
    const uint8_t* name;
    if (!directory.take(kCentralSize, h) || u32(h) != kCentralSignature) return false;
    const uint16_t nameLength = u16(h + 28);
    const uint8_t* skipped;
    if (!directory.take(nameLength, name) || !directory.take(static_cast<size_t>(u16(h + 30)) + u16(h + 32), skipped))
      return false;
    const std::string_view stored(reinterpret_cast<const char*>(name), nameLength);
    // Any other name, or a second member of one name: the toolkit's reader decides.
    if (!ourMemberName(stored) || u16(h + 34) != 0) return false;
    if (count <= kFewMembers) {
      for (uint16_t j = 0; j < i; ++j)
        if (sameNameFolded(few[j], stored)) return false;
      few[i] = stored;
    } else {
      std::string folded(stored);
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!names.insert(std::move(folded)).second) return false;
    }
    if (found || stored != "Content") continue;
    found = true;
    out.method = u16(h + 10);
    out.crc = u32(h + 16);
    out.packed = u32(h + 20);
    out.size = u32(h + 24);
    if ((u16(h + 8) & kStrongFlags) != kStrongFlags || (out.method != 0 && out.method != 8) ||
        (u32(h + 38) & 0xFFFF0010) != 0)  // a folder: its attribute, or any file mode
      return false;
    if (out.packed == UINT32_MAX || out.size == UINT32_MAX) return false;
    // A version needed above the toolkit's, which its reader refuses.
    if ((u16(h + 6) & 0xFF) > kMaxVersionNeeded) return false;
    // The local header: the same name, flags, method, sizes and CRC, the data right after it
    // and before the central directory.
    const uint32_t localAt = u32(h + 42);
    if (localAt > directoryAt || directoryAt - localAt < kLocalSize) return false;
    const uint8_t* l = bytes + localAt;
    if (u32(l) != kLocalSignature || u16(l + 26) != nameLength || u16(l + 6) != u16(h + 8) ||
        (u16(l + 4) & 0xFF) > kMaxVersionNeeded || u16(l + 8) != out.method ||
        u32(l + 14) != out.crc || u32(l + 18) != out.packed || u32(l + 22) != out.size)
      return false;
    const uint64_t dataAt = static_cast<uint64_t>(localAt) + kLocalSize + nameLength + u16(l + 28);
    if (dataAt + out.packed > directoryAt || std::memcmp(l + kLocalSize, name, nameLength) != 0) return false;
    out.data = bytes + dataAt;
  }
  return found && directory.left == 0;
}

}  // namespace

bool containerBytesContentSum(const char* container, size_t size, const char* password, ContentSum& out) {
  if (!container || !password) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(container);
  ContentEntry entry;
  if (!findContent(bytes, size, entry)) return false;
  // The decryption header: the IV, then the file method's record (algorithm, the master's
  // encrypted random data, no recipients, the password validation data).
  Reader header{entry.data, entry.packed};
  uint16_t ivSize = 0, kind = 0, algorithm = 0, bits = 0, flags = 0, erdSize = 0, validationSize = 0;
  uint32_t recordSize = 0, recipients = 0;
  const uint8_t *iv, *erd, *validation;
  if (!header.u16(ivSize) || ivSize != kBlock || !header.take(ivSize, iv) || !header.u32(recordSize) ||
      recordSize > header.left)
    return false;
  Reader record{header.at, recordSize};
  const uint8_t* skip;
  header.take(recordSize, skip);
  if (!record.u16(kind) || kind != 3 || !record.u16(algorithm) || algorithm != kAes256 || !record.u16(bits) ||
      bits != 256 || !record.u16(flags) || flags != kPasswordOnly || !record.u16(erdSize) ||
      !record.take(erdSize, erd) || !record.u32(recipients) || recipients != 0 || !record.u16(validationSize) ||
      !record.take(validationSize, validation) || record.left != 0)
    return false;
  if (validationSize <= 4 || validationSize % kBlock != 0 || header.left % kBlock != 0) return false;

  // The master key from the password, the item's random data under it, the file key from the
  // IV and that random data.
  Secret<kKeyBytes> master, file;
  if (!deriveAesKey(reinterpret_cast<const uint8_t*>(password), std::strlen(password), master)) return false;
  // The IV, then the random data decrypted right behind it: the file key's input.
  Plain salted(kBlock + erdSize + kBlock);
  std::memcpy(salted.bytes.get(), iv, kBlock);
  const bool decrypted = decryptCbc(master, iv, erd, erdSize, salted, kBlock);
  const bool derived = decrypted && deriveAesKey(salted.bytes.get(), salted.size, file);
  OPENSSL_cleanse(salted.bytes.get(), kBlock + erdSize + kBlock);
  if (!derived) return false;

  // The validation data and the item's data are one chain under the file key.
  Plain plain(validationSize + header.left + kBlock);
  if (!decryptCbc(file, iv, validation, validationSize, plain, 0, header.at, header.left) || plain.size < validationSize)
    return false;
  if (crc32Of(plain.bytes.get(), validationSize - 4) != u32(plain.bytes.get() + validationSize - 4)) return false;
  const uint8_t* packed = plain.bytes.get() + validationSize;
  const size_t packedSize = plain.size - validationSize;

  try {
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
    uint64_t produced = 0;
    if (entry.method == 0) {
      if (packedSize) sink->write(packed, static_cast<uint32_t>(packedSize));
      produced = packedSize;
    } else {
      MxPtr<MxStream> source = mxCreateMemoryStream(const_cast<uint8_t*>(packed), static_cast<uint32_t>(packedSize));
      MxPtr<MxCompressStream> inflater;
      mxCreateCompressStreamEx(inflater, codecSession(), source.get(), false, 8, 0, 0, 0);
      if (!inflater) return false;
      uint64_t taken = 0;
      inflater->copyTo(sink.get(), UINT64_MAX, &taken, &produced);
    }
    const uint32_t crc = sink->getValue32(MxHashAlg::Crc32);
    if (produced != entry.size || crc != entry.crc) return false;
    out.size = produced;
    out.crc = crc;
    return true;
  } catch (const MxException&) {
    return false;
  }
}

}  // namespace Ostrel
