/*
 * Keeps X.509 certificates and revocation lists in reference-counted stores built on OpenSSL.
 * Input from memory, PKCS#7, PEM or DER files, or a per-name folder is decoded into OpenSSL
 * objects, wrapped with their DER bytes and extracted fields, and appended to a store. What a
 * caller receives from a store holds a reference on both the object and the store, and the
 * matching free function gives both back. System stores write certificate changes to their folder
 * at once, while file stores opened for commit are rewritten on close. Failures are reported
 * through the last error. On top of this sit name formatting, private key lookup, chain building,
 * and PKCS#12 import and export.
 */
#include "ostplatform/certstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

#include "cryptprov_internal.h"
#include "ostplatform/com.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"

namespace ostp::cert {

namespace cp = ostp::crypt;

// The private half of a certificate. The count starts at 1 for whoever created it: the caller of
// createCertificate, or the store that lists it.
struct CertificateImpl {
  std::atomic<int> refs{1};
  X509* x509 = nullptr;
  // Raw bytes by property id. Key provider info and the key context are not kept here, since both
  // have typed fields below and setProperty refuses their ids.
  std::map<uint32_t, std::vector<uint8_t>> props;
  bool hasProvInfo = false;
  KeyProvInfo provInfo;
  // While this is set, keyContext.prov is a provider reference owned by the certificate, given
  // back when the context is replaced or the certificate is destroyed.
  bool hasKeyContext = false;
  KeyContext keyContext;
  bool readOnly = false;  // an entry of the system's CA bundle
  bool removed = false;   // deleted from its store
  ~CertificateImpl() {
    X509_free(x509);
    if (hasKeyContext && keyContext.prov) cp::releaseContext(keyContext.prov, 0);
  }
};

struct CrlImpl {
  std::atomic<int> refs{1};
  X509_CRL* crl = nullptr;
  bool removed = false;
  ~CrlImpl() { X509_CRL_free(crl); }
};

enum class StoreKind { Memory, System, File, Pkcs7 };

// The count covers the opener, each duplicate and each certificate or CRL handed out. Objects
// merely listed in the store do not count towards it: they point back at the store, and counting
// them would form a cycle that keeps it alive forever.
struct Store {
  std::atomic<int> refs{1};
  StoreKind kind = StoreKind::Memory;
  bool readOnly = false;
  bool commit = false;
  // Set by changed() and addCrl, and read by closeStore. Loading appends to the lists directly, so
  // a freshly opened store starts unmodified.
  bool dirty = false;
  std::string path;  // system: the folder; file: the file
  // Guards both lists and the dirty flag once a store is in use. The helpers changed, encodePkcs7
  // and commitFile do not take it themselves; their callers hold it. It is not recursive.
  std::mutex lock;
  std::vector<Certificate*> certs;  // each holds one reference of its certificate
  std::vector<Crl*> crls;
};

namespace {

template <class T>
T* failNull(uint32_t err) {
  setLastError(err);
  return nullptr;
}
// Returns false so that it can end an expression: in "written || fail(err)" the last error is
// touched only when the left side is false.
bool fail(uint32_t err) {
  setLastError(err);
  return false;
}

// ---- decoding

uint64_t fileTimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing or unreadable time answers 0. That also covers a CRL without the optional next
  // update.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  const int64_t secs = static_cast<int64_t>(timegm(&tm));
  // Converts Unix seconds to 100-nanosecond units counted from 1601, which is 11644473600 seconds
  // before 1970. The start of 1970 therefore becomes 116444736000000000.
  return static_cast<uint64_t>((secs + 11644473600LL) * 10000000LL);
}

// Runs an OpenSSL i2d function, which allocates the buffer itself because der starts out null. A
// failed encoding yields an empty vector, and encodePkcs7 relies on that to notice it.
template <class T, class F>
std::vector<uint8_t> derOf(T* value, F encode) {
  std::vector<uint8_t> out;
  unsigned char* der = nullptr;
  const int n = encode(value, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The content octets of a DER INTEGER, least significant byte first.
std::vector<uint8_t> serialOf(const ASN1_INTEGER* serial) {
  std::vector<uint8_t> der = derOf(serial, [](const ASN1_INTEGER* v, unsigned char** o) {
    return i2d_ASN1_INTEGER(v, o);
  });
  if (der.size() < 2) return {};
  // Skips the tag and the length. A short length takes one byte, so 02 02 01 F4 (500) leaves 01 F4
  // and is returned as F4 01. A first length byte of 0x81 means one more length byte and a header
  // of 3. The zero byte DER puts before a value with its top bit set is kept: 128 is returned as
  // 80 00.
  size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7F;
  std::vector<uint8_t> out(der.begin() + std::min(header, der.size()), der.end());
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes over the caller's reference to x509 in every case. On failure it has already been freed,
// so callers must not free it again.
Certificate* wrap(X509* x509) {
  auto* c = new (std::nothrow) Certificate{};
  auto* impl = c ? new (std::nothrow) CertificateImpl{} : nullptr;
  if (!impl) {
    delete c;
    X509_free(x509);
    return nullptr;
  }
  c->impl = impl;
  impl->x509 = x509;
  c->encoded = derOf(x509, [](X509* v, unsigned char** o) { return i2d_X509(v, o); });
  CertInfo& i = c->info;
  // The number is stored as encoded, which is one less than the usual name: a v3 certificate has 2
  // here.
  i.version = static_cast<uint32_t>(X509_get_version(x509));
  i.serial = serialOf(X509_get0_serialNumber(x509));
  i.issuer = derOf(X509_get_issuer_name(x509), [](X509_NAME* v, unsigned char** o) { return i2d_X509_NAME(v, o); });
  i.subject = derOf(X509_get_subject_name(x509), [](X509_NAME* v, unsigned char** o) { return i2d_X509_NAME(v, o); });
  i.notBefore = fileTimeOf(X509_get0_notBefore(x509));
  i.notAfter = fileTimeOf(X509_get0_notAfter(x509));
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x509);
  i.publicKeyInfo = derOf(pub, [](X509_PUBKEY* v, unsigned char** o) { return i2d_X509_PUBKEY(v, o); });
  ASN1_OBJECT* alg = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) == 1 && alg) {
    // The last argument asks for dotted digits even when OpenSSL knows a name for the algorithm.
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, alg, 1) > 0) i.publicKeyAlgorithm = oid;
  }
  return c;
}

X509* parseX509(const uint8_t* data, uint32_t size) {
  // d2i moves the pointer it is given, so it works on a copy. Bytes after the end of the
  // certificate are left unread and do not cause a failure.
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, size);
  return x;
}

// Drops only the certificate's own reference. fetch_sub returns the count before the subtraction,
// so 1 means this was the last one. The reference on the store is a separate matter that
// freeCertificate handles.
void releaseCert(Certificate* c) {
  if (c->impl->refs.fetch_sub(1) == 1) {
    delete c->impl;
    delete c;
  }
}
void releaseCrlObject(Crl* c) {
  if (c->impl->refs.fetch_sub(1) == 1) {
    delete c->impl;
    delete c;
  }
}

void dropStore(Store* s);

// A copy of cert that belongs to store (its properties come along).
Certificate* cloneInto(Store* store, Certificate* cert) {
  // wrap consumes a reference, so one is added first. The copy and the original then share one
  // X509 object but have separate counts, properties and store pointers.
  X509_up_ref(cert->impl->x509);
  Certificate* c = wrap(cert->impl->x509);
  if (!c) return nullptr;
  c->store = store;
  c->impl->props = cert->impl->props;
  c->impl->hasProvInfo = cert->impl->hasProvInfo;
  c->impl->provInfo = cert->impl->provInfo;
  // The copy needs its own provider reference, because each certificate releases its context when
  // destroyed. If none can be had, the copy simply has no key context, and the key can still be
  // found through the provider info.
  if (cert->impl->hasKeyContext && cp::contextAddRef(cert->impl->keyContext.prov)) {
    c->impl->hasKeyContext = true;
    c->impl->keyContext = cert->impl->keyContext;
  }
  return c;
}

