/*
 * Wraps one library certificate context and gives access to its fields, names, trust, private key
 * and signatures, acting as its own crypto provider. The context arrives duplicated and belongs to
 * the object until detach(), after which requireContext() throws. Signing and verifying take one
 * of two routes, chosen by whether the hash's algorithm carries an OpenSSL implementation: OpenSSL
 * with keys taken from the provider or the certificate, or the library with provider handles.
 * Display name, trust, key handles and the exported private key are obtained on first use and
 * cached.
 */
#include "crypto/CryptoCert.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/MxThrow.h"
#include "crypto/CryptoHash.h"
#include "crypto/Session.h"
#include "ostplatform/winfile.h"

namespace cp = ostp::crypt;
namespace oc = ostp::cert;

namespace {

// Bits of keyFlags_. kHasKeyKnown separates "asked, no key" from "not asked yet";
// kSignWithExchange remembers that signing had to use the key exchange key.
constexpr uint8_t kHasKey = 1, kHasKeyKnown = 2, kSignWithExchange = 4;

// Serves the two-call pattern: a null out only reports the size, otherwise *size must hold the
// capacity and comes back as the number of bytes written. Empty data and a short buffer both give
// false and leave *size as it was.
bool copyOut(const void* src, uint32_t n, void* out, uint32_t* size, bool reverse) {
  if (n == 0) return false;
  if (!out) {
    *size = n;
    return true;
  }
  if (*size < n) return false;
  auto* o = static_cast<uint8_t*>(out);
  std::memcpy(o, src, n);
  if (reverse) std::reverse(o, o + n);
  *size = n;
  return true;
}

FILETIME toFileTime(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(v);
  ft.dwHighDateTime = static_cast<uint32_t>(v >> 32);
  return ft;
}

// An OpenSSL RSA key from the provider's private-key blob (values least significant byte first).
EVP_PKEY* keyFromPrivateBlob(const uint8_t* blob, uint32_t length) {
  // 20 bytes cover the header, the bit length at offset 12 and the 4-byte public exponent at
  // offset 16.
  if (length < 20) return nullptr;
  const uint32_t bits = blob[12] | blob[13] << 8 | blob[14] << 16 | uint32_t(blob[15]) << 24;
  // For 2048 bits n is 256 and half is 128, so the blob needs 20 + 512 + 640 = 1172 bytes: modulus
  // and private exponent take n each, the five values between them take half each.
  const size_t n = (bits + 7) / 8, half = (bits + 15) / 16;
  if (length < 20 + 2 * n + 5 * half) return nullptr;
  static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_N,
                                       OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                       OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
  // The sizes follow the order of the values in the blob and share their index with kNames, so the
  // two arrays must change together.
  const size_t sizes[] = {4, n, half, half, half, half, half, n};
  BIGNUM* v[8] = {};
  const uint8_t* p = blob + 16;
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) {
    ok = (v[i] = BN_lebin2bn(p, static_cast<int>(sizes[i]), nullptr)) != nullptr;
    p += sizes[i];
  }
  // From here on a stage is null when the one before it failed, so the test after the last stage
  // covers them all, and the free calls below accept null.
  OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
  for (int i = 0; bld && ok && i < 8; ++i) ok = OSSL_PARAM_BLD_push_BN(bld, kNames[i], v[i]) == 1;
  OSSL_PARAM* params = bld && ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  if (!(ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1))
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Clears as well as frees, since these numbers make up the private key; entries the loop did not
  // reach are still null.
  for (BIGNUM* b : v) BN_clear_free(b);
  return key;
}

}  // namespace

// Takes ownership of duplicate, which detach() frees; the caller must not free it once
// construction has succeeded.
CryptoCert::CryptoCert(CertlibContext* context, CertlibCert* duplicate, MxObject* holder, MxCertificateStore* store)
    : CryptoProvider(context), holder_(holder), context_(duplicate), store_(store) {}

CryptoCert::~CryptoCert() {
  detach();
  if (keyHandle_ && !releaseFlag_) handle_ = nullptr;  // the certificate's key context owns it
  // An empty name means this object took over no container, and keepKey_ leaves one that it did
  // take in place.
  if (!madeContainer_.empty() && !keepKey_) {
    // The key container the load made goes with the certificate; whoever still holds the
    // certificate context keeps the key in memory.
    cp::Provider* none = nullptr;
    cp::acquireContext(&none, madeContainer_.c_str(), nullptr, cp::kProvRsaAes, cp::kDeleteKeyset);
  }
}

