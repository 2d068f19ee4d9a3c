#pragma once
// The certificate library: plain functions between the toolkit's crypto classes and the crypto
// provider. Every function takes a library context first; the context carries a status word
// that plays the role of errno, a flags word and a password callback. Besides pass-through
// wrappers of the provider and the certificate store, it keeps certificate lists with a rule
// that picks one certificate, the certificate check against an issuer with revocation lists,
// access to a certificate's private key, and the certificate files (CertLibraryFiles.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "ostplatform/certstore.h"
#include "ostplatform/cryptprov.h"

// Statuses with this bit are the library's own; any other status is a Win32 or provider error
// number (and is also made the thread's last error).
inline constexpr uint32_t kCertlibOwnStatus = 0x10000000;
inline constexpr uint32_t kCertlibNoMemory = 0x10000001;
inline constexpr uint32_t kCertlibNoMemoryStore = 0x10000004;
inline constexpr uint32_t kCertlibNoPrivateKey = 0x10000008;
inline constexpr uint32_t kCertlibUndecodable = 0x1000000B;
inline constexpr uint32_t kCertlibNoContext = 0x1000000E;
inline constexpr uint32_t kCertlibBadCrlVersion = 0x10000023;
inline constexpr uint32_t kCertlibNoExportPassword = 0x10000026;
// Win32 numbers the library reports.
inline constexpr uint32_t kCertlibFileNotFound = 2;
inline constexpr uint32_t kCertlibInvalidParameter = 87;
inline constexpr uint32_t kCertlibCancelled = 1223;
// A key block encrypted with the legacy PEM headers: not read (ERROR_NOT_SUPPORTED).
inline constexpr uint32_t kCertlibEncryptedPem = 50;

// Password callback purposes and the size of the buffer it is given.
inline constexpr uint32_t kCertlibPasswordOpen = 0;
inline constexpr uint32_t kCertlibPasswordExport = 1;
inline constexpr uint32_t kCertlibPasswordCapacity = 257;

// certlibCheckCertificate: info and error bits.
inline constexpr uint32_t kCheckIssuerVerified = 1;
inline constexpr uint32_t kCheckSignatureVerified = 2;
inline constexpr uint32_t kCheckIssuerNameMatches = 4;
inline constexpr uint32_t kCheckSelfIssued = 8;
inline constexpr uint32_t kCheckNotValidNow = 1;
inline constexpr uint32_t kCheckValidityNotNested = 2;
inline constexpr uint32_t kCheckRevoked = 4;
inline constexpr uint32_t kCheckSignatureNotVerified = 8;
// Context flag: test revocation in certlibCheckCertificate.
inline constexpr uint32_t kCertlibRevocationFlag = 2;
// certlibSelectCertificate: usage bits above the mode byte.
inline constexpr uint32_t kSelectKeyEncipherment = 0x100;
inline constexpr uint32_t kSelectDigitalSignature = 0x200;

// (file name or null, purpose: 0 open a PKCS#12 file, 1 protect an export, buffer, capacity,
// callback data): writes a NUL-terminated UTF-8 password; an empty one means none.
using CertlibPasswordCallback = void (*)(const char16_t* fileName, uint32_t purpose, char* buffer,
                                         uint32_t capacity, void* data);

struct CertlibContext {
  int32_t refs;  // plain count: a context is used by one thread at a time
  uint32_t status;
  uint32_t flags;  // bit 2: test revocation when checking certificates
  CertlibPasswordCallback callback;
  void* callbackData;
};

CertlibContext* certlibCreateContext(CertlibPasswordCallback callback, uint32_t flags, void* data);
void certlibSetPasswordCallback(CertlibContext* ctx, CertlibPasswordCallback callback, void* data);
uint32_t certlibGetFlags(CertlibContext* ctx);
void certlibSetFlags(CertlibContext* ctx, uint32_t flags);
int32_t certlibAddRefContext(CertlibContext* ctx);
int32_t certlibReleaseContext(CertlibContext* ctx);
// Answers kCertlibOwnStatus for the library's own codes, 0 for Win32 codes.
uint32_t certlibSetStatus(CertlibContext* ctx, uint32_t code);
uint32_t certlibGetStatus(CertlibContext* ctx);