// Lowercase hex, so a byte 0x3F becomes "3f". writeSystemFile and changed both build the file name
// from it, and they must agree or a deletion would miss the file that was written.
std::string sha1Hex(const std::vector<uint8_t>& data) {
  uint8_t md[20];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

// ---- files

bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  // An empty file counts as read and gives an empty vector, which certificatesOfFile then ignores.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Every certificate and CRL of a PKCS#7 SignedData message.
bool parsePkcs7(const uint8_t* data, uint32_t size, std::vector<X509*>& certs, std::vector<X509_CRL*>& crls) {
  const unsigned char* p = data;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, size);
  if (!p7) return false;
  // Other PKCS#7 types decode but hold no SignedData, so they answer false and leave both lists
  // untouched.
  bool ok = PKCS7_type_is_signed(p7) && p7->d.sign;
  if (ok) {
    STACK_OF(X509)* cs = p7->d.sign->cert;
    for (int i = 0; cs && i < sk_X509_num(cs); ++i) {
      X509* x = sk_X509_value(cs, i);
      // The message owns its certificates and frees them below. The extra reference keeps this one
      // alive for the caller, and the CRLs are treated the same way.
      X509_up_ref(x);
      certs.push_back(x);
    }
    STACK_OF(X509_CRL)* ls = p7->d.sign->crl;
    for (int i = 0; ls && i < sk_X509_CRL_num(ls); ++i) {
      X509_CRL* c = sk_X509_CRL_value(ls, i);
      X509_CRL_up_ref(c);
      crls.push_back(c);
    }
  }
  PKCS7_free(p7);
  return ok;
}

// Certificates of a file that holds PEM blocks, a PKCS#7 message or one DER certificate.
void certificatesOfFile(const std::vector<uint8_t>& data, std::vector<X509*>& certs,
                        std::vector<X509_CRL*>& crls) {
  if (data.empty()) return;
  // The formats are tried from the strictest to the loosest: PKCS#7, then a single DER
  // certificate, then PEM text. Each attempt leaves the lists empty when it does not match.
  if (parsePkcs7(data.data(), static_cast<uint32_t>(data.size()), certs, crls)) return;
  if (X509* x = parseX509(data.data(), static_cast<uint32_t>(data.size()))) {
    certs.push_back(x);
    return;
  }
  // The BIO reads straight from data without copying, so the vector must stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  while (bio) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Null means the end of the text or a block that does not decode. Either one ends the loop and
    // keeps the certificates read so far. Blocks of other kinds, such as a private key between two
    // certificates, are passed over by the reader.
    if (!x) break;
    certs.push_back(x);
  }
  BIO_free(bio);
}

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string systemStoreFolder(std::u16string_view name) {
  std::string utf8;
  encodeUtf8(name, utf8);
  // Each byte other than a letter, digit, underscore or hyphen becomes an underscore, so a store
  // name always stays one folder level: "../x" turns into "___x".
  std::string safe;
  for (char c : utf8) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return cp::configFolder() + "/certstores/" + safe;
}

// Takes over x. The store's list owns the new certificate's first reference, and the certificate
// points to the store without counting on it. If wrapping fails, the certificate is left out and
// the load goes on.
void addLoaded(Store* s, X509* x, bool readOnly) {
  Certificate* c = wrap(x);
  if (!c) return;
  c->store = s;
  c->impl->readOnly = readOnly;
  s->certs.push_back(c);
}

Crl* addLoadedCrl(Store* s, X509_CRL* x);

bool writeSystemFile(Store* s, const Certificate* c) {
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up when the
  // file inside it fails to open.
  std::filesystem::create_directories(s->path, ec);
  const std::string file = s->path + "/" + sha1Hex(c->encoded) + ".cer";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(c->encoded.data()), static_cast<std::streamsize>(c->encoded.size()));
  return static_cast<bool>(out) || fail(kCryptEFileError);
}

// Must follow each change to the certificate list. The old file is unlinked before the new one is
// written, and the order matters: a certificate replaced by an identical one has the same hash and
// so the same file name, and the reverse order would delete what was just saved.
void changed(Store* s, Certificate* added, Certificate* removed) {
  s->dirty = true;
  if (s->kind != StoreKind::System) return;
  if (removed) {
    const std::string file = s->path + "/" + sha1Hex(removed->encoded) + ".cer";
    ::unlink(file.c_str());
  }
  if (added) writeSystemFile(s, added);
}

// The store's certificates as a PKCS#7 SignedData message without signers.
bool encodePkcs7(Store* s, std::vector<uint8_t>& out) {
  PKCS7* p7 = PKCS7_new();
  // The first failure makes ok false, and the loops below then add nothing more. The message takes
  // its own references to what is added, so freeing it leaves the store's objects alone.
  bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
            PKCS7_content_new(p7, NID_pkcs7_data) == 1;
  for (Certificate* c : s->certs)
    if (ok && !c->impl->removed) ok = PKCS7_add_certificate(p7, c->impl->x509) == 1;
  for (Crl* c : s->crls)
    if (ok && !c->impl->removed) ok = PKCS7_add_crl(p7, c->impl->crl) == 1;
  if (ok) out = derOf(p7, [](PKCS7* v, unsigned char** o) { return i2d_PKCS7(v, o); });
  PKCS7_free(p7);
  return ok && !out.empty();
}

bool commitFile(Store* s) {
  std::vector<uint8_t> data;
  // The message is encoded before the file is opened, since opening truncates it. A store that
  // cannot be encoded leaves the old file as it was. The output is PKCS#7 even if the file was
  // loaded as PEM or DER.
  if (!encodePkcs7(s, data)) return fail(kCryptEBadEncode);
  std::ofstream out(s->path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out) || fail(kCryptEFileError);
}

void dropStore(Store* s) {
  // Whoever holds a handed-out certificate also holds the store, so when the last reference goes
  // the listed objects have no other users and are destroyed here with it.
  if (s->refs.fetch_sub(1) != 1) return;
  for (Certificate* c : s->certs) releaseCert(c);
  for (Crl* c : s->crls) releaseCrlObject(c);
  delete s;
}

// A reference handed out from a store: the certificate and its store both gain one.
Certificate* handOut(Certificate* c) {
  c->impl->refs.fetch_add(1);
  // A certificate made by createCertificate has no store, so only its own count moves.
  // freeCertificate undoes exactly these two steps.
  if (c->store) c->store->refs.fetch_add(1);
  return c;
}
Crl* handOutCrl(Crl* c) {
  c->impl->refs.fetch_add(1);
  if (c->store) c->store->refs.fetch_add(1);
  return c;
}

}  // namespace

// ---- certificates

Certificate* createCertificate(uint32_t encoding, const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return failNull<Certificate>(kErrorInvalidParameter);
  // Bit 0 of the encoding must be set and other bits are ignored: 0x10001 is accepted, 0x10000 is
  // refused.
  if ((encoding & 1) == 0) return failNull<Certificate>(kErrorInvalidParameter);
  X509* x = parseX509(data, size);
  if (!x) return failNull<Certificate>(kCryptEAsn1BadTag);
  Certificate* c = wrap(x);
  return c ? c : failNull<Certificate>(cp::kNteNoMemory);
}

Certificate* duplicateCertificate(Certificate* cert) { return cert ? handOut(cert) : nullptr; }

bool freeCertificate(Certificate* cert) {
  if (!cert) return true;
  // Read before releaseCert, which may delete the certificate. The store goes second, because
  // dropping its last reference destroys everything it lists.
  Store* s = cert->store;
  releaseCert(cert);
  if (s) dropStore(s);
  return true;
}