// Moves the name of a key container made during a load from the certificate context to this
// object, whose destructor deletes the container. Removing the property afterwards keeps another
// object over the same context from claiming the container too.
void CryptoCert::takeMadeContainer() {
  if (!context_) return;
  uint32_t size = 0;
  if (!oc::getProperty(context_, oc::kPropMadeKeyContainer, nullptr, &size) || size < 2) return;
  // size counts bytes: 10 bytes give 5 characters, and zeros at the end are trimmed below so the
  // stored name carries no terminator of its own.
  std::u16string name(size / sizeof(char16_t), u'\0');
  if (oc::getProperty(context_, oc::kPropMadeKeyContainer, reinterpret_cast<uint8_t*>(name.data()), &size)) {
    while (!name.empty() && name.back() == 0) name.pop_back();
    madeContainer_ = name;
  }
  oc::setProperty(context_, oc::kPropMadeKeyContainer, nullptr, 0);
}

// Asks for the class id instead of casting outright, so null and objects that do not answer it
// give null. The void pointer has to pass through MxCertificateRb, the base that getInterface()
// returned; with several bases a direct cast could end at a wrong address.
CryptoCert* CryptoCert::from(MxObject* object) {
  if (!object) return nullptr;
  void* p = object->getInterface(MxClsid::CryptoCert);
  return p ? static_cast<CryptoCert*>(static_cast<MxCertificateRb*>(p)) : nullptr;
}

// The new object works on its own duplicate, so the caller keeps context and still has to free it.
// The duplicate is freed here when construction throws or memory runs out; after that the object
// owns it.
MxPtr<CryptoCert> createCertificateObject(CertlibContext* library, CertlibCert* context, MxObject* holder,
                                          MxCertificateStore* store) {
  if (!library || !context) MX_THROW(MxStatus::InvalidArgument);
  CertlibCert* dup = certlibDuplicateCertificate(library, context);
  if (!dup) MX_THROW(MxStatus::NoMemory);
  CryptoCert* made = nullptr;
  try {
    made = new (std::nothrow) CryptoCert(library, dup, holder, store);
  } catch (...) {
    certlibFreeCertificate(library, dup);
    throw;
  }
  if (!made) {
    certlibFreeCertificate(library, dup);
    MX_THROW(MxStatus::NoMemory);
  }
  return MxPtr<CryptoCert>(made);
}

void* CryptoCert::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::Certificate:
    case MxClsid::CryptoCert:
    case MxIid::CertificateRb: return static_cast<MxCertificateRb*>(this);
    // Store ids are answered by the store the certificate belongs to, not by this object; without
    // a store they give null.
    case MxIid::CertificateStore:
    case MxClsid::CertStore: return store_ ? store_->getInterface(id) : nullptr;
    case MxIid::CryptoProvider: return static_cast<MxCryptoProvider*>(this);
    default: return nullptr;
  }
}

CertlibCert* CryptoCert::requireContext() const {
  if (!context_) MX_THROW(MxStatus::NotReady);
  return context_;
}

// Imports the public key into the provider once and hands out a new CryptoKey around it at each
// call. The imported handle stays with this object, and detach() destroys it.
MxPtr<CryptoKey> CryptoCert::providerKey() {
  CertlibCert* c = requireContext();
  if (!publicKey_) {
    cp::Provider* prov = providerHandle();
    if (!prov) MX_THROW(MxStatus::NotReady);
    const oc::Blob spki{c->info.publicKeyInfo.data(), static_cast<uint32_t>(c->info.publicKeyInfo.size())};
    if (!certlibImportPublicKeyInfo(libraryContext(), prov, oc::kEncoding, spki, &publicKey_))
      MX_THROW(MxCryptoStatus::CallFailed);
  }
  auto* key = new (std::nothrow) CryptoKey(this);
  if (!key) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoKey> held(key);
  key->attachHandle(publicKey_, false);
  return held;
}

