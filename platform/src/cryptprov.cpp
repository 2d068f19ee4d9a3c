/*
 * Offers providers, hashes and keys in the style of a system cryptography service, carried out by
 * OpenSSL. A caller acquires a Provider and creates Hash and Key objects under it; each holds a
 * reference, so the Provider outlives its release while they exist. Symmetric keys are built by
 * newKey and RSA keys by newRsaKey. Data runs through encryptTo and decryptTo as a chain that
 * begins at the key's IV and starts over after a final call. RSA pairs of a named container live
 * in one file, read on acquire and rewritten when a key is stored.
 */
#include "ostplatform/cryptprov.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "cryptprov_internal.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"

namespace ostp::crypt {

namespace {

// Returns false so that a check can end in return fail(code), and so that ok || fail(code) sets
// the error just when ok is false.
bool fail(uint32_t err) {
  setLastError(err);
  return false;
}

// ---- the OpenSSL side: one private library context with the default and legacy providers

struct CipherDef {
  uint32_t algId;
  const char* name;
  bool legacy;
};
// A row's index is also the index of its fetched cipher in OsslState. A new legacy row must be
// added to isLegacyAlg too, which picks the error code in newKey.
constexpr CipherDef kCiphers[] = {
    {kAlgAes128, "AES-128-CBC", false}, {kAlgAes192, "AES-192-CBC", false},
    {kAlgAes256, "AES-256-CBC", false}, {kAlg3Des, "DES-EDE3-CBC", false},
    {kAlg3Des112, "DES-EDE-CBC", false}, {kAlgDes, "DES-CBC", true},
    {kAlgRc2, "RC2-CBC", true},          {kAlgRc4, "RC4", true},
};
struct DigestDef {
  uint32_t algId;
  const char* name;
};
// The longest digest here, SHA-512, has 64 bytes, which is the size of the value buffers in Hash,
// deriveKey and hashPublicKeyInfo. A longer one would overrun them.
constexpr DigestDef kDigests[] = {
    {kAlgMd5, "MD5"},         {kAlgSha1, "SHA1"},       {kAlgSha256, "SHA2-256"},
    {kAlgSha384, "SHA2-384"}, {kAlgSha512, "SHA2-512"},
};

struct OsslState {
  OSSL_LIB_CTX* libctx = nullptr;
  bool legacyLoaded = false;
  std::array<EVP_CIPHER*, std::size(kCiphers)> ciphers{};
  std::array<EVP_MD*, std::size(kDigests)> digests{};
};

// Read at each cipher lookup and when a provider's algorithm list is built. A key that already
// holds its cipher goes on working after a change.
std::atomic<bool> gLegacyDisabled{false};

// Built once and kept for the life of the process: fetched algorithms are shared by every key.
const OsslState& ossl() {
  // The initializer of a local static runs once even when threads race to it. The state is never
  // deleted, so the cipher pointers that keys hold stay valid until the process ends.
  static const OsslState* state = [] {
    auto* s = new OsslState;
    s->libctx = OSSL_LIB_CTX_new();
    if (s->libctx) {
      // Loaded by name because OpenSSL stops falling back to the default provider by itself once
      // another one is loaded explicitly; with legacy alone, AES and SHA would not be found.
      OSSL_PROVIDER_load(s->libctx, "default");
      s->legacyLoaded = OSSL_PROVIDER_load(s->libctx, "legacy") != nullptr;
      // A fetch that fails leaves null in its slot, which the lookups below pass on as an
      // algorithm that is not available.
      for (size_t i = 0; i < std::size(kCiphers); ++i)
        s->ciphers[i] = EVP_CIPHER_fetch(s->libctx, kCiphers[i].name, nullptr);
      for (size_t i = 0; i < std::size(kDigests); ++i)
        s->digests[i] = EVP_MD_fetch(s->libctx, kDigests[i].name, nullptr);
    }
    return s;
  }();
  return *state;
}

// Null stands for an unknown id, a legacy cipher while those are disabled, or a failed fetch. The
// result belongs to OsslState and must not be freed by the caller.
const EVP_CIPHER* cipherFor(uint32_t algId) {
  for (size_t i = 0; i < std::size(kCiphers); ++i) {
    if (kCiphers[i].algId != algId) continue;
    if (kCiphers[i].legacy && gLegacyDisabled.load()) return nullptr;
    return ossl().ciphers[i];
  }
  return nullptr;
}

const EVP_MD* digestFor(uint32_t algId) {
  for (size_t i = 0; i < std::size(kDigests); ++i)
    if (kDigests[i].algId == algId) return ossl().digests[i];
  return nullptr;
}

bool isLegacyAlg(uint32_t algId) { return algId == kAlgDes || algId == kAlgRc2 || algId == kAlgRc4; }
// The top three bits of an id give its class: 0x8004 & 0xE000 is 0x8000 and counts as a hash,
// while 0x6801 gives 0x6000 and does not.
bool isHashAlg(uint32_t algId) { return (algId & 0xE000) == 0x8000; }
// This test and isAes depend on the order of the id constants: the two ends must enclose the
// family and nothing else.
bool isSha2(uint32_t algId) { return algId >= kAlgSha256 && algId <= kAlgSha512; }
bool isAes(uint32_t algId) { return algId >= kAlgAes128 && algId <= kAlgAes256; }
bool isVariableLength(uint32_t algId) { return algId == kAlgRc2 || algId == kAlgRc4; }

// ---- providers

struct ProviderDef {
  const char16_t* name;
  uint32_t type;
  bool isDefault;  // the provider of its type that a null name gives
  bool aes;        // serves AES and SHA-2
  // Upper limit for RC2 and RC4 keys. algorithmsOf also reads a limit of 128 or more as the sign
  // that DES and 3DES are served.
  uint32_t maxVariableBits;
};
constexpr ProviderDef kProviders[] = {
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", kProvRsaAes, true, true, 128},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", kProvRsaAes, false,
     true, 128},
    {u"Microsoft Strong Cryptographic Provider", kProvRsaFull, true, false, 128},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", kProvRsaFull, false, false, 128},
    {u"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull, false, false, 56},
};

// Guards gInstalledTypes, which setInstalledProviderTypes may replace while another thread
// acquires a context.
std::mutex gInstalledLock;
std::vector<uint32_t> gInstalledTypes{kProvRsaFull, kProvRsaAes};

bool typeInstalled(uint32_t type) {
  std::lock_guard<std::mutex> g(gInstalledLock);
  return std::find(gInstalledTypes.begin(), gInstalledTypes.end(), type) != gInstalledTypes.end();
}

// Builds the list that enumAlgorithms walks and Provider::find searches, so an algorithm left out
// here cannot be used through that provider. The numbers in each row are the default, minimum and
// maximum bits.
std::vector<AlgorithmInfo> algorithmsOf(const ProviderDef& def) {
  std::vector<AlgorithmInfo> list;
  const bool legacy = ossl().legacyLoaded && !gLegacyDisabled.load();
  const uint32_t vmax = def.maxVariableBits;
  // A limit of 128 gives a default of 128. A limit of 56 gives a default of 40, so the accepted
  // range is then 40 to 56.
  const uint32_t vdef = vmax >= 128 ? 128 : 40;
  if (legacy) {
    list.push_back({kAlgRc2, vdef, 40, vmax, "RC2"});
    list.push_back({kAlgRc4, vdef, 40, vmax, "RC4"});
  }
  if (def.maxVariableBits >= 128) {
    if (legacy) list.push_back({kAlgDes, 56, 56, 56, "DES"});
    list.push_back({kAlg3Des112, 112, 112, 112, "3DES TWO KEY"});
    list.push_back({kAlg3Des, 168, 168, 168, "3DES"});
  }
  list.push_back({kAlgSha1, 160, 160, 160, "SHA-1"});
  list.push_back({kAlgMd5, 128, 128, 128, "MD5"});
  if (def.aes) {
    list.push_back({kAlgAes128, 128, 128, 128, "AES 128"});
    list.push_back({kAlgAes192, 192, 192, 192, "AES 192"});
    list.push_back({kAlgAes256, 256, 256, 256, "AES 256"});
    list.push_back({kAlgSha256, 256, 256, 256, "SHA-256"});
    list.push_back({kAlgSha384, 384, 384, 384, "SHA-384"});
    list.push_back({kAlgSha512, 512, 512, 512, "SHA-512"});
  }
  return list;
}

}  // namespace

// The RSA key pairs of one key container, by key spec.
struct ContainerKey {
  EVP_PKEY* key = nullptr;
  bool exportable = false;
};

// Shared by reference count: the caller's handle, each Key and each Hash hold one reference, and
// the last dropRef deletes the provider with its container keys.
struct Provider {
  const ProviderDef* def;
  std::vector<AlgorithmInfo> algorithms;
  // The position belongs to the provider, so two enumerations of the same provider at once would
  // disturb each other.
  size_t cursor = 0;
  std::atomic<int> refs{1};
  std::u16string container;  // empty: no key container
  // Empty for a context without a container; importRsaKey and putContainerKey test this to learn
  // whether a key can be stored.
  std::string containerPath;
  // Indexed directly by key spec, 1 or 2; slot 0 stays unused.
  ContainerKey keys[3];