bool getProperty(Certificate* cert, uint32_t id, uint8_t* data, uint32_t* size) {
  if (!cert || !size) return fail(kErrorInvalidParameter);
  std::vector<uint8_t> value;
  // For the key provider info and the key context only a size is answered and data is not written;
  // getKeyProvInfo and getKeyContext deliver the contents. A 4-character container with an empty
  // provider name gives 28 + 2 * (4 + 0 + 2) = 40.
  switch (id) {
    case kPropKeyProvInfo:
      if (!cert->impl->hasProvInfo) return fail(kCryptENotFound);
      *size = static_cast<uint32_t>(28 + 2 * (cert->impl->provInfo.container.size() +
                                               cert->impl->provInfo.provider.size() + 2));
      return true;
    case kPropKeyContext:
      if (!cert->impl->hasKeyContext) return fail(kCryptENotFound);
      *size = 12;
      return true;
    case kPropSha1Hash:
    case kPropMd5Hash: {
      // Twenty bytes hold either digest: SHA-1 fills them and MD5 uses 16. The hashes are computed
      // from the encoded certificate on each call.
      uint8_t md[20];
      unsigned n = 0;
      EVP_Digest(cert->encoded.data(), cert->encoded.size(), md, &n,
                 id == kPropSha1Hash ? EVP_sha1() : EVP_md5(), nullptr);
      value.assign(md, md + n);
      break;
    }
    case kPropKeyIdentifier: {
      // Three sources are tried in turn: an identifier set by the caller, the certificate's own
      // subject key identifier extension, and finally the SHA-1 of its public key.
      if (auto it = cert->impl->props.find(id); it != cert->impl->props.end()) {
        value = it->second;
        break;
      }
      if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert->impl->x509)) {
        value.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
      } else {
        uint8_t md[20];
        unsigned n = 0;
        if (X509_pubkey_digest(cert->impl->x509, EVP_sha1(), md, &n) != 1) return fail(kCryptENotFound);
        value.assign(md, md + n);
      }
      break;
    }
    default: {
      auto it = cert->impl->props.find(id);
      if (it == cert->impl->props.end()) return fail(kCryptENotFound);
      value = it->second;
    }
  }
  const uint32_t n = static_cast<uint32_t>(value.size());
  // The usual two-call protocol: a null buffer asks for the size, and a buffer that is too small
  // fails with the needed size filled in. For a 20-byte hash, *size = 16 on entry comes back as 20
  // with kErrorMoreData, and nothing is copied.
  if (!data) {
    *size = n;
    return true;
  }
  if (*size < n) {
    *size = n;
    return fail(cp::kErrorMoreData);
  }
  if (n) std::memcpy(data, value.data(), n);
  *size = n;
  return true;
}

bool setProperty(Certificate* cert, uint32_t id, const uint8_t* data, uint32_t size) {
  if (!cert) return fail(kErrorInvalidParameter);
  // These two have setters of their own, which keep typed values and, for the context, a provider
  // reference that raw bytes could not carry.
  if (id == kPropKeyProvInfo || id == kPropKeyContext) return fail(kErrorInvalidParameter);
  // Null data removes the property, and removing one that is not there also succeeds.
  if (!data) cert->impl->props.erase(id);
  else cert->impl->props[id].assign(data, data + size);
  return true;
}

bool getKeyProvInfo(Certificate* cert, KeyProvInfo* out) {
  if (!cert || !out) return fail(kErrorInvalidParameter);
  if (!cert->impl->hasProvInfo) return fail(kCryptENotFound);
  *out = cert->impl->provInfo;
  return true;
}

bool setKeyProvInfo(Certificate* cert, const KeyProvInfo* info) {
  if (!cert) return fail(kErrorInvalidParameter);
  cert->impl->hasProvInfo = info != nullptr;
  cert->impl->provInfo = info ? *info : KeyProvInfo{};
  return true;
}

bool getKeyContext(Certificate* cert, KeyContext* out) {
  if (!cert || !out) return fail(kErrorInvalidParameter);
  // The provider is lent, not counted: the caller must not release it, and it stays valid only
  // while the certificate keeps this context.
  if (!cert->impl->hasKeyContext) return fail(kCryptENotFound);
  *out = cert->impl->keyContext;
  return true;
}

// Takes over the reference in ctx->prov without adding one, so the caller must not release it
// afterwards. A null ctx clears the context and releases the old provider.
bool setKeyContext(Certificate* cert, const KeyContext* ctx) {
  if (!cert) return fail(kErrorInvalidParameter);
  if (cert->impl->hasKeyContext && cert->impl->keyContext.prov)
    cp::releaseContext(cert->impl->keyContext.prov, 0);
  cert->impl->hasKeyContext = ctx != nullptr;
  cert->impl->keyContext = ctx ? *ctx : KeyContext{};
  return true;
}

bool getIntendedKeyUsage(uint32_t encoding, const Certificate* cert, uint8_t* usage, uint32_t size) {
  (void)encoding;
  // The last error is cleared first so that a false result can be read: error 0 means the
  // certificate has no key usage extension, anything else means bad arguments.
  setLastError(0);
  if (!cert || !usage) return fail(kErrorInvalidParameter);
  X509* x = cert->impl->x509;
  // This has to be tested first, because X509_get_key_usage answers with all bits set when the
  // extension is absent.
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) {
    std::memset(usage, 0, size);
    return false;
  }
  const uint32_t ku = X509_get_key_usage(x);
  std::memset(usage, 0, size);
  // The low byte is the first octet of the key usage bit string and the high byte the second.
  // Digital signature (0x80) with certificate signing (0x04) gives 0x84 in usage[0]; decipher-only
  // (0x8000) gives 0x80 in usage[1]. Bytes beyond the second stay zero.
  if (size > 0) usage[0] = static_cast<uint8_t>(ku & 0xFF);
  if (size > 1) usage[1] = static_cast<uint8_t>(ku >> 8);
  return true;
}