// Provider wrappers: a null context makes them fail (0) without touching anything; otherwise
// they answer what the provider call answers.
int certlibAcquireProvider(CertlibContext* ctx, ostp::crypt::Provider** out, const char16_t* container,
                           const char16_t* providerName, uint32_t type, uint32_t flags);
int certlibReleaseProvider(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t flags);
int certlibGenRandom(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t length, uint8_t* buffer);
int certlibCreateHash(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t algId,
                      ostp::crypt::Key* key, uint32_t flags, ostp::crypt::Hash** out);
int certlibHashData(CertlibContext* ctx, ostp::crypt::Hash* hash, const uint8_t* data, uint32_t length,
                    uint32_t flags);
int certlibGetHashParam(CertlibContext* ctx, ostp::crypt::Hash* hash, uint32_t param, uint8_t* data,
                        uint32_t* length, uint32_t flags);
int certlibSetHashParam(CertlibContext* ctx, ostp::crypt::Hash* hash, uint32_t param,
                        const uint8_t* data, uint32_t flags);
int certlibDestroyHash(CertlibContext* ctx, ostp::crypt::Hash* hash);
int certlibDestroyKey(CertlibContext* ctx, ostp::crypt::Key* key);
int certlibSignHash(CertlibContext* ctx, ostp::crypt::Hash* hash, uint32_t keySpec, uint32_t flags,
                    uint8_t* signature, uint32_t* length);
int certlibVerifySignature(CertlibContext* ctx, ostp::crypt::Hash* hash, const uint8_t* signature,
                           uint32_t length, ostp::crypt::Key* publicKey, uint32_t flags);
int certlibImportPublicKeyInfo(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t encoding,
                               const ostp::cert::Blob& publicKeyInfo, ostp::crypt::Key** out);
int certlibHashPublicKeyInfo(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t algId,
                             uint32_t encoding, const ostp::cert::Blob& publicKeyInfo, uint8_t* out,
                             uint32_t* length);
int certlibGetUserKey(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t keySpec,
                      ostp::crypt::Key** out);

// Store and certificate wrappers: pass-through as the provider wrappers.
using CertlibCert = ostp::cert::Certificate;
using CertlibStore = ostp::cert::Store;
CertlibStore* certlibOpenStore(CertlibContext* ctx, uint32_t provider, uint32_t encoding, uint32_t flags,
                               const void* para);
CertlibStore* certlibOpenSystemStore(CertlibContext* ctx, const char16_t* name);
int certlibCloseStore(CertlibContext* ctx, CertlibStore* store, uint32_t flags);
int certlibSaveStore(CertlibContext* ctx, CertlibStore* store, uint32_t encoding, uint32_t saveAs,
                     uint32_t saveTo, void* para, uint32_t flags);
// Sets the status and the thread's last error to 0 first.
int certlibAddCertificate(CertlibContext* ctx, CertlibStore* store, CertlibCert* cert,
                          uint32_t disposition, CertlibCert** out);
CertlibCert* certlibEnumCertificates(CertlibContext* ctx, CertlibStore* store, CertlibCert* prev);
int certlibDeleteCertificate(CertlibContext* ctx, CertlibCert* cert);
CertlibCert* certlibDuplicateCertificate(CertlibContext* ctx, CertlibCert* cert);
int certlibFreeCertificate(CertlibContext* ctx, CertlibCert* cert);
CertlibCert* certlibCreateCertificate(CertlibContext* ctx, uint32_t encoding, const uint8_t* data,
                                      uint32_t size);
int certlibGetProperty(CertlibContext* ctx, CertlibCert* cert, uint32_t id, uint8_t* data, uint32_t* size);
int certlibGetIntendedKeyUsage(CertlibContext* ctx, uint32_t encoding, CertlibCert* cert, uint8_t* usage,
                               uint32_t size);
// With the issuer flag (1) the friendly display type (5) is asked as the simple display type (4).
uint32_t certlibGetNameString(CertlibContext* ctx, CertlibCert* cert, uint32_t type, uint32_t flags,
                              const void* para, char16_t* out, uint32_t size);