  ~Provider() {
    for (auto& k : keys) EVP_PKEY_free(k.key);
  }

  // The pointer leads into algorithms, which is filled before the provider is handed out and not
  // changed later, so it is valid as long as the provider is.
  const AlgorithmInfo* find(uint32_t algId) const {
    for (const auto& a : algorithms)
      if (a.algId == algId) return &a;
    return nullptr;
  }
};

namespace {

void addRef(Provider* p) { p->refs.fetch_add(1); }
void dropRef(Provider* p) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference.
  if (p->refs.fetch_sub(1) == 1) delete p;
}

}  // namespace

// Bytes of a secret: every block the vector lets go of, when it grows or goes, is wiped first,
// so no copy of a key is left behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    // Wiping has to come before the release, after which the block may belong to someone else. n
    // counts the whole block, spare capacity included.
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    // The allocator has no state, so a block from one instance can be released by another, and
    // vectors can move their buffers between them.
    return true;
  }
};
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A running digest that ends up in value, either through finish or through setHashParam. From then
// on hashData refuses input, while reading, signing, verifying and deriving can be repeated.
struct Hash {
  Provider* prov;
  uint32_t algId;
  EVP_MD_CTX* ctx = nullptr;
  uint8_t value[64] = {};
  uint32_t size = 0;
  bool finished = false;

  // prov must be set before a Hash is deleted, because a reference on it is dropped here.
  // createHash therefore takes that reference right after the allocation.
  ~Hash() {
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(value, sizeof value);
    dropRef(prov);
  }
  // Closes the digest on the first call and keeps the result. Later calls return at once, since an
  // OpenSSL digest context must not be finalized twice.
  bool finish() {
    if (finished) return true;
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx, value, &n) != 1) return false;
    finished = true;
    return true;
  }
};

// Holds either a symmetric key with cipher and ctx or an RSA key with pkey; a non-null pkey tells
// them apart. There is one chain per key, so two messages cannot be processed in turns with the
// same Key.
struct Key {
  Provider* prov;
  uint32_t algId;
  uint32_t bits;
  uint32_t effectiveBits;
  bool exportable;
  SecretBytes bytes;
  SecretBytes salt;
  std::array<uint8_t, 16> iv{};
  const EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* ctx = nullptr;
  int direction = -1;  // -1 no chain running, 0 decrypting, 1 encrypting
  uint32_t blockSize;
  EVP_PKEY* pkey = nullptr;  // an RSA key: no cipher, no chain
  bool hasPrivate = false;

  ~Key() {
    EVP_PKEY_free(pkey);
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(salt.data(), salt.size());
    dropRef(prov);
  }

  // Starts the chain at the IV (and a stream cipher's key stream at its beginning).
  bool start(int dir) {
    // The salt follows the key bytes to form the real cipher key: a 40-bit RC4 key of 5 bytes with
    // 11 bytes of salt is set up as 16 bytes.
    SecretBytes material(bytes);
    material.insert(material.end(), salt.begin(), salt.end());
    // The order matters: the cipher is chosen without a key, then the key length and the effective
    // bits of RC2 are set, and the key comes last because its schedule is computed from those
    // settings.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, dir) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(material.size())) == 1;
    if (ok && algId == kAlgRc2)
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(effectiveBits),
                               nullptr) == 1;
    // encryptTo and decryptTo add and check the padding themselves. With OpenSSL's padding on,
    // decryption would hold back a block and the output lengths would no longer agree with theirs.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, material.data(),
                           blockSize > 1 ? iv.data() : nullptr, dir) == 1;
    OPENSSL_cleanse(material.data(), material.size());
    // After a failed setup no chain counts as running, so the next ensure begins again instead of
    // using a half-prepared context.
    direction = ok ? dir : -1;
    return ok;
  }
  // Continues a chain that already runs in this direction. A change of direction starts a new one
  // at the IV.
  bool ensure(int dir) { return direction == dir || start(dir); }
  void restart() { direction = -1; }
};

namespace {

// Replaces 0 by the default before checking the range. With limits of 40 and 128, 56 passes, while
// 60 fails for RC4 because 60 % 8 is 4.
bool checkKeyBits(const AlgorithmInfo& info, uint32_t* bits) {
  if (*bits == 0) *bits = info.defaultBits;
  if (*bits < info.minBits || *bits > info.maxBits) return false;
  return !isVariableLength(info.algId) || *bits % 8 == 0;
}

// The DES family counts its bits without parity, so the sizes are spelled out: 168-bit 3DES takes
// 24 bytes, where 168 / 8 would give 21.
uint32_t keyBytesFor(uint32_t algId, uint32_t bits) {
  switch (algId) {
    case kAlgDes: return 8;
    case kAlg3Des112: return 16;
    case kAlg3Des: return 24;
    default: return bits / 8;
  }
}

// Common end of genKey, deriveKey and the symmetric imports. The upper 16 bits of flags ask for a
// length, so 40 << 16 means 5 bytes of RC4 key; for a blob the size of material decides instead.
// The key copies what it needs, and the caller still has to wipe material.
bool newKey(Provider* prov, uint32_t algId, uint32_t flags, SecretBytes* material,
            bool fromBlob, Key** out) {
  const AlgorithmInfo* info = prov->find(algId);
  if (!info || isHashAlg(algId)) return fail(kNteBadAlgId);
  const EVP_CIPHER* cipher = cipherFor(algId);
  // Reached for a legacy id when those ciphers were disabled after the provider had built its
  // list. The separate code tells this from an id the provider does not know.
  if (!cipher) return fail(isLegacyAlg(algId) ? kNteProviderDllFail : kNteBadAlgId);
  uint32_t bits = fromBlob ? static_cast<uint32_t>(material->size() * 8) : flags >> 16;
  if (fromBlob && !isVariableLength(algId)) {
    // Keys of fixed size must match exactly. bits is then taken from the table, since the 24 bytes
    // of a 3DES key would otherwise count as 192 bits instead of 168.
    if (material->size() != keyBytesFor(algId, info->defaultBits)) return fail(kNteBadKey);
    bits = info->defaultBits;
  } else if (!checkKeyBits(*info, &bits)) {
    return fail(kNteBadFlags);
  }
  auto* key = new (std::nothrow) Key{};
  if (!key) return fail(kNteNoMemory);
  // The destructor of key drops a reference, so one has to be taken before the error path below
  // can delete it.
  addRef(prov);
  key->prov = prov;
  key->algId = algId;
  key->bits = bits;
  key->effectiveBits = 40;  // the provider's RC2 default; callers set what they need
  // A key that arrived as a blob can be exported again whatever the flags say.
  key->exportable = (flags & kKeyExportable) != 0 || fromBlob;
  key->cipher = cipher;
  key->blockSize = static_cast<uint32_t>(EVP_CIPHER_get_block_size(cipher));
  key->ctx = EVP_CIPHER_CTX_new();
  const uint32_t n = keyBytesFor(algId, bits);
  // Too much material is no error, as the key takes the first n bytes: genKey passes 32 for every
  // algorithm.
  if (!key->ctx || material->size() < n) {
    const uint32_t err = key->ctx ? kNteFail : kNteNoMemory;
    delete key;
    return fail(err);
  }
  key->bytes.assign(material->begin(), material->begin() + n);
  *out = key;
  return true;
}

bool hashOnce(const EVP_MD* md, const uint8_t* data, size_t n, uint8_t* out, unsigned* outLen) {
  return EVP_Digest(data, n, out, outLen, md, nullptr) == 1;
}

// Null data asks for the size, and a buffer that is too small gets kErrorMoreData. In both cases
// length receives the size needed, so the caller can allocate and call again.
bool getParamBytes(const void* src, uint32_t size, uint8_t* data, uint32_t* length) {
  if (!length) return fail(kErrorInvalidParameter);
  if (!data) {
    *length = size;
    return true;
  }
  if (*length < size) {
    *length = size;
    return fail(kErrorMoreData);
  }
  if (size) std::memcpy(data, src, size);
  *length = size;
  return true;
}

}  // namespace