namespace {

struct AttrName {
  int nid;
  const char* key;
};
// Short names for the X.500 form. An attribute missing from this table is written by formatName as
// "OID." and its dotted number.
constexpr AttrName kAttrNames[] = {
    {NID_commonName, "CN"},         {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"}, {NID_countryName, "C"},
    {NID_localityName, "L"},        {NID_stateOrProvinceName, "S"},
    {NID_pkcs9_emailAddress, "E"},  {NID_streetAddress, "STREET"},
    {NID_title, "T"},               {NID_givenName, "G"},
    {NID_initials, "I"},            {NID_surname, "SN"},
    {NID_domainComponent, "DC"},    {NID_serialNumber, "SERIALNUMBER"},
};

std::string oidOf(const ASN1_OBJECT* obj) {
  char buf[128];
  return OBJ_obj2txt(buf, sizeof buf, obj, 1) > 0 ? std::string(buf) : std::string();
}

std::string valueOf(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  std::string v = n > 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string();
  OPENSSL_free(utf8);
  return v;
}

std::string quoted(const std::string& v, bool noQuoting) {
  if (noQuoting) return v;
  // Empty values, values with a space at either end and values with a separator character need
  // quotes. Inner quotes are doubled, so a"b becomes "a""b". strchr also matches the terminator,
  // which means a value containing a NUL byte is quoted too.
  bool need = v.empty() || v.front() == ' ' || v.back() == ' ';
  for (char c : v) need = need || std::strchr(",+=\"\n<>#;", c) != nullptr;
  if (!need) return v;
  std::string q = "\"";
  for (char c : v) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

X509_NAME* decodeName(const Blob& name) {
  const unsigned char* p = name.data;
  return name.data ? d2i_X509_NAME(nullptr, &p, name.size) : nullptr;
}

std::string formatName(X509_NAME* name, uint32_t strType) {
  // The low 16 bits choose the form and the higher ones are flags. A form that is neither the OID
  // nor the X.500 one leaves key empty, so only the values are written. If both separator flags
  // are set, the semicolon wins.
  const uint32_t form = strType & 0xFFFF;
  const char* sep = (strType & kNameStrSemicolonFlag) ? "; " : (strType & kNameStrCrlfFlag) ? "\r\n" : ", ";
  const bool noQuoting = strType & kNameStrNoQuotingFlag;
  const int count = X509_NAME_entry_count(name);
  std::string out;
  int lastSet = -1;
  for (int k = 0; k < count; ++k) {
    const int i = (strType & kNameStrReverseFlag) ? count - 1 - k : k;
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // Entries with the same set number belong to one multi-valued part of the name and are joined
    // with " + ", as in "CN=a + OU=b, O=c".
    if (k > 0) out += set == lastSet ? " + " : sep;
    lastSet = set;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string key;
    if (form == kOidNameStr) {
      key = oidOf(obj);
    } else if (form == kX500NameStr) {
      const int nid = OBJ_obj2nid(obj);
      for (const auto& a : kAttrNames)
        if (a.nid == nid) key = a.key;
      if (key.empty()) key = "OID." + oidOf(obj);
    }
    if (!key.empty()) out += key + "=";
    out += quoted(valueOf(e), noQuoting);
  }
  return out;
}

// Returns the count of UTF-16 units including the terminator. Without a buffer that is the space
// needed, 4 for "abc". With size 3 the text is cut to "ab" plus terminator and 3 is returned. Text
// that does not decode is treated as empty, and a buffer of size 0 is left untouched and answers
// 0.
uint32_t putText(const std::string& utf8, char16_t* out, uint32_t size) {
  std::u16string wide;
  if (!decodeUtf8(utf8, wide)) wide.clear();
  const uint32_t need = static_cast<uint32_t>(wide.size() + 1);
  if (!out) return need;
  if (size == 0) return 0;
  const uint32_t n = std::min<uint32_t>(need - 1, size - 1);
  std::copy_n(wide.data(), n, out);
  out[n] = 0;
  return n + 1;
}

std::string firstOf(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  return i >= 0 ? valueOf(X509_NAME_get_entry(name, i)) : std::string();
}

std::string emailOf(X509* x, X509_NAME* name, bool issuer) {
  // The alternative name extension describes the subject, so an issuer's address can only come
  // from the e-mail attribute in its name. For a subject, the extension's first address is
  // preferred over that attribute.
  if (!issuer) {
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    std::string found;
    for (int i = 0; sans && found.empty() && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_EMAIL)
        found.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                     ASN1_STRING_length(g->d.rfc822Name));
    }
    GENERAL_NAMES_free(sans);
    if (!found.empty()) return found;
  }
  return firstOf(name, NID_pkcs9_emailAddress);
}

}  // namespace

uint32_t getNameString(const Certificate* cert, uint32_t type, uint32_t flags, const void* para,
                       char16_t* out, uint32_t size) {
  if (!cert) return putText({}, out, size);
  X509* x = cert->impl->x509;
  const bool issuer = flags & kNameIssuerFlag;
  X509_NAME* name = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
  std::string text;
  // para depends on the type: a pointer to the string format for kNameRdn, a dotted OID string for
  // kNameAttr. An unknown type or an attribute that is not found gives an empty string, for which
  // putText returns 1.
  switch (type) {
    case kNameEmail: text = emailOf(x, name, issuer); break;
    case kNameRdn: text = formatName(name, para ? *static_cast<const uint32_t*>(para) : kX500NameStr); break;
    case kNameAttr:
      if (para) {
        ASN1_OBJECT* obj = OBJ_txt2obj(static_cast<const char*>(para), 1);
        if (obj) {
          const int i = X509_NAME_get_index_by_OBJ(name, obj, -1);
          if (i >= 0) text = valueOf(X509_NAME_get_entry(name, i));
          ASN1_OBJECT_free(obj);
        }
      }
      break;
    case kNameFriendlyDisplay:
      if (!issuer) {
        auto it = cert->impl->props.find(kPropFriendlyName);
        // The friendly name is kept as raw UTF-16 bytes, usually with a terminator, so it is cut
        // at the first NUL. If nothing is left, control falls through to the simple display name.
        if (it != cert->impl->props.end() && it->second.size() >= 2) {
          std::u16string w(reinterpret_cast<const char16_t*>(it->second.data()), it->second.size() / 2);
          if (auto nul = w.find(u'\0'); nul != std::u16string::npos) w.resize(nul);
          encodeUtf8(w, text);
          if (!text.empty()) break;
        }
      }
      [[fallthrough]];
    case kNameSimpleDisplay:
      // The first non-empty value wins, in the order common name, organizational unit,
      // organization. After that come the e-mail address and finally whatever entry the name
      // starts with.
      for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName})
        if (text.empty()) text = firstOf(name, nid);
      if (text.empty()) text = emailOf(x, name, issuer);
      if (text.empty() && X509_NAME_entry_count(name) > 0) text = valueOf(X509_NAME_get_entry(name, 0));
      break;
    default: break;
  }
  return putText(text, out, size);
}

uint32_t nameToString(uint32_t encoding, const Blob& name, uint32_t strType, char16_t* out,
                      uint32_t size) {
  (void)encoding;
  X509_NAME* n = decodeName(name);
  // A name that does not decode gives an empty string, not an error; X509_NAME_free accepts the
  // null.
  const std::string text = n ? formatName(n, strType) : std::string();
  X509_NAME_free(n);
  return putText(text, out, size);
}

bool verifyCertificateSignature(uint32_t encoding, const uint8_t* encoded, uint32_t size,
                                const Blob& issuerPublicKeyInfo) {
  (void)encoding;
  if (!encoded || !issuerPublicKeyInfo.data) return fail(kErrorInvalidParameter);
  X509* x = parseX509(encoded, size);
  const unsigned char* p = issuerPublicKeyInfo.data;
  // The key is decoded in the crypt provider's library context. Only the signature is checked
  // against it: validity dates and whether the names match are left to the caller.
  EVP_PKEY* key = d2i_PUBKEY_ex(nullptr, &p, issuerPublicKeyInfo.size, cp::osslContext(), nullptr);
  const bool ok = x && key && X509_verify(x, key) == 1;
  EVP_PKEY_free(key);
  X509_free(x);
  // A certificate that does not parse is reported as bad data. A public key that does not decode
  // is reported like a wrong signature.
  return ok || fail(x ? cp::kNteBadSignature : kCryptEAsn1BadTag);
}

bool acquireCertificatePrivateKey(Certificate* cert, uint32_t flags, cp::Provider** prov,
                                  uint32_t* keySpec, bool* callerFree) {
  if (!cert || !prov || !keySpec || !callerFree) return fail(kErrorInvalidParameter);
  *prov = nullptr;
  // An attached context is lent to the caller, so *callerFree is false and the certificate keeps
  // ownership.
  if (cert->impl->hasKeyContext) {
    *prov = cert->impl->keyContext.prov;
    *keySpec = cert->impl->keyContext.keySpec;
    *callerFree = false;
    return true;
  }
  if (!cert->impl->hasProvInfo) return fail(kCryptENoKeyProperty);
  const KeyProvInfo& info = cert->impl->provInfo;
  cp::Provider* p = nullptr;
  // The named provider and type are tried first, then the same container with the default provider
  // and the RSA/AES type, so a provider name that is unknown here does not hide the key.
  if (!cp::acquireContext(&p, info.container.c_str(), info.provider.empty() ? nullptr : info.provider.c_str(),
                          info.provType, 0) &&
      !cp::acquireContext(&p, info.container.c_str(), nullptr, cp::kProvRsaAes, 0))
    return false;
  // Fetched only to prove that the container has a key of this kind, then freed at once. Without
  // this test the caller would get a provider that fails at first use.
  EVP_PKEY* key = cp::containerPrivateKey(p, info.keySpec, nullptr);
  if (!key) {
    cp::releaseContext(p, 0);
    return fail(cp::kNteNoKey);
  }
  EVP_PKEY_free(key);
  *prov = p;
  *keySpec = info.keySpec;
  *callerFree = true;
  // The certificate takes over the provider reference, so the caller must not release it. Later
  // calls find it in the key context and skip the lookup.
  if (flags & kAcquireCacheFlag) {
    KeyContext kc{p, info.keySpec};
    setKeyContext(cert, &kc);
    *callerFree = false;
  }
  return true;
}