uint32_t certlibNameToString(CertlibContext* ctx, uint32_t encoding, const ostp::cert::Blob& name,
                             uint32_t strType, char16_t* out, uint32_t size);

// Certificate lists: a list owns a duplicate of every certificate added to it.
struct CertlibListNode {
  CertlibCert* cert;
  CertlibListNode* next;
};
struct CertlibList {
  uint32_t count;
  CertlibListNode* first;
  CertlibListNode* cursor;  // the node certlibListNext answers next; while building, the last one
};
CertlibList* certlibListCreate(CertlibContext* ctx);
int certlibListAdd(CertlibContext* ctx, CertlibList* list, CertlibCert* cert);
uint32_t certlibListCount(CertlibContext* ctx, CertlibList* list);
// continueWalk 0 starts again at the first node. The list keeps ownership.
CertlibCert* certlibListNext(CertlibContext* ctx, CertlibList* list, int continueWalk);
void certlibListFree(CertlibContext* ctx, CertlibList* list);
// The low byte of selection is the mode (0 means 6): 1 first, 2 first valid now, 3 last, 4 last
// valid now (both else the first), 5 and 6 by key usage (kSelectKeyEncipherment,
// kSelectDigitalSignature) and expiry, 6 preferring certificates valid now. The answer
// belongs to the list.
CertlibCert* certlibSelectCertificate(CertlibContext* ctx, CertlibList* list, uint32_t selection);

// Revocation lists: a counted holder of one CRL.
struct CertlibCrl {
  uint32_t refs;
  ostp::cert::Crl* crl;
};
// The holder of the CRL after prev (released; null: the first) in the store, or null.
CertlibCrl* certlibNextCrl(CertlibContext* ctx, CertlibStore* store, CertlibCrl* prev);
int certlibReleaseCrl(CertlibContext* ctx, CertlibCrl* holder);
int certlibAddCrl(CertlibContext* ctx, CertlibStore* store, CertlibCrl* holder, uint32_t mode, void* reserved);
// The CRL of store that issuer signed (its signature checked with the issuer's key).
int certlibFindIssuerCrl(CertlibContext* ctx, CertlibCrl** out, CertlibStore* store, CertlibCert* issuer);
// Checks cert against a candidate issuer (mode 1): see the info and error bits above. Answers
// 1 when the issuer was judged (and, when the context asks for it, revocation looked up in
// the issuer's store and the given stores), else 0.
int certlibCheckCertificate(CertlibContext* ctx, CertlibCert* cert, CertlibCert* issuer, uint32_t mode,
                            uint32_t* info, uint32_t* errors, CertlibStore* const* stores,
                            uint32_t storeCount);

// The certificate's private key: its key context, its key container, or with create a new,
// empty key container bound to it. *callerRelease: the caller releases the handle.
int certlibAcquirePrivateKey(CertlibContext* ctx, ostp::crypt::Provider** out, int* callerRelease,
                             CertlibCert* cert, int create);
int certlibHasPrivateKey(CertlibContext* ctx, CertlibCert* cert);

// ---- certificate files and private keys (CertLibraryFiles.cpp)

// The eight values of an RSA private key in DER order (modulus, public exponent, private
// exponent, prime 1, prime 2, exponent 1, exponent 2, coefficient), each the content of its
// INTEGER without one leading 0x00 byte, in its own allocation.
struct CertlibRsaKeyParts {
  uint8_t* value[8];
  uint32_t length[8];
};

// Writes cert, its private key and its chain's issuers to a PKCS#12 file protected by password
// (null: asked from the callback with purpose 1).
int certlibExportPkcs12(CertlibContext* ctx, CertlibCert* cert, const char16_t* fileName,
                        const char16_t* password);
// The first certificate of a PKCS#12, PKCS#7, PEM or DER file; for PEM and DER also an RSA private
// key in PEM form from keyFile (null: the certificate file), installed in a key container bound
// to the certificate. *out belongs to the caller.
int certlibLoadCertificateFile(CertlibContext* ctx, CertlibCert** out, const char16_t* certFile,
                               const char16_t* keyFile, uint32_t* index);