namespace {

// ---- key containers: one owner-only file per container

constexpr char kContainerMagic[8] = {'O', 'S', 'T', 'K', 'E', 'Y', 'C', '1'};

// A variable that is set but empty counts as unset.
std::string envFolder(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Container names come from certificates and PKCS#12 files: a name that is not plainly safe
// as a file name is stored under its hexadecimal UTF-8 form, so no name can leave the folder.
std::string containerFileName(std::u16string_view name) {
  std::string utf8;
  // A name that cannot be encoded gives an empty result, which acquireContext turns into
  // kNteBadKeyset.
  if (!encodeUtf8(name, utf8)) return {};
  // The name "default" passes and becomes default.key, while "a/b" fails on its slash and becomes
  // x612f62.key.
  bool safe = !utf8.empty() && utf8.size() <= 128 && utf8[0] != '.';
  for (char c : utf8)
    safe = safe && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '{' || c == '}' || c == '-' || c == '_' || c == '.');
  if (safe) return utf8 + ".key";
  static const char* digits = "0123456789abcdef";
  std::string hexName = "x";
  for (unsigned char c : utf8) {
    hexName += digits[c >> 4];
    hexName += digits[c & 15];
  }
  return hexName + ".key";
}

bool ensureOwnerFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  // Applied to a folder that already existed as well, so the mode ends up as 0700 either way.
  return ::chmod(folder.c_str(), 0700) == 0;
}

template <class Bytes>
void putU32(Bytes& out, uint32_t v) {
  // The low byte goes first whatever the byte order of the machine: 0x00006610 becomes 10 66 00
  // 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The last byte is widened before the shift, because 0x80 or more shifted left by 24 does not fit
// in an int.
uint32_t readU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Reads the container file into the provider's key slots.
bool loadContainer(Provider* p) {
  // O_NOFOLLOW makes the open fail when the container file itself is a symbolic link.
  const int fd = ::open(p->containerPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(kNteBadKeyset);
  SecretBytes data;
  uint8_t buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.insert(data.end(), buf, buf + n);
  ::close(fd);
  // The buffer still holds the last data read, which can include private key bytes.
  OPENSSL_cleanse(buf, sizeof buf);
  bool ok = data.size() >= 8 && std::memcmp(data.data(), kContainerMagic, 8) == 0;
  size_t pos = 8;
  // Each record has a 12-byte header of spec, flags and length, followed by the key in DER form. A
  // file with the magic alone is a valid empty container. If the magic is absent, ok ends the loop
  // before data.size() - pos could wrap around.
  while (ok && data.size() - pos >= 12) {
    const uint32_t spec = readU32(&data[pos]), flags = readU32(&data[pos + 4]),
                   len = readU32(&data[pos + 8]);
    pos += 12;
    // spec becomes an array index and len a read size, so both are checked before they are used.
    if (spec < 1 || spec > 2 || len > data.size() - pos) {
      ok = false;
      break;
    }
    const unsigned char* der = &data[pos];
    EVP_PKEY* key = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &der, len, ossl().libctx, nullptr);
    if (!key) {
      ok = false;
      break;
    }
    // If a spec occurs twice, the later record wins and the earlier key is freed.
    EVP_PKEY_free(p->keys[spec].key);
    p->keys[spec] = {key, (flags & 1) != 0};
    pos += len;
  }
  OPENSSL_cleanse(data.data(), data.size());
  return ok || fail(kNteBadKeyset);
}

// Writes the provider's keys to its container file, replacing it as a whole.
bool saveContainer(Provider* p) {
  // The whole file is rebuilt from both slots in the layout that loadContainer reads, so a change
  // to one has to be made in the other.
  SecretBytes data(kContainerMagic, kContainerMagic + 8);
  for (uint32_t spec = 1; spec <= 2; ++spec) {
    if (!p->keys[spec].key) continue;
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(p->keys[spec].key, &der);
    if (len <= 0) return fail(kNteFail);
    putU32(data, spec);
    putU32(data, p->keys[spec].exportable ? 1 : 0);
    putU32(data, static_cast<uint32_t>(len));
    data.insert(data.end(), der, der + len);
    OPENSSL_clear_free(der, len);
  }
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the container in one step. A reader finds either the old contents or the new.
  std::string tmp = p->containerPath + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // created 0600
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done until everything is
  // out.
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // The contents are flushed before the rename; otherwise a crash could leave the container's name
  // on a file whose data never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  OPENSSL_cleanse(data.data(), data.size());
  if (ok) ok = ::rename(tmp.c_str(), p->containerPath.c_str()) == 0;
  // The temporary file holds private keys and must not stay behind after a failure. The old
  // container is still in place then.
  if (!ok && fd >= 0) ::unlink(tmp.c_str());
  return ok || fail(kNteFail);
}

}  // namespace

std::string configFolder() {
  // The first variable that is set wins. OST_CONFIG_DIR is used as it stands, while the other two
  // get a subfolder appended.
  if (auto dir = envFolder("OST_CONFIG_DIR"); !dir.empty()) return dir;
  if (auto xdg = envFolder("XDG_CONFIG_HOME"); !xdg.empty()) return xdg + "/ostrel";
  return envFolder("HOME") + "/.config/ostrel";
}

std::string keyContainerFolder() { return configFolder() + "/keys"; }

// Tries the containers one by one through acquireContext, so kProvRsaAes must be an installed type
// for a match. A container that cannot be opened is skipped and may leave its error code behind.
bool findContainerWithKey(EVP_PKEY* key, bool exportable, std::u16string* name) {
  if (!key || !name) return false;
  std::error_code ec;
  std::vector<std::string> files;
  // With ec passed to the constructor, a missing folder gives an empty loop instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(keyContainerFolder(), ec))
    if (e.is_regular_file(ec)) files.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the choice repeatable when several containers
  // hold the same key.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    // Only names that map back to the file: a container is opened by its name.
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".key") != 0) continue;
    // Hexadecimal names pass this round trip too: x612f62.key gives the candidate x612f62, which
    // is plain itself and so opens the same file.
    std::u16string candidate;
    if (!decodeUtf8(file.substr(0, file.size() - 4), candidate) || containerFileName(candidate) != file) continue;
    Provider* prov = nullptr;
    if (!acquireContext(&prov, candidate.c_str(), nullptr, kProvRsaAes, 0)) continue;
    bool heldExportable = false;
    EVP_PKEY* held = containerPrivateKey(prov, kAtKeyExchange, &heldExportable);
    // The same key, and as exportable as asked: a container never makes a key leave that
    // was imported to stay.
    const bool same = held && heldExportable == exportable && EVP_PKEY_eq(held, key) == 1;
    EVP_PKEY_free(held);
    releaseContext(prov, 0);
    if (same) {
      *name = candidate;
      return true;
    }
  }
  return false;
}