// ---- stores

namespace {

// Wraps x (taking over its reference) and, with a store, puts it into the store.
Crl* addLoadedCrl(Store* s, X509_CRL* x) {
  auto* c = new (std::nothrow) Crl{};
  auto* impl = c ? new (std::nothrow) CrlImpl{} : nullptr;
  if (!impl) {
    delete c;
    X509_CRL_free(x);
    return nullptr;
  }
  c->impl = impl;
  impl->crl = x;
  c->store = s;
  c->encoded = derOf(x, [](X509_CRL* v, unsigned char** o) { return i2d_X509_CRL(v, o); });
  c->info.version = static_cast<uint32_t>(X509_CRL_get_version(x));
  c->info.issuer = derOf(X509_CRL_get_issuer(x), [](X509_NAME* v, unsigned char** o) { return i2d_X509_NAME(v, o); });
  c->info.thisUpdate = fileTimeOf(X509_CRL_get0_lastUpdate(x));
  c->info.nextUpdate = fileTimeOf(X509_CRL_get0_nextUpdate(x));
  // In a store the list owns the first reference. createCrl passes no store, and the reference
  // then belongs to its caller.
  if (s) s->crls.push_back(c);
  return c;
}

void loadFiles(Store* s, const std::vector<std::string>& files, bool readOnly) {
  for (const auto& f : files) {
    std::vector<uint8_t> data;
    // A file that cannot be read is skipped, so a store opens with whatever could be loaded. On a
    // system without the CA bundle, ROOT simply holds fewer certificates.
    if (!readWholeFile(f, data)) continue;
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
    certificatesOfFile(data, certs, crls);
    for (X509* x : certs) addLoaded(s, x, readOnly);
    for (X509_CRL* c : crls) addLoadedCrl(s, c);
  }
}

}  // namespace

Store* openStore(uint32_t provider, uint32_t encoding, uint32_t flags, const void* para) {
  (void)encoding;
  // Returns the store with one reference for the caller, to be given back by closeStore. The error
  // paths below delete it directly, which works because nothing has been loaded or shared at those
  // points.
  auto* s = new (std::nothrow) Store{};
  if (!s) return failNull<Store>(cp::kNteNoMemory);
  s->readOnly = flags & kStoreReadOnly;
  switch (provider) {
    case kStoreProvMemory: break;
    case kStoreProvPkcs7: {
      const auto* blob = static_cast<const Blob*>(para);
      std::vector<X509*> certs;
      std::vector<X509_CRL*> crls;
      if (!blob || !blob->data || !parsePkcs7(blob->data, blob->size, certs, crls)) {
        delete s;
        return failNull<Store>(kCryptEAsn1BadTag);
      }
      s->kind = StoreKind::Pkcs7;
      for (X509* x : certs) addLoaded(s, x, false);
      for (X509_CRL* c : crls) addLoadedCrl(s, c);
      break;
    }
    case kStoreProvFilenameA:
    case kStoreProvFilenameW: {
      if (!para) {
        delete s;
        return failNull<Store>(kErrorInvalidParameter);
      }
      s->kind = StoreKind::File;
      s->commit = flags & kFileStoreCommit;
      if (provider == kStoreProvFilenameA) s->path = static_cast<const char*>(para);
      else encodeUtf8(static_cast<const char16_t*>(para), s->path);
      struct stat st {};
      const bool exists = ::stat(s->path.c_str(), &st) == 0;
      // An existing file fails with kStoreCreateNew, a missing one fails with kStoreOpenExisting,
      // and a folder always fails. A missing file without that flag gives an empty store, which a
      // later commit can create on disk.
      if ((exists && (flags & kStoreCreateNew)) || (!exists && (flags & kStoreOpenExisting)) ||
          (exists && S_ISDIR(st.st_mode))) {
        delete s;
        return failNull<Store>(exists ? (S_ISDIR(st.st_mode) ? kErrorAccessDenied : kCryptEExists)
                                      : kErrorFileNotFound);
      }
      if (exists) loadFiles(s, {s->path}, false);
      break;
    }
    case kStoreProvSystemW: {
      const auto* name = static_cast<const char16_t*>(para);
      if (!name || !*name) {
        delete s;
        return failNull<Store>(kErrorInvalidParameter);
      }
      s->kind = StoreKind::System;
      s->path = systemStoreFolder(name);
      std::vector<std::string> files;
      std::error_code ec;
      // With an error code passed, a folder that does not exist yet produces no entries, so a
      // system store never used before opens empty.
      for (const auto& e : std::filesystem::directory_iterator(s->path, ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
      // Directory order is unspecified; sorting makes enumeration order repeatable from one open
      // to the next.
      std::sort(files.begin(), files.end());
      loadFiles(s, files, false);
      // Only the exact name ROOT adds the system bundle. Its entries follow the folder's own and
      // are marked read-only, so they can be neither replaced nor deleted.
      if (std::u16string_view(name) == u"ROOT") loadFiles(s, {kSystemBundle}, true);
      break;
    }
    default:
      delete s;
      return failNull<Store>(cp::kNteBadType);
  }
  return s;
}

Store* openSystemStore(const char16_t* name) { return openStore(kStoreProvSystemW, kEncoding, 0, name); }

Store* duplicateStore(Store* store) {
  if (store) store->refs.fetch_add(1);
  return store;
}

bool closeStore(Store* store, uint32_t flags) {
  (void)flags;
  if (!store) return true;
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(store->lock);
    // The write happens at each close that finds unsaved changes, not just at the last one. The
    // lock is released before dropStore, which may destroy the store together with its mutex. The
    // caller's reference is gone even when false is returned.
    if (store->kind == StoreKind::File && store->commit && store->dirty) {
      ok = commitFile(store);
      store->dirty = false;
    }
  }
  dropStore(store);
  return ok;
}

bool addCertificate(Store* store, Certificate* cert, uint32_t disposition, Certificate** out) {
  if (out) *out = nullptr;
  if (!store || !cert) return fail(kErrorInvalidParameter);
  if (store->readOnly) return fail(kErrorAccessDenied);
  std::lock_guard<std::mutex> g(store->lock);
  Certificate* existing = nullptr;
  // Two certificates are the same when their encoded bytes are equal. kAddAlways skips the search
  // and can therefore list duplicates.
  if (disposition != kAddAlways) {
    for (Certificate* c : store->certs)
      if (!c->impl->removed && c->encoded == cert->encoded) existing = c;
  }
  switch (disposition) {
    case kAddNew:
      if (existing) return fail(kCryptEExists);
      break;
    case kAddUseExisting:
      if (existing) {
        if (out) *out = handOut(existing);
        return true;
      }
      break;
    case kAddReplaceExisting:
    case kAddAlways: break;
    case kAddNewer:
      if (existing && existing->info.notBefore >= cert->info.notBefore) return fail(kCryptEExists);
      break;
    default: return fail(kErrorInvalidParameter);
  }
  if (existing && existing->impl->readOnly) return fail(kErrorAccessDenied);
  // The copy is made before the old entry is touched, so running out of memory leaves the store as
  // it was.
  Certificate* copy = cloneInto(store, cert);
  if (!copy) return fail(cp::kNteNoMemory);
  if (existing) {
    // Other holders may still use the old certificate, so it is marked as removed and only the
    // store's reference is dropped. That comes last, because changed() still reads its bytes to
    // find the file.
    existing->impl->removed = true;
    store->certs.erase(std::find(store->certs.begin(), store->certs.end(), existing));
    changed(store, nullptr, existing);
    releaseCert(existing);
  }
  store->certs.push_back(copy);
  changed(store, copy, nullptr);
  if (out) *out = handOut(copy);
  return true;
}

// Start with a null prev and pass each result back in. prev is consumed on every path, including
// failure, so a caller that wants to keep it must duplicate it first. The end is a null result
// with kCryptENotFound.
Certificate* enumCertificates(Store* store, Certificate* prev) {
  if (!store) {
    freeCertificate(prev);
    return failNull<Certificate>(kErrorInvalidParameter);
  }
  Certificate* next = nullptr;
  {
    std::lock_guard<std::mutex> g(store->lock);
    size_t i = 0;
    if (prev) {
      auto it = std::find(store->certs.begin(), store->certs.end(), prev);
      // If prev is no longer listed, its position is unknown and the enumeration ends.
      i = it == store->certs.end() ? store->certs.size() : size_t(it - store->certs.begin()) + 1;
    }
    if (i < store->certs.size()) next = handOut(store->certs[i]);
  }
  // Freed only after the next one is held and the lock released, since this gives back a store
  // reference as well.
  freeCertificate(prev);
  return next ? next : failNull<Certificate>(kCryptENotFound);
}

// Consumes the caller's reference whether or not the deletion succeeds. A certificate that belongs
// to no store, or was already removed, just has its reference freed and counts as success.
bool deleteCertificate(Certificate* cert) {
  if (!cert) return fail(kErrorInvalidParameter);
  Store* s = cert->store;
  if (s && !cert->impl->removed) {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->readOnly || cert->impl->readOnly) {
      freeCertificate(cert);
      return fail(kErrorAccessDenied);
    }
    auto it = std::find(s->certs.begin(), s->certs.end(), cert);
    if (it != s->certs.end()) {
      s->certs.erase(it);
      cert->impl->removed = true;
      changed(s, nullptr, cert);
      releaseCert(cert);  // the store's own reference
    }
  }
  freeCertificate(cert);
  return true;
}