// The upper 16 bits of id pick the property; the rest carries options such as Reverse, which flips
// the byte order of the copy. Sizes follow copyOut(), so a caller passes a null out first to learn
// the length.
bool CryptoCert::getProperty(void* out, uint32_t* size, uint32_t id) {
  if (!size) return false;
  CertlibCert* c = requireContext();
  const bool reverse = (id & MxCertProp::Reverse) != 0;
  const oc::CertInfo& info = c->info;
  auto vec = [&](const std::vector<uint8_t>& v) {
    return copyOut(v.data(), static_cast<uint32_t>(v.size()), out, size, reverse);
  };
  switch (id & 0xFFFF0000u) {
    case MxCertProp::Subject: return vec(info.subject);
    case MxCertProp::Issuer: return vec(info.issuer);
    case MxCertProp::Serial: return vec(info.serial);
    case MxCertProp::PublicKey: {
      // The key bits: the BIT STRING content of the public-key information.
      const unsigned char* p = info.publicKeyInfo.data();
      X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(info.publicKeyInfo.size()));
      if (!pub) return false;
      const unsigned char* bits = nullptr;
      int n = 0;
      // bits points into pub, so the bytes are copied before pub is freed. Null bits make an empty
      // vector, which copyOut() answers with false.
      X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, pub);
      std::vector<uint8_t> v(bits, bits + (bits ? n : 0));
      X509_PUBKEY_free(pub);
      return vec(v);
    }
    case MxCertProp::Sha1Thumbprint:
    case MxCertProp::Md5Thumbprint: {
      const uint32_t prop = (id & 0xFFFF0000u) == MxCertProp::Sha1Thumbprint ? oc::kPropSha1Hash : oc::kPropMd5Hash;
      uint8_t v[64];
      uint32_t n = sizeof v;
      if (!certlibGetProperty(libraryContext(), c, prop, v, &n)) return false;
      return copyOut(v, n, out, size, reverse);
    }
    case MxCertProp::Sha1PublicKey:
    case MxCertProp::Md5PublicKey: {
      const uint32_t alg = (id & 0xFFFF0000u) == MxCertProp::Sha1PublicKey ? 0x8004 : 0x8003;
      const oc::Blob spki{info.publicKeyInfo.data(), static_cast<uint32_t>(info.publicKeyInfo.size())};
      uint8_t v[64];
      uint32_t n = sizeof v;
      if (!certlibHashPublicKeyInfo(libraryContext(), providerHandle(), alg, oc::kEncoding, spki, v, &n))
        MX_THROW(MxCryptoStatus::CallFailed);
      return copyOut(v, n, out, size, reverse);
    }
    case MxCertProp::KeyUsage: {
      // Version value 2 is X.509 v3, the version that has extensions, and key usage is one of
      // them. Other versions report size 0 along with false.
      if (info.version != 2) {
        *size = 0;
        return false;
      }
      uint8_t usage[2] = {};
      // If the call writes nothing, the zeroed array is reported, which reads as no usage bits
      // set.
      certlibGetIntendedKeyUsage(libraryContext(), oc::kEncoding, c, usage, 2);
      return copyOut(usage, 2, out, size, reverse);
    }
    default: return false;
  }
}

bool CryptoCert::getDate(MxDate& out, uint32_t id) {
  CertlibCert* c = requireContext();
  if (id == MxCertProp::NotBefore) out = toFileTime(c->info.notBefore);
  else if (id == MxCertProp::NotAfter) out = toFileTime(c->info.notAfter);
  else return false;
  return true;
}

// Appends to text, which is why getText() clears its output first. The bytes AB CD EF give "AB CD
// EF" with SpaceEvery1 and "ABCD EF" with SpaceEvery2; no space follows the last byte. When
// several spacing options are set, the smallest step wins.
bool CryptoCert::formatHex(MxString& text, const void* bytes, uint32_t length, uint32_t options) {
  if (!bytes || length == 0) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t every = (options & MxCertProp::SpaceEvery1)   ? 1
                         : (options & MxCertProp::SpaceEvery2) ? 2
                         : (options & MxCertProp::SpaceEvery4) ? 4
                                                               : 0;
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < length; ++i) {
    const char16_t pair[3] = {kDigits[p[i] >> 4], kDigits[p[i] & 15], 0};
    text += pair;
    if (every && (i + 1) % every == 0 && i + 1 < length) text += u" ";
  }
  return true;
}

// Tries name types in turn and takes the first that yields text. Without SimpleName, a subject or
// issuer tries the friendly name, the simple name and then types 1, 8, 7 and 6; kinds outside
// these and 0 try just the first type. When nothing is found, text becomes a single space and the
// result is false.
bool CryptoCert::getNameString(MxString& text, uint32_t id) {
  CertlibCert* c = requireContext();
  const uint32_t kind = id & 0xFFFF0000u;
  const uint32_t issuerFlag = (kind == MxCertProp::Issuer) ? oc::kNameIssuerFlag : 0;
  const uint32_t first = (id & MxCertProp::SimpleName) ? oc::kNameSimpleDisplay : oc::kNameFriendlyDisplay;
  std::vector<uint32_t> types = {first};
  if (kind == 0 || kind == MxCertProp::Subject || kind == MxCertProp::Issuer) {
    if (first == oc::kNameFriendlyDisplay) types.push_back(oc::kNameSimpleDisplay);
    for (uint32_t t : {1u, 8u, 7u, 6u}) types.push_back(t);
  }
  for (uint32_t type : types) {
    const uint32_t n = certlibGetNameString(libraryContext(), c, type, issuerFlag, nullptr, nullptr, 0);
    // The length includes the terminator, so 1 means an empty name.
    if (n <= 1) continue;
    std::vector<char16_t> buffer(n);
    certlibGetNameString(libraryContext(), c, type, issuerFlag, nullptr, buffer.data(), n);
    if (buffer[0] == 0) continue;
    text = buffer.data();
    return true;
  }
  // The space gives getDisplayName() something non-empty to cache, so a certificate without a name
  // is not searched again at each call.
  text = u" ";
  return false;
}