// Reads a DER public key and looks for the matching pair. This works because EVP_PKEY_eq compares
// the public parts. If none is found, the result is false without a code of its own.
bool findKeyContainer(const uint8_t* publicKeyInfo, uint32_t length, bool exportable, std::u16string* name) {
  if (!publicKeyInfo || !length || !name) return fail(kErrorInvalidParameter);
  const unsigned char* p = publicKeyInfo;
  EVP_PKEY* key = d2i_PUBKEY_ex(nullptr, &p, length, ossl().libctx, nullptr);
  const bool found = key && findContainerWithKey(key, exportable, name);
  EVP_PKEY_free(key);
  return found;
}

// Opens, creates or deletes a container, or with kVerifyContext gives a provider without one. A
// successful delete returns true and leaves *out null, so there is nothing to release.
// kMachineKeyset and kSilent are accepted but change nothing here.
bool acquireContext(Provider** out, const char16_t* container, const char16_t* providerName,
                    uint32_t type, uint32_t flags) {
  if (!out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  const uint32_t known = kVerifyContext | kNewKeyset | kDeleteKeyset | kMachineKeyset | kSilent;
  if ((flags & ~known) != 0) return fail(kNteBadFlags);
  const bool verify = (flags & kVerifyContext) == kVerifyContext;
  if (verify && (flags & (kNewKeyset | kDeleteKeyset))) return fail(kNteBadFlags);
  if ((flags & kNewKeyset) && (flags & kDeleteKeyset)) return fail(kNteBadFlags);
  if (!typeInstalled(type)) return fail(kNteProvTypeNotDef);
  const ProviderDef* def = nullptr;
  for (const auto& d : kProviders) {
    if (d.type != type) continue;
    // A given name must match exactly and belong to the requested type; null selects the default
    // row of that type.
    if (providerName ? std::u16string_view(providerName) == d.name : d.isDefault) {
      def = &d;
      break;
    }
  }
  if (!def) return fail(kNteKeysetNotDef);
  if (!ossl().libctx) return fail(kNteProviderDllFail);
  std::u16string name;
  std::string path;
  if (!verify) {
    name = container && *container ? container : u"default";
    const std::string file = containerFileName(name);
    if (file.empty()) return fail(kNteBadKeyset);
    const std::string folder = keyContainerFolder();
    path = folder + "/" + file;
    if (flags & kDeleteKeyset) {
      // The file is removed without being read, so a container with damaged contents can be
      // deleted too.
      if (::unlink(path.c_str()) != 0) return fail(kNteBadKeyset);
      return true;
    }
    if (flags & kNewKeyset) {
      if (!ensureOwnerFolder(folder)) return fail(kNteFail);
      // O_EXCL turns an existing container into kNteExists, so creating one never empties the keys
      // of another.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(errno == EEXIST ? kNteExists : kNteFail);
      // The magic alone makes an empty container, which loadContainer accepts further down.
      const bool ok = ::write(fd, kContainerMagic, 8) == 8;
      ::close(fd);
      if (!ok) return fail(kNteFail);
    }
  }
  auto* p = new (std::nothrow) Provider{};
  if (!p) return fail(kNteNoMemory);
  p->def = def;
  p->algorithms = algorithmsOf(*def);
  p->container = std::move(name);
  p->containerPath = std::move(path);
  if (!p->containerPath.empty() && !loadContainer(p)) {
    // The code is saved first and set again afterwards, so that nothing run by the destructor can
    // replace it.
    const uint32_t err = lastError();
    delete p;
    return fail(err);
  }
  *out = p;
  return true;
}

// Each call has to be balanced by one more releaseContext.
bool contextAddRef(Provider* prov) {
  if (!prov) return fail(kErrorInvalidParameter);
  addRef(prov);
  return true;
}

std::u16string containerName(Provider* prov) { return prov ? prov->container : std::u16string(); }
std::u16string providerName(Provider* prov) { return prov ? prov->def->name : std::u16string(); }
uint32_t providerType(Provider* prov) { return prov ? prov->def->type : 0; }

bool releaseContext(Provider* prov, uint32_t flags) {
  if (!prov) return fail(kErrorInvalidParameter);
  if (flags != 0) return fail(kNteBadFlags);
  dropRef(prov);
  return true;
}

// Passing first starts the walk over. Past the last entry the call fails with kErrorNoMoreItems
// and goes on failing until it is started over.
bool enumAlgorithms(Provider* prov, bool first, AlgorithmInfo* out) {
  if (!prov || !out) return fail(kErrorInvalidParameter);
  if (first) prov->cursor = 0;
  if (prov->cursor >= prov->algorithms.size()) return fail(kErrorNoMoreItems);
  *out = prov->algorithms[prov->cursor++];
  return true;
}

namespace {

// Random bytes are drawn from the generator a block at a time and handed out from a store of
// each thread's own: every draw costs the generator a system call (its check for a fork) and
// a setup, more than the few bytes of a key or an IV. A byte handed out is wiped from the
// store. A fork starts a new generation: the child's copy of the store is never handed out.
constexpr size_t kRandomBlock = 512;
std::atomic<uint64_t> randomGeneration{1};

struct RandomStore {
  uint8_t bytes[kRandomBlock];
  size_t left = 0;  // the unused bytes are the last left ones
  uint64_t generation = 0;
  ~RandomStore() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Runs in the child after a fork. It does no more than raise a counter, because the child of a
// threaded process may do very little before it executes another program.
void newRandomGeneration() { randomGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool genRandom(Provider* prov, uint32_t length, uint8_t* buffer) {
  if (!prov || (!buffer && length)) return fail(kErrorInvalidParameter);
  if (length == 0) return true;
  // Requests above 512 / 4 = 128 bytes go straight to the generator, so what remains for the store
  // fits into a single refill.
  if (length > kRandomBlock / 4) {
    if (RAND_bytes_ex(ossl().libctx, buffer, length, 0) != 1) return fail(kNteFail);
    return true;
  }
  // Without the handler a fork would go unnoticed, so a failed registration makes each call below
  // draw a new block.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, newRandomGeneration) == 0;
  thread_local RandomStore store;
  const uint64_t generation = randomGeneration.load(std::memory_order_relaxed);
  if (!registered || store.generation != generation || store.left < length) {
    // Set to 0 before the draw so that a failure leaves nothing to hand out. A rest that is too
    // short is given up: with 10 bytes left and 16 wanted, a whole new block is drawn.
    store.left = 0;
    if (RAND_bytes_ex(ossl().libctx, store.bytes, kRandomBlock, 0) != 1) {
      OPENSSL_cleanse(store.bytes, sizeof store.bytes);
      return fail(kNteFail);
    }
    store.left = kRandomBlock;
    store.generation = generation;
  }
  // Bytes leave from the front: with 512 left the offset is 0, and after a request for 16 there
  // are 496 left and the offset is 16.
  uint8_t* from = store.bytes + (kRandomBlock - store.left);
  std::memcpy(buffer, from, length);
  OPENSSL_cleanse(from, length);
  store.left -= length;
  return true;
}

bool createHash(Provider* prov, uint32_t algId, Key* key, uint32_t flags, Hash** out) {
  if (!prov || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  if (key || flags) return fail(kNteBadFlags);  // keyed hashes are not offered
  if (!isHashAlg(algId) || !prov->find(algId)) return fail(kNteBadAlgId);
  const EVP_MD* md = digestFor(algId);
  if (!md) return fail(kNteBadAlgId);
  auto* h = new (std::nothrow) Hash{};
  if (!h) return fail(kNteNoMemory);
  addRef(prov);
  h->prov = prov;
  h->algId = algId;
  h->size = static_cast<uint32_t>(EVP_MD_get_size(md));
  h->ctx = EVP_MD_CTX_new();
  if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) {
    delete h;
    return fail(kNteFail);
  }
  *out = h;
  return true;
}

bool hashData(Hash* hash, const uint8_t* data, uint32_t length, uint32_t flags) {
  if (!hash || (!data && length)) return fail(kErrorInvalidParameter);
  if (flags) return fail(kNteBadFlags);
  if (hash->finished) return fail(kNteBadHashState);
  if (length && EVP_DigestUpdate(hash->ctx, data, length) != 1) return fail(kNteFail);
  return true;
}

bool getHashParam(Hash* hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) {
  if (!hash || flags) return fail(kErrorInvalidParameter);
  switch (param) {
    case kHpAlgId: return getParamBytes(&hash->algId, 4, data, length);
    case kHpHashSize: return getParamBytes(&hash->size, 4, data, length);
    case kHpHashVal:
      // The digest is closed just when the value can be delivered. A size query or a short buffer
      // leaves the hash open for more data.
      if (data && length && *length >= hash->size && !hash->finish()) return fail(kNteFail);
      return getParamBytes(hash->value, hash->size, data, length);
    default: return fail(kNteBadType);
  }
}

bool setHashParam(Hash* hash, uint32_t param, const uint8_t* data, uint32_t flags) {
  if (!hash || !data || flags) return fail(kErrorInvalidParameter);
  if (param != kHpHashVal) return fail(kNteBadType);
  // No length is passed, so the caller must supply hash->size bytes, 32 for SHA-256.
  std::memcpy(hash->value, data, hash->size);
  // Makes finish keep the given value instead of closing the digest, so a hash computed elsewhere
  // can be signed or verified.
  hash->finished = true;
  return true;
}

bool destroyHash(Hash* hash) {
  if (!hash) return fail(kErrorInvalidParameter);
  delete hash;
  return true;
}

// Takes the key from the front of the hash value or, if spread is set, from two further hashes
// made of it. The hash is finished by this and accepts no more data.
bool deriveKey(Provider* prov, uint32_t algId, Hash* hash, uint32_t flags, Key** out) {
  if (!prov || !hash || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  const AlgorithmInfo* info = prov->find(algId);
  if (!info || isHashAlg(algId)) return fail(kNteBadAlgId);
  uint32_t bits = flags >> 16;
  if (!checkKeyBits(*info, &bits)) return fail(kNteBadFlags);
  const uint32_t n = keyBytesFor(algId, bits);
  if (!hash->finish()) return fail(kNteBadHash);
  // SHA-256 to AES-128 uses the first 16 of its 32 bytes directly. SHA-1 to AES-128 is spread
  // although its 20 bytes would be enough, and MD5 to AES-256 is spread on both grounds.
  const bool spread = (!isSha2(hash->algId) && (isAes(algId) || algId == kAlg3Des ||
                                                algId == kAlg3Des112)) ||
                      hash->size < n;
  SecretBytes material;
  if (!spread) {
    material.assign(hash->value, hash->value + n);
  } else {
    const EVP_MD* md = digestFor(hash->algId);
    uint8_t pad[64] = {};
    std::memcpy(pad, hash->value, std::min<uint32_t>(hash->size, 64));
    uint8_t inner[64], outer[64], h1[64], h2[64];
    // The hash value is XORed into the front of one block of 0x36 and one of 0x5C. With MD5, bytes
    // 16 to 63 keep the fill value.
    for (int i = 0; i < 64; ++i) {
      inner[i] = pad[i] ^ 0x36;
      outer[i] = pad[i] ^ 0x5C;
    }
    unsigned l1 = 0, l2 = 0;
    const bool ok = hashOnce(md, inner, 64, h1, &l1) && hashOnce(md, outer, 64, h2, &l2);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok) return fail(kNteFail);
    // Even MD5 gives 16 + 16 = 32 bytes in one pass, as many as the longest key needs.
    while (material.size() < n) {
      material.insert(material.end(), h1, h1 + l1);
      material.insert(material.end(), h2, h2 + l2);
    }
    OPENSSL_cleanse(h1, sizeof h1);
    OPENSSL_cleanse(h2, sizeof h2);
  }
  // Puts the resolved length back into the upper half, so newKey works with the same size that n
  // was computed from.
  const uint32_t keyFlags = (bits << 16) | (flags & 0xFFFF);
  const bool ok = newKey(prov, algId, keyFlags, &material, false, out);
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

bool genKey(Provider* prov, uint32_t algId, uint32_t flags, Key** out) {
  if (!prov || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  // 32 bytes cover the longest key, AES-256; newKey uses the front part that the algorithm needs.
  SecretBytes material(32);
  if (RAND_bytes_ex(ossl().libctx, material.data(), material.size(), 0) != 1) return fail(kNteFail);
  const bool ok = newKey(prov, algId, flags, &material, false, out);
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

bool importRsaKey(Provider* prov, const uint8_t* blob, uint32_t length, uint32_t flags, Key** out);
bool importSimpleBlob(Provider* prov, const uint8_t* blob, uint32_t length, Key* exchangeKey,
                      uint32_t flags, Key** out);
bool exportSimpleBlob(Key* key, Key* exchangeKey, uint32_t flags, uint8_t* blob, uint32_t* length);

bool importKey(Provider* prov, const uint8_t* blob, uint32_t length, Key* exchangeKey,
               uint32_t flags, Key** out) {
  if (!prov || !blob || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  // Simple blobs are sorted out before the exchangeKey test because they need that key, while the
  // other kinds are refused when one is given.
  if (length >= 8 && blob[0] == kSimpleBlob) return importSimpleBlob(prov, blob, length, exchangeKey, flags, out);
  if (exchangeKey) return fail(kNteBadKey);  // plain and RSA blobs are not wrapped
  if (length >= 8 && (blob[0] == kPublicKeyBlob || blob[0] == kPrivateKeyBlob))
    return importRsaKey(prov, blob, length, flags, out);
  if (length < 12 || blob[0] != kPlainTextKeyBlob || blob[1] != 2) return fail(kNteBadType);
  uint32_t algId, size;
  std::memcpy(&algId, blob + 4, 4);
  std::memcpy(&size, blob + 8, 4);
  // length is at least 12 here, so the subtraction cannot wrap. An AES-256 blob has 44 bytes, and
  // its size of 32 just fits.
  if (size == 0 || size > 32 || size > length - 12) return fail(kNteBadLen);
  SecretBytes material(blob + 12, blob + 12 + size);
  const bool ok = newKey(prov, algId, flags, &material, true, out);
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

bool exportRsaKey(Key* key, uint32_t blobType, uint8_t* blob, uint32_t* length);

bool exportKey(Key* key, Key* exchangeKey, uint32_t blobType, uint32_t flags, uint8_t* blob,
               uint32_t* length) {
  if (!key || !length) return fail(kErrorInvalidParameter);
  if (blobType == kSimpleBlob) return exportSimpleBlob(key, exchangeKey, flags, blob, length);
  if (exchangeKey || flags) return fail(kNteBadFlags);
  if (key->pkey) return exportRsaKey(key, blobType, blob, length);
  if (blobType != kPlainTextKeyBlob) return fail(kNteBadType);
  if (!key->exportable) return fail(kNteBadKeyState);
  const uint32_t size = static_cast<uint32_t>(key->bytes.size());
  // The vector starts out zeroed, which fills the two reserved bytes after the version. A 16-byte
  // key gives a blob of 28 bytes.
  SecretBytes b(12 + size);
  b[0] = kPlainTextKeyBlob;
  b[1] = 2;
  std::memcpy(b.data() + 4, &key->algId, 4);
  std::memcpy(b.data() + 8, &size, 4);
  std::memcpy(b.data() + 12, key->bytes.data(), size);
  const bool ok = getParamBytes(b.data(), static_cast<uint32_t>(b.size()), blob, length);
  OPENSSL_cleanse(b.data(), b.size());
  return ok;
}

bool destroyKey(Key* key) {
  if (!key) return fail(kErrorInvalidParameter);
  delete key;
  return true;
}

bool getKeyParam(Key* key, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) {
  if (!key || flags) return fail(kErrorInvalidParameter);
  if (key->pkey) {
    const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key->pkey));
    switch (param) {
      case kKpAlgId: return getParamBytes(&key->algId, 4, data, length);
      case kKpKeyLen:
      case kKpBlockLen: return getParamBytes(&bits, 4, data, length);
      default: return fail(kNteBadType);
    }
  }
  switch (param) {
    case kKpIv: return getParamBytes(key->iv.data(), key->blockSize > 1 ? key->blockSize : 0, data, length);
    case kKpSalt:
      return getParamBytes(key->salt.data(), static_cast<uint32_t>(key->salt.size()), data, length);
    case kKpAlgId: return getParamBytes(&key->algId, 4, data, length);
    case kKpKeyLen: return getParamBytes(&key->bits, 4, data, length);
    case kKpEffectiveKeyLen:
      if (key->algId != kAlgRc2) return fail(kNteBadType);
      return getParamBytes(&key->effectiveBits, 4, data, length);
    case kKpBlockLen: {
      // The answer is in bits: 128 for the 16-byte blocks of AES, and 0 for a stream cipher.
      const uint32_t bits = key->blockSize > 1 ? key->blockSize * 8 : 0;
      return getParamBytes(&bits, 4, data, length);
    }
    default: return fail(kNteBadType);
  }
}

bool setKeyParam(Key* key, uint32_t param, const uint8_t* data, uint32_t flags) {
  if (!key || !data || flags) return fail(kErrorInvalidParameter);
  if (key->pkey) return fail(kNteBadType);
  switch (param) {
    case kKpIv:
      // Reads one block from data, 16 bytes for AES and 8 for DES, 3DES and RC2. For a stream
      // cipher the call succeeds without storing anything.
      if (key->blockSize > 1) std::memcpy(key->iv.data(), data, key->blockSize);
      break;
    case kKpEffectiveKeyLen: {
      uint32_t bits;
      std::memcpy(&bits, data, 4);
      if (key->algId != kAlgRc2) return fail(kNteBadType);
      if (bits < 1 || bits > 1024) return fail(kNteBadData);
      key->effectiveBits = bits;
      break;
    }
    case kKpSalt:
      // A salt fills the key up to 128 bits; it is given as that many bytes.
      if (!isVariableLength(key->algId) || key->bits >= 128) return fail(kNteBadType);
      // The caller must supply the full count: a 40-bit key takes (128 - 40) / 8 = 11 bytes, a
      // 56-bit key 9.
      key->salt.assign(data, data + (128 - key->bits) / 8);
      break;
    default: return fail(kNteBadType);
  }
  // A running chain was set up with the old values, so it ends here and the next call starts with
  // the new ones.
  key->restart();
  return true;
}

// Whole blocks go from in to out, and a final call adds one padded block. With 16-byte blocks, 20
// final bytes give full 16, rest 4 and an output of 32; 32 final bytes give 48.
bool encryptTo(Key* key, bool final, const uint8_t* in, uint32_t inLength, uint8_t* out,
               uint32_t* outLength, uint32_t capacity) {
  if (!key || !outLength || (inLength && (!in || !out))) return fail(kErrorInvalidParameter);
  if (key->pkey) return fail(kNteBadKey);
  const uint32_t b = key->blockSize;
  if (b > 1 && !final && inLength % b != 0) return fail(kNteBadData);
  const uint32_t full = b > 1 ? inLength / b * b : inLength;
  const uint64_t need = b > 1 && final ? uint64_t(full) + b : inLength;
  // Tested before the chain is touched, so the caller can repeat the call with a larger buffer and
  // lose nothing.
  if (need > capacity) {
    *outLength = static_cast<uint32_t>(need);
    return fail(kErrorMoreData);
  }
  if (!key->ensure(1)) return fail(kNteFail);
  int n = 0;
  uint8_t last[16];
  const uint32_t rest = inLength - full;
  if (b > 1 && final) {
    // The last, partial block is read before out (which may be in) is written.
    if (rest) std::memcpy(last, in + full, rest);
    // Each filler byte holds the number of filler bytes: a rest of 4 gets twelve bytes of 12, and
    // a rest of 0 gets a whole block of 16s, so there is padding to remove in every case.
    std::memset(last + rest, static_cast<int>(b - rest), b - rest);
  }
  if (full && EVP_CipherUpdate(key->ctx, out, &n, in, static_cast<int>(full)) != 1) {
    key->restart();
    return fail(kNteFail);
  }
  if (b > 1 && final && EVP_CipherUpdate(key->ctx, out + full, &n, last, static_cast<int>(b)) != 1) {
    key->restart();
    return fail(kNteFail);
  }
  OPENSSL_cleanse(last, sizeof last);
  *outLength = static_cast<uint32_t>(need);
  if (final) key->restart();
  return true;
}

bool encrypt(Key* key, Hash* hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length,
             uint32_t capacity) {
  if (hash || flags) return fail(kNteBadFlags);
  if (!length) return fail(kErrorInvalidParameter);
  // data is input and output at once, so on a final call capacity must leave room for the padding.
  return encryptTo(key, final, data, *length, data, length, capacity);
}

bool decryptTo(Key* key, bool final, const uint8_t* in, uint32_t inLength, uint8_t* out,
               uint32_t* outLength) {
  if (!key || !outLength || (inLength && (!in || !out))) return fail(kErrorInvalidParameter);
  if (key->pkey) return fail(kNteBadKey);
  const uint32_t b = key->blockSize;
  // Padding takes at least one byte, so a final call without a block cannot be valid. Refusing it
  // also keeps out[inLength - 1] below inside the buffer.
  if (b > 1 && (inLength % b != 0 || (final && inLength == 0))) {
    if (final) key->restart();
    return fail(kNteBadData);
  }
  if (!key->ensure(0)) return fail(kNteFail);
  int n = 0;
  if (inLength && EVP_CipherUpdate(key->ctx, out, &n, in, static_cast<int>(inLength)) != 1) {
    key->restart();
    return fail(kNteFail);
  }
  uint32_t produced = inLength;
  if (b > 1 && final) {
    const uint8_t pad = out[inLength - 1];
    bool good = pad >= 1 && pad <= b;
    // pad is at most one block and inLength at least one, so the walk stays inside out. An ending
    // of 03 03 03 removes three bytes.
    for (uint32_t i = 0; good && i < pad; ++i) good = out[inLength - 1 - i] == pad;
    if (!good) {
      key->restart();
      return fail(kNteBadData);
    }
    produced -= pad;
  }
  *outLength = produced;
  if (final) key->restart();
  return true;
}

bool decrypt(Key* key, Hash* hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length) {
  if (hash || flags) return fail(kNteBadFlags);
  if (!length) return fail(kErrorInvalidParameter);
  return decryptTo(key, final, data, *length, data, length);
}

// ---- RSA keys

namespace {

// Same order as the enum below. The public N and E come first, so a loop over two entries covers a
// public key.
const char* const kRsaParamNames[8] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
enum { kN, kE, kD, kP, kQ, kDp, kDq, kQinv };

struct RsaParts {
  BIGNUM* v[8] = {};
  ~RsaParts() {
    for (auto* b : v) BN_clear_free(b);
  }
};

bool isRsa(EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "RSA"); }

// Key wrapper for an RSA key; takes over one reference of pkey.
Key* newRsaKey(Provider* prov, EVP_PKEY* pkey, uint32_t keySpec, bool hasPrivate, bool exportable) {
  auto* key = new (std::nothrow) Key{};
  if (!key) {
    // The reference is used up on failure too, so callers must not free pkey after this call.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  addRef(prov);
  key->prov = prov;
  key->algId = keySpec == kAtSignature ? kAlgRsaSign : kAlgRsaKeyx;
  key->bits = static_cast<uint32_t>(EVP_PKEY_get_bits(pkey));
  key->exportable = exportable;
  key->cipher = nullptr;
  // encryptTo and decryptTo turn away keys with a pkey before they could divide by this.
  key->blockSize = 0;
  key->pkey = pkey;
  key->hasPrivate = hasPrivate;
  return key;
}

// Little-endian field of exactly size bytes (zero-padded at the high end).
bool putLe(SecretBytes& out, const BIGNUM* v, size_t size) {
  const size_t at = out.size();
  out.resize(at + size);
  // A number too large for its field makes BN_bn2lebinpad fail, so the result is false and not a
  // truncated value.
  return BN_bn2lebinpad(v, out.data() + at, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace

bool exportRsaKey(Key* key, uint32_t blobType, uint8_t* blob, uint32_t* length) {
  const bool priv = blobType == kPrivateKeyBlob;
  if (blobType != kPublicKeyBlob && !priv) return fail(kNteBadType);
  if (priv && (!key->hasPrivate || !key->exportable)) return fail(kNteBadKeyState);
  RsaParts parts;
  for (int i = 0; i < (priv ? 8 : 2); ++i)
    if (EVP_PKEY_get_bn_param(key->pkey, kRsaParamNames[i], &parts.v[i]) != 1) return fail(kNteBadKey);
  const uint32_t bits = static_cast<uint32_t>(BN_num_bits(parts.v[kN]));
  // Both sizes round up. For 2048 bits n is 256 and half 128, so a public blob has 20 + 256 = 276
  // bytes and a private one 276 + 5 * 128 + 256 = 1172.
  const size_t n = (bits + 7) / 8, half = (bits + 15) / 16;
  // The blob has just four bytes for the public exponent.
  if (BN_num_bytes(parts.v[kE]) > 4) return fail(kNteBadKey);
  SecretBytes b = {static_cast<uint8_t>(blobType), 2, 0, 0};
  putU32(b, key->algId);
  putU32(b, priv ? 0x32415352 : 0x31415352);  // "RSA2" / "RSA1"
  putU32(b, bits);
  bool ok = putLe(b, parts.v[kE], 4) && putLe(b, parts.v[kN], n);
  if (priv)
    ok = ok && putLe(b, parts.v[kP], half) && putLe(b, parts.v[kQ], half) &&
         putLe(b, parts.v[kDp], half) && putLe(b, parts.v[kDq], half) &&
         putLe(b, parts.v[kQinv], half) && putLe(b, parts.v[kD], n);
  // getParamBytes sets its own code, such as kErrorMoreData, so kNteBadKey is left for a number
  // that did not fit.
  if (ok) ok = getParamBytes(b.data(), static_cast<uint32_t>(b.size()), blob, length);
  else fail(kNteBadKey);
  OPENSSL_cleanse(b.data(), b.size());
  return ok;
}

bool importRsaKey(Provider* prov, const uint8_t* blob, uint32_t length, uint32_t flags, Key** out) {
  const bool priv = blob[0] == kPrivateKeyBlob;
  if (length < 20 || blob[1] != 2) return fail(kNteBadType);
  const uint32_t algId = readU32(blob + 4), magic = readU32(blob + 8), bits = readU32(blob + 12);
  if (algId != kAlgRsaKeyx && algId != kAlgRsaSign) return fail(kNteBadAlgId);
  if (magic != (priv ? 0x32415352u : 0x31415352u) || bits < 384 || bits > 16384)
    return fail(kNteBadKey);
  const size_t n = (bits + 7) / 8, half = (bits + 15) / 16;
  const size_t need = 20 + n + (priv ? 5 * half + n : 0);
  // This one test covers all the take calls below, which move p without looking at the end. The
  // limit on bits keeps need small.
  if (length < need) return fail(kNteBadLen);
  RsaParts parts;
  const uint8_t* p = blob + 16;
  auto take = [&](int index, size_t size) {
    parts.v[index] = BN_lebin2bn(p, static_cast<int>(size), nullptr);
    p += size;
    return parts.v[index] != nullptr;
  };
  bool ok = take(kE, 4) && take(kN, n);
  if (priv)
    ok = ok && take(kP, half) && take(kQ, half) && take(kDp, half) && take(kDq, half) &&
         take(kQinv, half) && take(kD, n);
  if (!ok) return fail(kNteNoMemory);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Once a step fails, the later ones are skipped, and the free calls accept null, so a single
  // cleanup serves each outcome.
  for (int i = 0; bld && ok && i < (priv ? 8 : 2); ++i)
    ok = OSSL_PARAM_BLD_push_BN(bld, kRsaParamNames[i], parts.v[i]) == 1;
  OSSL_PARAM* params = bld && ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(ossl().libctx, "RSA", nullptr) : nullptr;
  EVP_PKEY* pkey = nullptr;
  ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
       EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return fail(kNteBadKey);
  const uint32_t spec = algId == kAlgRsaSign ? kAtSignature : kAtKeyExchange;
  const bool exportable = (flags & kKeyExportable) != 0;
  // In a provider with a container, an imported private key is also written to disk and replaces
  // the pair of its spec. Otherwise it exists in the returned Key alone.
  if (priv && !prov->containerPath.empty()) {
    // One reference goes to the container slot and one to the Key made below. If storing fails
    // neither has been taken over, hence the two frees.
    EVP_PKEY_up_ref(pkey);
    if (!putContainerKey(prov, spec, pkey, exportable)) {
      EVP_PKEY_free(pkey);
      EVP_PKEY_free(pkey);
      return false;
    }
  }
  *out = newRsaKey(prov, pkey, spec, priv, exportable);
  return *out || fail(kNteNoMemory);
}

namespace {

// RSA encryption (PKCS#1 v1.5, or OAEP with SHA-1 and MGF1-SHA-1) with the key's public half,
// or decryption with its private half.
bool rsaCrypt(EVP_PKEY* pkey, bool encrypt, bool oaep, const uint8_t* in, size_t inLength,
              SecretBytes* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(ossl().libctx, pkey, nullptr);
  bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
  if (ok && oaep)
    ok = EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA1", nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA1", nullptr) == 1;
  size_t n = 0;
  if (ok)
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &n, in, inLength)
                  : EVP_PKEY_decrypt(ctx, nullptr, &n, in, inLength)) == 1;
  if (ok) {
    // The first call gives an upper bound. After the second, n is the true length, such as 32 for
    // an unwrapped AES-256 key, so the buffer is cut to it.
    out->resize(n);
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, out->data(), &n, in, inLength)
                  : EVP_PKEY_decrypt(ctx, out->data(), &n, in, inLength)) == 1;
    if (ok) out->resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

bool exportSimpleBlob(Key* key, Key* exchangeKey, uint32_t flags, uint8_t* blob, uint32_t* length) {
  if (flags & ~kKeyOaep) return fail(kNteBadFlags);
  if (!exchangeKey || !exchangeKey->pkey) return fail(kNteBadPublicKey);
  if (key->pkey) return fail(kNteBadType);
  if (!key->exportable) return fail(kNteBadKeyState);
  SecretBytes cipher;
  if (!rsaCrypt(exchangeKey->pkey, true, (flags & kKeyOaep) != 0, key->bytes.data(), key->bytes.size(), &cipher))
    return fail(kNteBadKey);
  std::vector<uint8_t> b = {static_cast<uint8_t>(kSimpleBlob), 2, 0, 0};
  putU32(b, key->algId);
  putU32(b, kAlgRsaKeyx);
  b.insert(b.end(), cipher.rbegin(), cipher.rend());  // least significant byte first
  return getParamBytes(b.data(), static_cast<uint32_t>(b.size()), blob, length);
}

bool importSimpleBlob(Provider* prov, const uint8_t* blob, uint32_t length, Key* exchangeKey,
                      uint32_t flags, Key** out) {
  if (!exchangeKey || !exchangeKey->pkey || !exchangeKey->hasPrivate) return fail(kNteBadKey);
  if (length <= 12 || blob[1] != 2) return fail(kNteBadType);
  if (readU32(blob + 8) != kAlgRsaKeyx) return fail(kNteBadAlgId);
  const uint32_t algId = readU32(blob + 4);
  std::vector<uint8_t> cipher(blob + 12, blob + length);
  // The blob holds the number with its least significant byte first, while OpenSSL expects the
  // most significant byte first.
  std::reverse(cipher.begin(), cipher.end());
  SecretBytes material;
  if (!rsaCrypt(exchangeKey->pkey, false, (flags & kKeyOaep) != 0, cipher.data(), cipher.size(), &material))
    return fail(kNteBadData);
  // The length half of flags is dropped, because the size of the decrypted key decides.
  const bool ok = newKey(prov, algId, flags & 0xFFFF, &material, true, out);
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

OSSL_LIB_CTX* osslContext() { return ossl().libctx; }

EVP_PKEY* containerPrivateKey(Provider* prov, uint32_t keySpec, bool* exportable) {
  if (!prov || keySpec < 1 || keySpec > 2 || !prov->keys[keySpec].key) return nullptr;
  if (exportable) *exportable = prov->keys[keySpec].exportable;
  // The caller gets a reference of its own and has to free it; the key then survives a replacement
  // of the slot.
  EVP_PKEY_up_ref(prov->keys[keySpec].key);
  return prov->keys[keySpec].key;
}

// On success the slot takes over the caller's reference to key; on failure the caller still owns
// it.
bool putContainerKey(Provider* prov, uint32_t keySpec, EVP_PKEY* key, bool exportable) {
  if (!prov || keySpec < 1 || keySpec > 2 || !isRsa(key)) return fail(kErrorInvalidParameter);
  if (prov->containerPath.empty()) return fail(kNteBadKeyset);
  // saveContainer writes what the slots hold, so the new key must be in place first. The old one
  // is kept until the file is written and put back on failure, so memory and file agree.
  ContainerKey old = prov->keys[keySpec];
  prov->keys[keySpec] = {key, exportable};
  if (!saveContainer(prov)) {
    prov->keys[keySpec] = old;
    return false;
  }
  EVP_PKEY_free(old.key);
  return true;
}

EVP_PKEY* rsaKeyOf(Key* key) { return key ? key->pkey : nullptr; }

// The reference from containerPrivateKey passes on to newRsaKey, so nothing is freed here.
bool getUserKey(Provider* prov, uint32_t keySpec, Key** out) {
  if (!prov || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  bool exportable = false;
  EVP_PKEY* k = containerPrivateKey(prov, keySpec, &exportable);
  if (!k) return fail(kNteNoKey);
  *out = newRsaKey(prov, k, keySpec, true, exportable);
  return *out || fail(kNteNoMemory);
}

// The key has no private half, so exportRsaKey refuses a private blob for it even though it is
// marked exportable.
bool importPublicKeyInfo(Provider* prov, const uint8_t* spki, uint32_t length, Key** out) {
  if (!prov || !spki || !out) return fail(kErrorInvalidParameter);
  *out = nullptr;
  const unsigned char* p = spki;
  EVP_PKEY* k = d2i_PUBKEY_ex(nullptr, &p, length, ossl().libctx, nullptr);
  if (!k) return fail(kNteBadPublicKey);
  if (!isRsa(k)) {
    EVP_PKEY_free(k);
    return fail(kNteBadAlgId);
  }
  *out = newRsaKey(prov, k, kAtKeyExchange, false, true);
  return *out || fail(kNteNoMemory);
}

bool hashPublicKeyInfo(Provider* prov, uint32_t algId, const uint8_t* spki, uint32_t length,
                       uint8_t* out, uint32_t* outLength) {
  if (!prov || !spki || !outLength) return fail(kErrorInvalidParameter);
  // An id of 0 selects SHA-1. The digest covers the whole encoded structure, not just the key bits
  // inside it.
  const EVP_MD* md = digestFor(algId ? algId : kAlgSha1);
  if (!md) return fail(kNteBadAlgId);
  uint8_t value[64];
  unsigned n = 0;
  if (!hashOnce(md, spki, length, value, &n)) return fail(kNteFail);
  return getParamBytes(value, n, out, outLength);
}

namespace {

// The PKCS#1 v1.5 operation on a hash value with the digest the hash names.
EVP_PKEY_CTX* signatureContext(EVP_PKEY* key, Hash* hash, bool sign) {
  const EVP_MD* md = digestFor(hash->algId);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(ossl().libctx, key, nullptr);
  // The value is already hashed, so it goes in as it is. Setting the digest tells OpenSSL which
  // identifier to put before it and what length to expect.
  const bool ok = ctx && md && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  if (!ok) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool signHash(Hash* hash, uint32_t keySpec, uint32_t flags, uint8_t* signature, uint32_t* length) {
  if (!hash || !length) return fail(kErrorInvalidParameter);
  if (flags) return fail(kNteBadFlags);
  EVP_PKEY* k = containerPrivateKey(hash->prov, keySpec, nullptr);
  if (!k) return fail(kNteNoKey);
  const uint32_t size = static_cast<uint32_t>(EVP_PKEY_get_size(k));
  // Answered before finish, so asking for the size leaves the hash open for more data.
  if (!signature || *length < size) {
    EVP_PKEY_free(k);
    *length = size;
    return signature ? fail(kErrorMoreData) : true;
  }
  if (!hash->finish()) {
    EVP_PKEY_free(k);
    return fail(kNteBadHash);
  }
  EVP_PKEY_CTX* ctx = signatureContext(k, hash, true);
  size_t n = size;
  const bool ok = ctx && EVP_PKEY_sign(ctx, signature, &n, hash->value, hash->size) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  if (!ok) return fail(kNteBadAlgId);
  // OpenSSL writes the most significant byte first, but signatures leave here the other way round;
  // verifySignature turns them back.
  std::reverse(signature, signature + n);
  *length = static_cast<uint32_t>(n);
  return true;
}

bool verifySignature(Hash* hash, const uint8_t* signature, uint32_t length, Key* publicKey,
                     uint32_t flags) {
  if (!hash || !signature || !publicKey) return fail(kErrorInvalidParameter);
  if (flags) return fail(kNteBadFlags);
  if (!publicKey->pkey) return fail(kNteBadKey);
  if (!hash->finish()) return fail(kNteBadHash);
  std::vector<uint8_t> big(signature, signature + length);
  std::reverse(big.begin(), big.end());
  EVP_PKEY_CTX* ctx = signatureContext(publicKey->pkey, hash, false);
  if (!ctx) return fail(kNteBadAlgId);
  const bool ok = EVP_PKEY_verify(ctx, big.data(), big.size(), hash->value, hash->size) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok || fail(kNteBadSignature);
}

// Affects later acquireContext calls; providers that are already open go on as before.
void setInstalledProviderTypes(const std::vector<uint32_t>& types) {
  std::lock_guard<std::mutex> g(gInstalledLock);
  gInstalledTypes = types;
}

// The legacy provider stays loaded in OpenSSL. Just the flag changes, so the ciphers can be
// enabled again at once.
void setLegacyProviderDisabled(bool disabled) { gLegacyDisabled.store(disabled); }

}  // namespace ostp::crypt