bool saveStore(Store* store, uint32_t encoding, uint32_t saveAs, uint32_t saveTo, void* para,
               uint32_t flags) {
  (void)encoding;
  (void)flags;
  if (!store || !para) return fail(kErrorInvalidParameter);
  if (saveAs != kSaveAsPkcs7) return fail(kErrorInvalidParameter);
  std::vector<uint8_t> data;
  {
    std::lock_guard<std::mutex> g(store->lock);
    if (!encodePkcs7(store, data)) return fail(kCryptEBadEncode);
  }
  // The store's dirty flag is left alone, so saving a copy here does not cancel a pending commit
  // at close. With a null blob pointer only the size is answered, and a short buffer gets the size
  // and kErrorMoreData.
  if (saveTo == kSaveToMemory) {
    auto* blob = static_cast<DataBlob*>(para);
    const uint32_t n = static_cast<uint32_t>(data.size());
    if (!blob->data) {
      blob->size = n;
      return true;
    }
    if (blob->size < n) {
      blob->size = n;
      return fail(cp::kErrorMoreData);
    }
    std::memcpy(blob->data, data.data(), n);
    blob->size = n;
    return true;
  }
  if (saveTo == kSaveToFilenameA) {
    std::ofstream out(static_cast<const char*>(para), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out) || fail(kCryptEFileError);
  }
  return fail(kErrorInvalidParameter);
}

// ---- revocation lists

Crl* createCrl(uint32_t encoding, const uint8_t* data, uint32_t size) {
  (void)encoding;
  if (!data || !size) return failNull<Crl>(kErrorInvalidParameter);
  const unsigned char* p = data;
  X509_CRL* x = d2i_X509_CRL(nullptr, &p, size);
  if (!x) return failNull<Crl>(kCryptEAsn1BadTag);
  Crl* made = addLoadedCrl(nullptr, x);
  return made ? made : failNull<Crl>(cp::kNteNoMemory);
}

Crl* duplicateCrl(Crl* crl) { return crl ? handOutCrl(crl) : nullptr; }

bool freeCrl(Crl* crl) {
  if (!crl) return true;
  Store* s = crl->store;
  releaseCrlObject(crl);
  if (s) dropStore(s);
  return true;
}

// Follows the same protocol as enumCertificates: prev is consumed, and a prev that has left the
// list ends the walk.
Crl* enumCrls(Store* store, Crl* prev) {
  if (!store) {
    freeCrl(prev);
    return failNull<Crl>(kErrorInvalidParameter);
  }
  Crl* next = nullptr;
  {
    std::lock_guard<std::mutex> g(store->lock);
    size_t i = 0;
    if (prev) {
      auto it = std::find(store->crls.begin(), store->crls.end(), prev);
      i = it == store->crls.end() ? store->crls.size() : size_t(it - store->crls.begin()) + 1;
    }
    if (i < store->crls.size()) next = handOutCrl(store->crls[i]);
  }
  freeCrl(prev);
  return next ? next : failNull<Crl>(kCryptENotFound);
}

bool addCrl(Store* store, Crl* crl, uint32_t disposition, Crl** out) {
  if (out) *out = nullptr;
  if (!store || !crl) return fail(kErrorInvalidParameter);
  if (store->readOnly) return fail(kErrorAccessDenied);
  std::lock_guard<std::mutex> g(store->lock);
  if (disposition != kAddAlways) {
    for (Crl* c : store->crls)
      if (c->encoded == crl->encoded) {
        // Only kAddNew treats an identical list as an error. The other dispositions that reach
        // this point hand back the entry already there and succeed.
        if (disposition == kAddNew) return fail(kCryptEExists);
        if (out) *out = handOutCrl(c);
        return true;
      }
  }
  // addLoadedCrl takes over a reference, and crl must keep its own.
  X509_CRL_up_ref(crl->impl->crl);
  Crl* added = addLoadedCrl(store, crl->impl->crl);
  if (!added) return fail(cp::kNteNoMemory);
  store->dirty = true;
  if (out) *out = handOutCrl(added);
  return true;
}

Crl* getCrlFromStore(Store* store, Certificate* issuer, Crl* prev, uint32_t* flags) {
  if (!store || !flags) {
    freeCrl(prev);
    return failNull<Crl>(kErrorInvalidParameter);
  }
  // The flag works both ways. On entry it asks for a signature check; on return a cleared bit
  // means the signature matched the issuer's key and a bit still set means it did not. The list is
  // returned in both cases, so callers must look at the flag. Without an issuer nothing is checked
  // and the bit stays set.
  const bool check = *flags & kStoreSignatureFlag;
  Crl* found = nullptr;
  {
    std::lock_guard<std::mutex> g(store->lock);
    size_t i = 0;
    if (prev) {
      auto it = std::find(store->crls.begin(), store->crls.end(), prev);
      i = it == store->crls.end() ? store->crls.size() : size_t(it - store->crls.begin()) + 1;
    }
    // A list belongs to the issuer when its encoded issuer name equals the certificate's subject
    // byte for byte. A null issuer matches any list.
    for (; i < store->crls.size() && !found; ++i)
      if (!issuer || store->crls[i]->info.issuer == issuer->info.subject) found = handOutCrl(store->crls[i]);
  }
  freeCrl(prev);
  if (!found) return failNull<Crl>(kCryptENotFound);
  if (check && issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer->impl->x509);
    if (key && X509_CRL_verify(found->impl->crl, key) == 1) *flags &= ~kStoreSignatureFlag;
  }
  return found;
}

bool findCertificateInCrl(const Certificate* cert, const Crl* crl, bool* entry) {
  if (!cert || !crl || !entry) return fail(kErrorInvalidParameter);
  // Serial numbers are unique only within one issuer, so the names are compared first. OpenSSL
  // answers 2 for an entry marked as removed from the list, and testing for exactly 1 treats that
  // as not revoked. The function's own result only says that the lookup was made.
  X509_REVOKED* rev = nullptr;
  *entry = cert->info.issuer == crl->info.issuer &&
           X509_CRL_get0_by_serial(crl->impl->crl, &rev,
                                   const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert->impl->x509))) == 1;
  return true;
}

// ---- chains