bool CryptoCert::getText(MxString& out, uint32_t id) {
  CertlibCert* c = requireContext();
  // Ids 0 and 0x10001 both ask for the display name. Only under 0x10001 is the name found below
  // stored in displayName_, since other options can give other text.
  if (id == 0 || id == 0x10001) {
    if (!displayName_.isEmpty()) {
      out = displayName_;
      return true;
    }
    id = 0x10001;
  }
  out.empty();
  const uint32_t kind = id & 0xFFFF0000u;
  switch (kind) {
    case MxCertProp::Subject:
    case MxCertProp::Issuer: {
      const std::vector<uint8_t>& name = kind == MxCertProp::Subject ? c->info.subject : c->info.issuer;
      if (id & MxCertProp::NameText) {
        const bool ok = getNameString(out, id);
        if (id == 0x10001) displayName_ = out;
        return ok;
      }
      if (id & MxCertProp::NameHex) {
        if (name.empty()) return false;
        return formatHex(out, name.data(), static_cast<uint32_t>(name.size()), id);
      }
      // With neither NameText nor NameHex set, the whole encoded name is turned into a string: one
      // call for the length, one to fill the buffer.
      const oc::Blob blob{name.data(), static_cast<uint32_t>(name.size())};
      const uint32_t flags = 0x38000003;
      const uint32_t n = certlibNameToString(libraryContext(), oc::kEncoding, blob, flags, nullptr, 0);
      if (n <= 1) return false;
      std::vector<char16_t> buffer(n);
      certlibNameToString(libraryContext(), oc::kEncoding, blob, flags, buffer.data(), n);
      out = buffer.data();
      return !out.isEmpty();
    }
    case MxCertProp::Serial: {
      // The bytes are printed back to front: a serial stored as 34 12 comes out as 1234.
      std::vector<uint8_t> serial(c->info.serial.rbegin(), c->info.serial.rend());
      if (serial.empty()) return false;
      return formatHex(out, serial.data(), static_cast<uint32_t>(serial.size()), id);
    }
    case MxCertProp::Email: {
      const uint32_t n = certlibGetNameString(libraryContext(), c, oc::kNameEmail, 0, nullptr, nullptr, 0);
      if (n <= 1) return false;
      std::vector<char16_t> buffer(n);
      certlibGetNameString(libraryContext(), c, oc::kNameEmail, 0, nullptr, buffer.data(), n);
      out = buffer.data();
      return !out.isEmpty();
    }
    default: {
      uint32_t n = 0;
      // Other properties print as the hex of their bytes. kind drops the options, so Reverse does
      // not reach getProperty(), while formatHex() still gets the spacing from id.
      if (!getProperty(nullptr, &n, kind) || n == 0) return false;
      std::vector<uint8_t> bytes(n);
      if (!getProperty(bytes.data(), &n, kind)) return false;
      return formatHex(out, bytes.data(), n, id);
    }
  }
}

const char16_t* CryptoCert::getDisplayName() {
  if (displayName_.isEmpty()) {
    MxString name;
    getNameString(name, 0x10001);
    displayName_ = name;
  }
  return displayName_;
}