// Imports a DER RSA private key (PKCS#1, or PKCS#8 wrapping one) into the provider's container.
int certlibImportRsaKey(CertlibContext* ctx, ostp::crypt::Provider* prov, const uint8_t* der, uint32_t length);
// Installs the DER RSA private key (PKCS#1 or PKCS#8) for cert when it is the key of the
// certificate's public key: bound from the key container that holds it already, else imported
// into a new container, which the certificate then names under kPropMadeKeyContainer. 0 when
// the key does not decode, is not the certificate's, or cannot be imported (no container is
// left behind).
int certlibInstallPrivateKey(CertlibContext* ctx, CertlibCert* cert, const uint8_t* der, uint32_t length);
// The private-key blob of the provider's layout made from key parts; false when a value does
// not fit its field.
bool certlibBuildPrivateKeyBlob(const CertlibRsaKeyParts& parts, std::vector<uint8_t>* blob);
int certlibParseRsaPrivateKey(CertlibRsaKeyParts* out, const uint8_t* der, uint32_t length);
int certlibParsePrivateKeyInfo(CertlibRsaKeyParts* out, const uint8_t* der, uint32_t length);
void certlibFreeKeyParts(CertlibRsaKeyParts* parts);
// One DER element header within size bytes: false when the header or the content it announces
// does not fit.
bool certlibReadDerHeader(const uint8_t* bytes, uint32_t size, const uint8_t** contentStart,
                          uint32_t* contentLength, uint32_t* tag, int* indefinite);
int certlibBase64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t* count);

// ---- directory connection (CertLibraryLdap.cpp)

inline constexpr uint32_t kCertlibLdapNoSession = 0x10000020;
inline constexpr uint32_t kCertlibLdapBindFailed = 0x10000021;
inline constexpr uint32_t kCertlibLdapVersionNotSet = 0x10000027;
inline constexpr uint32_t kCertlibLdapNegotiateFailed = 0x10000028;
// connect flags: set protocol version 3; bind with Negotiate (implies version 3).
inline constexpr uint32_t kCertlibLdapVersion3 = 1;
inline constexpr uint32_t kCertlibLdapNegotiate = 2;
// The longest filter a search sends, in UTF-16 characters.
inline constexpr uint32_t kCertlibLdapFilterMax = 1024;

// What a directory connection waits for and takes in when its record leaves them 0.
inline constexpr uint32_t kCertlibLdapDefaultTimeoutMs = 30000;
inline constexpr uint32_t kCertlibLdapDefaultMaxMessage = 16u << 20;

// One LDAP session with the result of its last call.
struct CertlibLdap {
  void* session;        // the LDAP client's session, null before connecting
  uint32_t lastResult;  // LDAP result code of the last call, or a library status
  CertlibContext* context;  // not counted
  uint32_t entryCount;  // entries of the last search
  uint32_t timeoutMs;   // longest wait for a connection or an answer (0: the default)
  uint32_t maxMessage;  // largest message taken from the server, in bytes (0: the default)
};

CertlibLdap* certlibLdapCreate(CertlibContext* ctx);
// The limits the next connect applies (0: the default of each).
void certlibLdapSetLimits(CertlibLdap* ldap, uint32_t timeoutMs, uint32_t maxMessage);
// Port 0: 389. user: a DN for the simple bind; for the Negotiate bind also "domain\name".
int certlibLdapConnect(CertlibLdap* ldap, const char16_t* host, uint32_t port, const char16_t* user,
                       const char16_t* password, uint32_t reserved, uint32_t flags);
uint32_t certlibLdapGetResult(CertlibLdap* ldap);
void certlibLdapClose(CertlibLdap* ldap);
// The filter a search of this kind sends: 0 every entry with a certificate, 1 the value itself
// (cut to kCertlibLdapFilterMax), 2 cn and 3 mail equal to the value (its special characters
// escaped). False for another kind, a missing value, or a filter of kind 2 or 3 too long.
bool certlibLdapBuildFilter(uint32_t kind, const char16_t* value, std::u16string* filter);
// The certificates of the entries found (one per entry by the selection rule unless selection
// is 0), or null.
CertlibList* certlibLdapSearch(CertlibLdap* ldap, const char16_t* baseDn, uint32_t scope, uint32_t kind,
                               const char16_t* value, uint32_t selection, uint32_t reserved);