bool getCertificateChain(Certificate* cert, Store* extra, std::vector<Certificate*>* chain) {
  if (!cert || !chain) return fail(kErrorInvalidParameter);
  // This only forgets the old pointers. A caller that reuses the vector must free its certificates
  // first, and must later free each one returned here.
  chain->clear();
  // Searched in this order: the certificate's own store, the extra one, then MY, CA and ROOT. The
  // first match wins.
  std::vector<Store*> stores;
  if (cert->store) stores.push_back(duplicateStore(cert->store));
  if (extra) stores.push_back(duplicateStore(extra));
  for (const char16_t* name : {u"MY", u"CA", u"ROOT"})
    if (Store* s = openSystemStore(name)) stores.push_back(s);
  chain->push_back(duplicateCertificate(cert));
  // At most 16 issuers are added, so a chain has no more than 17 entries. The bound also ends the
  // walk when certificates issue each other in a circle.
  for (int depth = 0; depth < 16; ++depth) {
    Certificate* cur = chain->back();
    if (cur->info.issuer == cur->info.subject) break;  // self-issued: the chain ends
    Certificate* issuer = nullptr;
    for (Store* s : stores) {
      std::lock_guard<std::mutex> g(s->lock);
      for (Certificate* c : s->certs) {
        if (c->impl->removed || c->info.subject != cur->info.issuer) continue;
        // A matching name is not enough: an issuer that renewed its key can be listed twice under
        // one subject, and the signature picks the right one.
        if (X509_verify(cur->impl->x509, X509_get0_pubkey(c->impl->x509)) == 1) {
          issuer = handOut(c);
          break;
        }
      }
      if (issuer) break;
    }
    // An incomplete chain still counts as success. Callers must look at the last entry to see
    // whether a self-issued certificate was reached.
    if (!issuer) break;
    chain->push_back(issuer);
  }
  // The chain's certificates hold their own store references, so these stores live on as long as
  // the caller needs them.
  for (Store* s : stores) closeStore(s, 0);
  return true;
}

// ---- PKCS#12

namespace {

// PKCS#12 files written with the old ciphers (RC2-40, 3DES) need the legacy provider in the
// library context the PKCS#12 functions use. Both are unloaded again when the process ends.
struct Pkcs12Providers {
  // The null context is OpenSSL's default one, and the 1 keeps its fallback providers usable. A
  // provider that is not installed gives null, and files that do not need it can still be read.
  OSSL_PROVIDER* base = OSSL_PROVIDER_try_load(nullptr, "default", 1);
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  ~Pkcs12Providers() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (base) OSSL_PROVIDER_unload(base);
  }
};

// The static is built once, on the first call, even if several threads arrive together; later
// calls cost nothing.
void loadLegacyForPkcs12() { static Pkcs12Providers providers; }

// Wiping in the destructor covers each early return of the functions that hold a password.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool passwordText(const char16_t* password, SecretText& out) {
  // No password succeeds with empty text. Callers then pass null to OpenSSL instead of "", because
  // PKCS#12 derives different keys from the two.
  if (!password) return true;
  std::u16string w(password);
  const bool ok = encodeUtf8(w, out.text);
  // The UTF-16 copy is wiped as well, at two bytes per unit.
  OPENSSL_cleanse(w.data(), w.size() * 2);
  return ok;
}

// A key container holding key: the one that holds it already, else a new one (*made set);
// its provider information in *info.
bool keyIntoNewContainer(EVP_PKEY* key, bool exportable, KeyProvInfo* info, bool* made) {
  *made = false;
  std::u16string existing;
  // Reusing the container keeps repeated imports of one file from leaving a new container each
  // time. The empty provider name makes acquireCertificatePrivateKey ask for the default provider.
  if (cp::findContainerWithKey(key, exportable, &existing)) {
    info->container = existing;
    info->provider.clear();
    info->provType = cp::kProvRsaAes;
    info->flags = 0;
    info->keySpec = cp::kAtKeyExchange;
    return true;
  }
  *made = true;
  cp::Provider* prov = nullptr;
  const std::u16string name = guidToString(newGuid());
  uint32_t type = cp::kProvRsaAes;
  if (!cp::acquireContext(&prov, name.c_str(), nullptr, type, cp::kNewKeyset)) {
    type = cp::kProvRsaFull;
    if (!cp::acquireContext(&prov, name.c_str(), nullptr, type, cp::kNewKeyset)) return false;
  }
  // putContainerKey keeps the reference it is given when it succeeds. One is added for it here and
  // taken back if it fails, so the caller's own reference is unaffected either way.
  EVP_PKEY_up_ref(key);
  const bool ok = cp::putContainerKey(prov, cp::kAtKeyExchange, key, exportable);
  if (!ok) EVP_PKEY_free(key);
  info->container = name;
  info->provider = cp::providerName(prov);
  info->provType = type;
  info->flags = 0;
  info->keySpec = cp::kAtKeyExchange;
  cp::releaseContext(prov, 0);
  return ok;
}

std::atomic<uint32_t> gPfxIterationLimit{kDefaultPfxIterationLimit};

// The iteration count of a password-based encryption algorithm: PBES2 with PBKDF2, or the
// PKCS#12 and PKCS#5 v1 schemes. Other schemes (scrypt has its own memory bound) and
// parameters that do not decode answer 0: the decryption refuses those by itself.
bool pbeIterations(const X509_ALGOR* alg, int64_t* iterations) {
  *iterations = 0;
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, alg);
  if (type != V_ASN1_SEQUENCE || !value) return true;
  // A temporary view of the parameters, as the unpack function wants an ASN1_TYPE. The sequence
  // still belongs to alg, so param must not be freed.
  ASN1_TYPE param{};
  param.type = V_ASN1_SEQUENCE;
  param.value.sequence = const_cast<ASN1_STRING*>(static_cast<const ASN1_STRING*>(value));
  bool ok = true;
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &param));
    if (pbe2 && pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 && pbe2->keyfunc->parameter) {
      PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
      // A count too large for 64 bits makes the result false, which withinLimit treats as over the
      // limit.
      if (kdf && kdf->iter) ok = ASN1_INTEGER_get_int64(iterations, kdf->iter) == 1;
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
  } else {
    PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &param));
    if (pbe && pbe->iter) ok = ASN1_INTEGER_get_int64(iterations, pbe->iter) == 1;
    PBEPARAM_free(pbe);
  }
  return ok;
}

bool withinLimit(const X509_ALGOR* alg, uint32_t limit) {
  int64_t n = 0;
  // The limit itself is allowed: with a limit of 2000, a count of 2000 passes and 2001 does not.
  // Schemes for which pbeIterations reports 0 pass.
  return pbeIterations(alg, &n) && n <= static_cast<int64_t>(limit);
}

// Every shrouded key bag of the list (and of nested lists) within the limit.
bool bagsWithinLimit(const STACK_OF(PKCS12_SAFEBAG)* bags, uint32_t limit, int depth) {
  // Bags can contain lists of bags, so the recursion needs a bound. The outermost list has depth
  // 0, which allows eight levels of nesting below it; one more refuses the file.
  if (depth > 8) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (alg && !withinLimit(alg, limit)) return false;
        break;
      }
      case NID_safeContentsBag:
        if (!bagsWithinLimit(PKCS12_SAFEBAG_get0_safes(bag), limit, depth + 1)) return false;
        break;
      default: break;
    }
  }
  return true;
}