// Works out trust on first use and caches it. The store supplies the issuer, whose own status is
// fetched by recursion and combined with this certificate's errors, so an error further up the
// chain shows here too. While no issuer is found, the look-up runs again at each call unless the
// certificate is known to be self-issued.
uint32_t CryptoCert::getTrustStatus(uint32_t* info) {
  CertlibCert* c = requireContext();
  // issuerInfo_ is -1 until the first look-up. That test comes first because -1 has all bits set
  // and would otherwise read as self-issued.
  if (!issuer_ && (issuerInfo_ == -1 || !(issuerInfo_ & MxCertTrust::SelfIssued))) {
    uint32_t errors = 0, found = 0;
    if (store_) {
      issuer_ = store_->findIssuer(this, &errors, &found);
    } else {
      // Outside a store there is no chain to validate: no issuer, never trusted.
      errors = MxCertTrust::NoIssuer;
      if (c->info.issuer == c->info.subject) {
        found = MxCertTrust::SelfIssued;
        errors = MxCertTrust::UntrustedRoot;
      }
    }
    issuerErrors_ = static_cast<int32_t>(errors);
    issuerInfo_ = static_cast<int32_t>(found);
    trustStatus_ = 0;
    if (issuer_) {
      CryptoCert* issuer = from(issuer_.get());
      // issuer_ is already set at this point, so a loop of issuers that leads back here gets the 0
      // just stored and stops.
      trustStatus_ = issuer && issuer != this ? issuer->getTrustStatus(&trustInfo_) : 0;
    }
    trustStatus_ |= errors;
    // The low four bits belong to this certificate's own look-up and are replaced; the higher ones
    // stay: 0x105 with found 2 becomes 0x102.
    trustInfo_ = (trustInfo_ & ~0xFu) | found;
  }
  if (info) *info = trustInfo_;
  return trustStatus_;
}

// A cached issuer that has been detached since no longer holds a certificate, so it is dropped and
// looked up again. The result is null when no issuer is found.
MxPtr<MxCertificate> CryptoCert::getIssuer() {
  if (issuer_) {
    CryptoCert* issuer = from(issuer_.get());
    if (issuer && !issuer->context_) issuer_.reset();
  }
  if (!issuer_ && !(trustInfo_ & MxCertTrust::SelfIssued)) getTrustStatus(nullptr);
  return issuer_;
}

void CryptoCert::getCertificateID(CertificateID& id) {
  if (!context_) MX_THROW(MxStatus::NullObject);
  const oc::CertInfo& info = context_->info;
  id.setIssuer(info.issuer.data(), static_cast<uint32_t>(info.issuer.size()));
  id.setSerial(info.serial.data(), static_cast<uint32_t>(info.serial.size()));
}

// Issuer and serial number together identify a certificate, so encodings and keys are not
// compared. It throws for null, for an object that is not a CryptoCert, and when either
// certificate has been detached.
bool CryptoCert::isSameCertificate(MxCertificate* other) {
  CryptoCert* o = from(other);
  if (!o) MX_THROW(MxStatus::InvalidArgument);
  if (!context_) MX_THROW(MxStatus::NullObject);
  CertificateID id;
  o->getCertificateID(id);
  const oc::CertInfo& info = context_->info;
  return id.isEqual(info.issuer.data(), static_cast<uint32_t>(info.issuer.size()), info.serial.data(),
                    static_cast<uint32_t>(info.serial.size()));
}

// Gives the first key usage byte, or 0 when it cannot be read, so that canEncrypt() and canSign()
// then both answer no.
uint8_t CryptoCert::usageBits() {
  CertlibCert* c = requireContext();
  uint8_t usage[2] = {};
  if (!certlibGetIntendedKeyUsage(libraryContext(), oc::kEncoding, c, usage, 2)) return 0;
  return usage[0];
}

// 0x20 is the key encipherment bit of the X.509 key usage.
bool CryptoCert::canEncrypt() { return (usageBits() & 0x20) != 0; }

// Digital signature (0x80) and non-repudiation (0x40) must both be set: 0xC0 passes, 0x80 alone
// does not.
bool CryptoCert::canSign() { return (usageBits() & 0xC0) == 0xC0; }

// The library is asked once; the known bit is set before the answer comes, so a "no" is cached as
// well.
bool CryptoCert::hasPrivateKey() {
  CertlibCert* c = requireContext();
  if (!(keyFlags_ & kHasKeyKnown)) {
    keyFlags_ |= kHasKeyKnown;
    if (certlibHasPrivateKey(libraryContext(), c)) keyFlags_ |= kHasKey;
  }
  return (keyFlags_ & kHasKey) != 0;
}

uint32_t CryptoCert::getEncodedLength() { return context_ ? static_cast<uint32_t>(context_->encoded.size()) : 0; }

// Returns the full length whether or not it copied, so the caller has to compare it with capacity
// to tell. A detached certificate gives 0.
uint32_t CryptoCert::getEncoded(void* buffer, uint32_t capacity) {
  const uint32_t n = getEncodedLength();
  if (n && buffer && capacity >= n) std::memcpy(buffer, context_->encoded.data(), n);
  return n;
}

void* CryptoCert::getContext() { return context_; }

// Replaces the current provider with the one that holds the private key and notes in releaseFlag_
// whether this side has to release it. When no key can be acquired it falls back on the plain
// provider, so a returned handle does not prove that there is a private key.
cp::Provider* CryptoCert::getPrivateKeyProvider(bool create) {
  CertlibCert* c = requireContext();
  if (handle_ && keyHandle_) return handle_;
  cp::Provider* prov = nullptr;
  int callerRelease = 0;
  if (certlibAcquirePrivateKey(libraryContext(), &prov, &callerRelease, c, create ? 1 : 0) && prov) {
    // A plain provider acquired earlier for the public key gives way to the key's own.
    if (handle_) certlibReleaseProvider(libraryContext(), handle_, 0);
    handle_ = prov;
    keyHandle_ = true;
    releaseFlag_ = callerRelease != 0;
    return handle_;
  }
  return providerHandle();
}

// Signs with OpenSSL, exporting the private key from the provider on first use. The key stays
// cached as DER in softwareKey_ until releasePrivateKey() wipes it, so later signatures need no
// export. The result is a PKCS #1 v1.5 signature over the finished hash value.
void CryptoCert::softwareSign(CryptoHash* hash, MxBuffer& signature) {
  if (softwareKey_.empty()) {
    cp::Provider* prov = getPrivateKeyProvider(false);
    cp::Key* key = nullptr;
    // The signature key is tried first and the key exchange key second, since a container may hold
    // just one of them.
    if (!certlibGetUserKey(libraryContext(), prov, cp::kAtSignature, &key) &&
        !certlibGetUserKey(libraryContext(), prov, cp::kAtKeyExchange, &key))
      MX_THROW(MxCryptoStatus::CallFailed);
    uint32_t n = 0;
    std::vector<uint8_t> blob;
    bool ok = cp::exportKey(key, nullptr, cp::kPrivateKeyBlob, 0, nullptr, &n);
    if (ok) {
      blob.resize(n);
      ok = cp::exportKey(key, nullptr, cp::kPrivateKeyBlob, 0, blob.data(), &n);
    }
    certlibDestroyKey(libraryContext(), key);
    if (!ok) MX_THROW(MxCryptoStatus::CallFailed);  // not exportable
    EVP_PKEY* pkey = keyFromPrivateBlob(blob.data(), n);
    // Wiped ahead of the null check, so the private key bytes do not linger in freed memory when
    // that check throws.
    OPENSSL_cleanse(blob.data(), blob.size());
    if (!pkey) MX_THROW(MxCryptoStatus::CallFailed);
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(pkey, &der);
    EVP_PKEY_free(pkey);
    if (len <= 0) MX_THROW(MxCryptoStatus::CallFailed);
    softwareKey_.assign(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  MxPtr<MxCryptoAlg> alg = hash->getAlgorithmObject();
  const auto* md = static_cast<const EVP_MD*>(alg->getSoftwareImpl());
  MxBuffer value;
  hash->getValue(value);
  const unsigned char* p = softwareKey_.data();
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(softwareKey_.size()));
  EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  // Room for RSA keys of up to 32768 bits. n goes in as the capacity and comes back as the
  // signature length.
  uint8_t out[4096];
  size_t n = sizeof out;
  // Naming the digest makes OpenSSL check the length of the value and wrap it with the digest's
  // identifier before padding.
  const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_sign(ctx, out, &n, static_cast<const uint8_t*>(value.base()), value.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) MX_THROW(MxCryptoStatus::CallFailed);
  // OpenSSL writes the most significant byte first; signatures are handed out the other way round,
  // and softwareVerify() turns them back.
  std::reverse(out, out + n);
  signature.assign(out, static_cast<uint32_t>(n));
}

// Signs a finished hash. An algorithm with an OpenSSL implementation goes to softwareSign();
// otherwise the hash value is loaded into a hash object of the key's provider and signed there.
void CryptoCert::signHash(CryptoHash* hash, MxBuffer& signature) {
  if (!hash) MX_THROW(MxStatus::InvalidArgument);
  if (!hasPrivateKey()) MX_THROW(MxCryptoStatus::CallFailed);
  MxPtr<MxCryptoAlg> alg = hash->getAlgorithmObject();
  if (!alg) MX_THROW(MxStatus::NullObject);
  if (alg->getSoftwareImpl()) {
    softwareSign(hash, signature);
    return;
  }
  MxBuffer value;
  hash->getValue(value);
  cp::Provider* prov = getPrivateKeyProvider(false);
  CertlibContext* ctx = libraryContext();
  cp::Hash* h = nullptr;
  if (!certlibCreateHash(ctx, prov, alg->getAlgId(), nullptr, 0, &h)) MX_THROW(MxCryptoStatus::CallFailed);
  // The data has been hashed already, so only the resulting value is put into the new hash object.
  bool ok = certlibSetHashParam(ctx, h, cp::kHpHashVal, value, 0);
  uint32_t spec = (keyFlags_ & kSignWithExchange) ? cp::kAtKeyExchange : cp::kAtSignature;
  uint32_t n = 0;
  // Asking for the length also probes for the key: when the signature key is missing, the key
  // exchange key is tried, and success is remembered in keyFlags_ so the next call starts with it.
  if (ok && !certlibSignHash(ctx, h, spec, 0, nullptr, &n)) {
    // Read at once, before another call can overwrite it.
    const uint32_t err = ostp::lastError();
    ok = false;
    if (spec == cp::kAtSignature && (err == cp::kNteBadKeyset || err == cp::kNteNoKey) &&
        certlibSignHash(ctx, h, cp::kAtKeyExchange, 0, nullptr, &n)) {
      spec = cp::kAtKeyExchange;
      keyFlags_ |= kSignWithExchange;
      ok = true;
    }
  }
  if (ok) {
    signature.allocate(n);
    ok = certlibSignHash(ctx, h, spec, 0, signature, &n);
  }
  certlibDestroyHash(ctx, h);
  if (!ok) MX_THROW(MxCryptoStatus::CallFailed);
}

// Verifies with the public key in the certificate itself, so no provider takes part. The signature
// is copied and reversed, because it arrives least significant byte first and OpenSSL expects the
// opposite. A public key that cannot be parsed gives false, just like a signature that does not
// match.
bool CryptoCert::softwareVerify(CryptoHash* hash, const void* signature, uint32_t length) {
  CertlibCert* c = requireContext();
  MxPtr<MxCryptoAlg> alg = hash->getAlgorithmObject();
  const auto* md = static_cast<const EVP_MD*>(alg->getSoftwareImpl());
  MxBuffer value;
  hash->getValue(value);
  const unsigned char* p = c->info.publicKeyInfo.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(c->info.publicKeyInfo.size()));
  std::vector<uint8_t> sig(static_cast<const uint8_t*>(signature), static_cast<const uint8_t*>(signature) + length);
  std::reverse(sig.begin(), sig.end());
  EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), static_cast<const uint8_t*>(value.base()),
                                  value.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Chooses its route the way signHash() does. An empty signature is a plain false, while a missing