// The MAC's and every key derivation's iteration count within the limit. Runs before the MAC
// is verified, so the only derivations it computes are those of encrypted safes whose counts
// it has already checked.
bool iterationsWithinLimit(PKCS12* p12, const char* password) {
  const uint32_t limit = pfxIterationLimit();
  const ASN1_INTEGER* macIterations = nullptr;
  if (PKCS12_mac_present(p12)) {
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
    // One is the PKCS#12 default when the file leaves the count out.
    int64_t n = 1;
    if (macIterations && ASN1_INTEGER_get_int64(&n, macIterations) != 1) return false;
    if (n > static_cast<int64_t>(limit)) return false;
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (!safes) return true;  // the parse refuses it
  bool ok = true;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (PKCS7_type_is_data(p7)) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (PKCS7_type_is_encrypted(p7)) {
      const X509_ALGOR* alg = p7->d.encrypted && p7->d.encrypted->enc_data ? p7->d.encrypted->enc_data->algorithm : nullptr;
      // The order is essential: unpacking an encrypted safe runs its key derivation, so the count
      // has to pass first.
      if (alg && !withinLimit(alg, limit)) ok = false;
      else bags = PKCS12_unpack_p7encdata(p7, password, password ? -1 : 0);
    }
    // With a wrong password the unpacking yields no bags and there is nothing to check here; the
    // MAC check or the parse in pfxImport then rejects the file.
    if (ok && bags) ok = bagsWithinLimit(bags, limit, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return ok;
}

}  // namespace

// A limit of 0 restores the default. The value is shared by the whole process and read once for
// each import.
void setPfxIterationLimit(uint32_t limit) { gPfxIterationLimit.store(limit ? limit : kDefaultPfxIterationLimit); }
uint32_t pfxIterationLimit() { return gPfxIterationLimit.load(); }

// Tests only that the bytes decode as a PKCS#12 structure. No password is needed, and true does
// not promise that an import will succeed.
bool isPfxBlob(const Blob& pfx) {
  if (!pfx.data || !pfx.size) return false;
  const unsigned char* p = pfx.data;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, pfx.size);
  const bool ok = p12 != nullptr;
  PKCS12_free(p12);
  return ok;
}

Store* pfxImport(const Blob& pfx, const char16_t* password, uint32_t flags) {
  if (!pfx.data || !pfx.size) return failNull<Store>(kErrorInvalidParameter);
  loadLegacyForPkcs12();
  const unsigned char* p = pfx.data;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, pfx.size);
  if (!p12) return failNull<Store>(kCryptEAsn1BadTag);
  SecretText pass;
  if (!passwordText(password, pass)) {
    PKCS12_free(p12);
    return failNull<Store>(kErrorInvalidPassword);
  }
  const char* pw = password ? pass.text.c_str() : nullptr;
  // Has to come before PKCS12_verify_mac, which itself runs a derivation with the count named in
  // the file.
  if (!iterationsWithinLimit(p12, pw)) {
    PKCS12_free(p12);
    return failNull<Store>(kCryptEAsn1BadTag);
  }
  if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pw, -1) != 1) {
    PKCS12_free(p12);
    return failNull<Store>(kErrorInvalidPassword);
  }
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const bool parsed = PKCS12_parse(p12, pw, &key, &leaf, &ca) == 1;
  PKCS12_free(p12);
  if (!parsed) return failNull<Store>(kErrorInvalidPassword);
  Store* store = openStore(kStoreProvMemory, kEncoding, 0, nullptr);
  bool ok = store != nullptr;
  if (ok && leaf) {
    addLoaded(store, leaf, false);
    // The store now owns this reference; clearing the pointer keeps the X509_free below from
    // releasing it twice.
    leaf = nullptr;
    // Only an RSA key goes into a container. With another kind of key the certificate is imported
    // without key information.
    if (key && EVP_PKEY_is_a(key, "RSA")) {
      KeyProvInfo info;
      bool made = false;
      ok = keyIntoNewContainer(key, flags & kCryptExportable, &info, &made);
      if (ok) setKeyProvInfo(store->certs.back(), &info);
      // Records the name of a container created by this import, and not one that was reused. The
      // bytes include the terminator: a 10-character name takes (10 + 1) * 2 = 22.
      if (ok && made)
        setProperty(store->certs.back(), kPropMadeKeyContainer, reinterpret_cast<const uint8_t*>(info.container.c_str()),
                    static_cast<uint32_t>((info.container.size() + 1) * sizeof(char16_t)));
    }
  }
  for (int i = 0; ok && ca && i < sk_X509_num(ca); ++i) {
    X509* x = sk_X509_value(ca, i);
    // The ca stack is freed with its contents below, so the store needs a reference of its own.
    X509_up_ref(x);
    addLoaded(store, x, false);
  }
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(ca, X509_free);
  if (!ok) {
    // Saved before closeStore, which could overwrite it with an error of its own.
    const uint32_t err = lastError();
    closeStore(store, 0);
    return failNull<Store>(err ? err : cp::kNteFail);
  }
  return store;
}

bool pfxExport(Store* store, DataBlob* out, const char16_t* password, uint32_t flags) {
  if (!store || !out) return fail(kErrorInvalidParameter);
  SecretText pass;
  if (!passwordText(password, pass)) return fail(kErrorInvalidParameter);
  // Private keys never leave without a password.
  if ((flags & kExportPrivateKeys) && pass.text.empty()) return fail(kErrorInvalidParameter);
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* others = sk_X509_new_null();
  bool ok = others != nullptr;
  uint32_t err = 0;
  {
    std::lock_guard<std::mutex> g(store->lock);
    for (Certificate* c : store->certs) {
      if (!ok || c->impl->removed) continue;
      EVP_PKEY* k = nullptr;
      // The first certificate whose private key can be exported becomes the leaf. Once a key is
      // found, the rest are added as plain certificates without trying theirs.
      if (!key && (flags & kExportPrivateKeys)) {
        cp::Provider* prov = nullptr;
        uint32_t spec = 0;
        bool callerFree = false;
        // Flags of 0 ask for no caching, so exporting does not attach a key context to the stored
        // certificate.
        if (acquireCertificatePrivateKey(c, 0, &prov, &spec, &callerFree)) {
          bool exportable = false;
          k = cp::containerPrivateKey(prov, spec, &exportable);
          // A key that may not be exported is dropped and its certificate goes in without it,
          // unless the caller asked for this to be reported, in which case the whole export fails.
          if (k && !exportable) {
            EVP_PKEY_free(k);
            k = nullptr;
            if (flags & kReportNotAbleToExportPrivateKey) {
              err = cp::kNteBadKeyState;
              ok = false;
            }
          }
          if (callerFree) cp::releaseContext(prov, 0);
        }
      }
      if (k) {
        key = k;
        X509_up_ref(c->impl->x509);
        leaf = c->impl->x509;
      } else if (ok) {
        X509_up_ref(c->impl->x509);
        sk_X509_push(others, c->impl->x509);
      }
    }
  }
  PKCS12* p12 = nullptr;
  if (ok) {
    const char* pw = password ? pass.text.c_str() : nullptr;
    // The -1 leaves out the MAC that this call would otherwise add, because PKCS12_set_mac below
    // adds one based on SHA-256. Keys and certificates are both encrypted with AES-256.
    p12 = PKCS12_create_ex(pw, nullptr, key, leaf, sk_X509_num(others) ? others : nullptr,
                           NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1, 0,
                           cp::osslContext(), nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(cp::osslContext(), "SHA2-256", nullptr);
    ok = p12 && sha256 && PKCS12_set_mac(p12, pw, -1, nullptr, 0, PKCS12_DEFAULT_ITER, sha256) == 1;
    EVP_MD_free(sha256);
    if (!ok) err = cp::kNteFail;
  }
  std::vector<uint8_t> der;
  if (ok) der = derOf(p12, [](PKCS12* v, unsigned char** o) { return i2d_PKCS12(v, o); });
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(others, X509_free);
  if (!ok) return fail(err);
  const uint32_t n = static_cast<uint32_t>(der.size());
  // Same size protocol as saveStore. A size query does the full export, including key access, so
  // it can fail for the same reasons as the real call.
  if (!out->data) {
    out->size = n;
    return true;
  }
  if (out->size < n) {
    out->size = n;
    return fail(cp::kErrorMoreData);
  }
  std::memcpy(out->data, der.data(), n);
  out->size = n;
  return true;
}

}  // namespace ostp::cert