// hash or algorithm throws; on the library route a failure to set up the check throws too, so
// false there means the signature was not accepted.
bool CryptoCert::verifySignature(CryptoHash* hash, const void* signature, uint32_t length) {
  if (!hash) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxCryptoAlg> alg = hash->getAlgorithmObject();
  if (!alg) MX_THROW(MxStatus::NullObject);
  if (!signature || length == 0) return false;
  if (alg->getSoftwareImpl()) return softwareVerify(hash, signature, length);
  MxBuffer value;
  hash->getValue(value);
  MxPtr<CryptoKey> key = providerKey();
  if (!key) MX_THROW(MxStatus::NotReady);
  CertlibContext* ctx = libraryContext();
  cp::Hash* h = nullptr;
  if (!certlibCreateHash(ctx, getPrivateKeyProvider(false), alg->getAlgId(), nullptr, 0, &h))
    MX_THROW(MxCryptoStatus::CallFailed);
  if (!certlibSetHashParam(ctx, h, cp::kHpHashVal, value, 0)) {
    certlibDestroyHash(ctx, h);
    MX_THROW(MxCryptoStatus::CallFailed);
  }
  const bool ok = certlibVerifySignature(ctx, h, static_cast<const uint8_t*>(signature), length, key->getHandle(), 0);
  certlibDestroyHash(ctx, h);
  return ok;
}

void CryptoCert::releasePrivateKey() {
  // Must come before clear(), which would leave the key bytes in memory.
  if (!softwareKey_.empty()) OPENSSL_cleanse(softwareKey_.data(), softwareKey_.size());
  softwareKey_.clear();
}

// The -1 values mark the look-up as not done, so the next getTrustStatus() starts over.
void CryptoCert::resetTrust() {
  issuer_.reset();
  trustStatus_ = 0;
  trustInfo_ = 0;
  issuerErrors_ = -1;
  issuerInfo_ = -1;
}

// May run more than once, as the destructor calls it again: handles are set to null once they are
// released. The object itself lives on, but methods that go through requireContext() then throw.
void CryptoCert::detach() {
  if (publicKey_) certlibDestroyKey(libraryContext(), publicKey_);
  publicKey_ = nullptr;
  if (context_) certlibFreeCertificate(libraryContext(), context_);
  context_ = nullptr;
  resetTrust();
  holder_.reset();
  store_ = nullptr;
  releasePrivateKey();
}

// ---- exported factories

namespace {

// Null for null and for objects that do not answer the session id; the cast goes through MxSession
// for the same reason as in CryptoCert::from().
Session* sessionOf(MxObject* object) {
  void* p = object ? object->getInterface(MxClsid::Session) : nullptr;
  return p ? static_cast<Session*>(static_cast<MxSession*>(p)) : nullptr;
}

}  // namespace

// Builds a certificate from its encoded bytes, with an optional private key. It is tied to the
// session's own store, which is where getTrustStatus() then looks for an issuer.
void mxCreateCertificate(MxPtr<MxCertificate>& out, MxObject* session, const void* encoded, uint32_t length,
                         const void* privateKey, uint32_t privateKeyLength) {
  if (!encoded || length == 0 || (privateKey && privateKeyLength == 0)) MX_THROW(MxStatus::InvalidArgument);
  Session* s = sessionOf(session);
  if (!s) MX_THROW(MxStatus::InvalidArgument);
  CertlibContext* library = s->getCertLibraryContext();
  CertlibCert* context =
      certlibCreateCertificate(library, oc::kEncoding, static_cast<const uint8_t*>(encoded), length);
  if (!context) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxCertificateStore> own = s->getOwnStore();
  MxPtr<CryptoCert> cert;
  try {
    cert = createCertificateObject(library, context, nullptr, own.get());
  } catch (...) {
    certlibFreeCertificate(library, context);
    throw;
  }
  // The object holds its own duplicate by now, so the reference from the decoding is given up.
  certlibFreeCertificate(library, context);
  if (privateKey) {
    // Only the certificate's own key is installed; the outcome is not checked (no key then).
    certlibInstallPrivateKey(library, cert->context(), static_cast<const uint8_t*>(privateKey), privateKeyLength);
    // Has to follow the install, which may have made the container whose name is collected here.
    cert->takeMadeContainer();
  }
  out = static_cast<MxCertificateRb*>(cert.get());
}

// Without keyFile, the private key is looked for in the certificate file. A load that yields no
// certificate leaves out empty without a throw, whereas mxCreateCertificate() throws when its
// bytes cannot be decoded.
void mxCreateCertificateFromFile(MxPtr<MxCertificate>& out, MxObject* session, const char16_t* certificateFile,
                                 const char16_t* keyFile) {
  out.reset();
  if (!certificateFile) MX_THROW(MxStatus::InvalidArgument);
  Session* s = sessionOf(session);
  if (!s) MX_THROW(MxStatus::InvalidArgument);
  CertlibContext* library = s->getCertLibraryContext();
  // The library context is shared with the session, so the extra flag is set for this load alone
  // and the earlier flags are put back before the result is looked at.
  const uint32_t previous = certlibGetFlags(library);
  certlibSetFlags(library, previous | 0x01);
  CertlibCert* context = nullptr;
  uint32_t index = 0;
  certlibLoadCertificateFile(library, &context, certificateFile, keyFile ? keyFile : certificateFile, &index);
  certlibSetFlags(library, previous);
  if (!context) return;
  MxPtr<MxCertificateStore> own = s->getOwnStore();
  MxPtr<CryptoCert> cert;
  try {
    cert = createCertificateObject(library, context, nullptr, own.get());
  } catch (...) {
    certlibFreeCertificate(library, context);
    throw;
  }
  certlibFreeCertificate(library, context);
  cert->takeMadeContainer();
  out = static_cast<MxCertificateRb*>(cert.get());
}

// Reports by code: 0 for success, 87 when the session or certificate is unusable, and otherwise a
// code mapped from the library's status, such as 505 when there is no private key. A status
// without a case of its own becomes 5.
int mxExportCertificatePKCS12(MxObject* session, MxObject* certificate, const char16_t* fileName,
                              const char16_t* password) {
  Session* s = sessionOf(session);
  CryptoCert* cert = CryptoCert::from(certificate);
  if (!s || !cert || !cert->context()) return 87;
  CertlibContext* library = s->getCertLibraryContext();
  if (certlibExportPkcs12(library, cert->context(), fileName, password)) return 0;
  switch (certlibGetStatus(library)) {
    case kCertlibInvalidParameter: return 104;
    case kCertlibCancelled: return 3;
    case kCertlibNoPrivateKey: return 505;
    case kCertlibNoExportPassword: return 6;
    default: return 5;
  }
}
