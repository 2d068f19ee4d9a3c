#pragma once
// The certificate store the toolkit's certificate classes were written against, on OpenSSL 3:
// certificate contexts (raw DER plus the decoded fields callers read: little-endian serial,
// encoded issuer and subject names, FILETIME dates, public-key information) with properties,
// stores that hold certificates and revocation lists, chains, name texts, key usage,
// signature checks, and PKCS#12 import and export.
//
// Stores:
// - memory: lives in memory only;
// - system (by name, "MY", "CA", "ROOT", ...): one folder of certificate files per store name
//   under configFolder()/certstores; adding or deleting a certificate writes or removes its
//   file at once. "ROOT" also reads the system's CA bundle (read-only entries);
// - file: a file holding a PKCS#7 message, a DER or PEM certificate, or nothing yet; written
//   back (as PKCS#7) on close only when opened with kFileStoreCommit;
// - PKCS#7: the certificates and CRLs of a PKCS#7 message in memory.
// Contexts are counted: duplicate adds a reference, free drops one. A context taken from a
// store keeps that store alive. Failures answer false or null and leave the error in
// ostp::lastError() (winfile.h), per thread.
#include <cstdint>
#include <string>
#include <vector>

#include "ostplatform/cryptprov.h"

namespace ostp::cert {

struct Store;
struct Crl;

// Encoding type X.509 | PKCS#7: the only one offered.
constexpr uint32_t kEncoding = 0x00010001;

// Store providers of openStore.
constexpr uint32_t kStoreProvMemory = 2;
constexpr uint32_t kStoreProvPkcs7 = 5;     // para: const Blob*
constexpr uint32_t kStoreProvFilenameA = 7;  // para: const char* (UTF-8 path)
constexpr uint32_t kStoreProvFilenameW = 8;  // para: const char16_t*
constexpr uint32_t kStoreProvSystemW = 10;   // para: const char16_t* store name
// Store flags.
constexpr uint32_t kFileStoreCommit = 0x10000;
constexpr uint32_t kStoreCreateNew = 0x2000;
constexpr uint32_t kStoreOpenExisting = 0x4000;
constexpr uint32_t kStoreReadOnly = 0x8000;

// Add dispositions.
constexpr uint32_t kAddNew = 1;              // fails (kCryptEExists) when an equal one is there
constexpr uint32_t kAddUseExisting = 2;      // hands out the one that is there
constexpr uint32_t kAddReplaceExisting = 3;  // replaces an equal one
constexpr uint32_t kAddAlways = 4;           // adds without looking
constexpr uint32_t kAddNewer = 6;            // replaces an equal one that is older (not-before)

// saveStore forms and targets.
constexpr uint32_t kSaveAsPkcs7 = 2;
constexpr uint32_t kSaveToMemory = 2;    // para: DataBlob* (data null: size only)
constexpr uint32_t kSaveToFilenameA = 3;  // para: const char*

// Certificate properties.
constexpr uint32_t kPropKeyProvInfo = 2;  // KeyProvInfo
constexpr uint32_t kPropSha1Hash = 3;
constexpr uint32_t kPropMd5Hash = 4;
constexpr uint32_t kPropKeyContext = 5;  // KeyContext
constexpr uint32_t kPropFriendlyName = 11;  // UTF-16 text with its NUL
constexpr uint32_t kPropKeyIdentifier = 20;
// UTF-16 name (with its NUL) of a key container that a load made for the certificate; whoever
// takes the certificate over decides whether the container stays.
constexpr uint32_t kPropMadeKeyContainer = 0x8001;
// KeyProvInfo flags.
constexpr uint32_t kSetKeyContextProp = 1;

// getNameString types and flags.
constexpr uint32_t kNameEmail = 1;
constexpr uint32_t kNameRdn = 2;
constexpr uint32_t kNameAttr = 3;  // para: the attribute's OID text
constexpr uint32_t kNameSimpleDisplay = 4;
constexpr uint32_t kNameFriendlyDisplay = 5;
constexpr uint32_t kNameIssuerFlag = 1;
// nameToString forms and flags.
constexpr uint32_t kSimpleNameStr = 1;
constexpr uint32_t kOidNameStr = 2;
constexpr uint32_t kX500NameStr = 3;
constexpr uint32_t kNameStrSemicolonFlag = 0x40000000;
constexpr uint32_t kNameStrCrlfFlag = 0x08000000;
constexpr uint32_t kNameStrNoQuotingFlag = 0x10000000;
constexpr uint32_t kNameStrReverseFlag = 0x02000000;

// getCrlFromStore flags.
constexpr uint32_t kStoreSignatureFlag = 1;

// PKCS#12 flags.
constexpr uint32_t kCryptExportable = 1;
constexpr uint32_t kReportNotAbleToExportPrivateKey = 2;
constexpr uint32_t kExportPrivateKeys = 4;

// Errors left in lastError().
constexpr uint32_t kCryptENotFound = 0x80092004u;
constexpr uint32_t kCryptEExists = 0x80092005u;
constexpr uint32_t kCryptEBadEncode = 0x80092002u;
constexpr uint32_t kCryptEAsn1BadTag = 0x8009310Bu;
constexpr uint32_t kCryptEFileError = 0x80092003u;
constexpr uint32_t kCryptENoMatch = 0x80092009u;
constexpr uint32_t kCryptENoKeyProperty = 0x8009200Bu;
constexpr uint32_t kErrorInvalidPassword = 86;
constexpr uint32_t kErrorAccessDenied = 5;

struct Blob {
  const uint8_t* data;
  uint32_t size;
};
// A caller's buffer: data null asks for the size.
struct DataBlob {
  uint32_t size;
  uint8_t* data;
};

struct KeyProvInfo {
  std::u16string container;
  std::u16string provider;
  uint32_t provType = 0;
  uint32_t flags = 0;
  uint32_t keySpec = 0;
};

// A provider handle bound to a certificate: the property owns one reference of prov.
struct KeyContext {
  crypt::Provider* prov = nullptr;
  uint32_t keySpec = 0;
};

struct CertInfo {
  uint32_t version = 0;  // 0 v1, 1 v2, 2 v3
  std::vector<uint8_t> serial;   // least significant byte first, as the encoding holds it
  std::vector<uint8_t> issuer;   // DER Name
  std::vector<uint8_t> subject;  // DER Name
  uint64_t notBefore = 0;        // FILETIME
  uint64_t notAfter = 0;
  std::vector<uint8_t> publicKeyInfo;  // DER SubjectPublicKeyInfo
  std::string publicKeyAlgorithm;      // OID text
};

struct CertificateImpl;

struct Certificate {
  std::vector<uint8_t> encoded;
  CertInfo info;
  Store* store = nullptr;  // the store it belongs to, null for a context made from bytes
  CertificateImpl* impl = nullptr;
};

// ---- certificates

Certificate* createCertificate(uint32_t encoding, const uint8_t* data, uint32_t size);
Certificate* duplicateCertificate(Certificate* cert);
bool freeCertificate(Certificate* cert);
// data null: *size receives the size. kCryptENotFound for a property the certificate lacks.
// kPropKeyProvInfo and kPropKeyContext answer the size of their record but no bytes: read them
// with getKeyProvInfo / getKeyContext.
bool getProperty(Certificate* cert, uint32_t id, uint8_t* data, uint32_t* size);
// data null removes the property.
bool setProperty(Certificate* cert, uint32_t id, const uint8_t* data, uint32_t size);
bool getKeyProvInfo(Certificate* cert, KeyProvInfo* out);
bool setKeyProvInfo(Certificate* cert, const KeyProvInfo* info);
// out.prov is the certificate's (no reference added).
bool getKeyContext(Certificate* cert, KeyContext* out);
// Takes over the reference of ctx.prov; null removes the property (releasing its provider).
bool setKeyContext(Certificate* cert, const KeyContext* ctx);
// The first bytes of the key-usage extension's bits (digital signature 0x80, key
// encipherment 0x20, ...); false (lastError 0) when the certificate has no such extension.
bool getIntendedKeyUsage(uint32_t encoding, const Certificate* cert, uint8_t* usage, uint32_t size);
// Text of the certificate's subject (issuer with kNameIssuerFlag) name; answers the characters
// written with the NUL, or the size needed when out is null. Always at least 1 (an empty text).
uint32_t getNameString(const Certificate* cert, uint32_t type, uint32_t flags, const void* para,
                       char16_t* out, uint32_t size);
uint32_t nameToString(uint32_t encoding, const Blob& name, uint32_t strType, char16_t* out,
                      uint32_t size);
// The certificate's signature checked with the issuer's public key information.
bool verifyCertificateSignature(uint32_t encoding, const uint8_t* encoded, uint32_t size,
                                const Blob& issuerPublicKeyInfo);
// The certificate's private key: its key context, else the container its key provider
// information names. *callerFree tells whether the caller must release the handle.
// kCacheKey (1) keeps a handle from the container as the key context.
bool acquireCertificatePrivateKey(Certificate* cert, uint32_t flags, crypt::Provider** prov,
                                  uint32_t* keySpec, bool* callerFree);
constexpr uint32_t kAcquireCacheFlag = 1;
constexpr uint32_t kAcquireUseProvInfoFlag = 2;

// ---- stores

Store* openStore(uint32_t provider, uint32_t encoding, uint32_t flags, const void* para);
Store* openSystemStore(const char16_t* name);
Store* duplicateStore(Store* store);
bool closeStore(Store* store, uint32_t flags);
// The store's own copy of cert comes back in *out (when out is not null; the caller frees it).
bool addCertificate(Store* store, Certificate* cert, uint32_t disposition, Certificate** out);
// Frees prev (when given) and answers the certificate after it, null at the end
// (kCryptENotFound).
Certificate* enumCertificates(Store* store, Certificate* prev);
// Removes the certificate from its store and frees the context.
bool deleteCertificate(Certificate* cert);
bool saveStore(Store* store, uint32_t encoding, uint32_t saveAs, uint32_t saveTo, void* para,
               uint32_t flags);

// ---- revocation lists

struct CrlInfo {
  uint32_t version = 0;  // 0 v1, 1 v2
  std::vector<uint8_t> issuer;
  uint64_t thisUpdate = 0;
  uint64_t nextUpdate = 0;
};
struct CrlImpl;
struct Crl {
  std::vector<uint8_t> encoded;
  CrlInfo info;
  Store* store = nullptr;
  CrlImpl* impl = nullptr;
};

Crl* createCrl(uint32_t encoding, const uint8_t* data, uint32_t size);
Crl* duplicateCrl(Crl* crl);
bool freeCrl(Crl* crl);
Crl* enumCrls(Store* store, Crl* prev);
bool addCrl(Store* store, Crl* crl, uint32_t disposition, Crl** out);
// The next CRL after prev (freed) that issuer issued; with kStoreSignatureFlag in *flags the
// signature is checked and the flag cleared when it verifies with the issuer's key.
Crl* getCrlFromStore(Store* store, Certificate* issuer, Crl* prev, uint32_t* flags);
// *entry: whether the certificate is listed in the CRL.
bool findCertificateInCrl(const Certificate* cert, const Crl* crl, bool* entry);

// ---- chains

// The chain of cert, leaf first: each next element is the issuer found (its signature
// verified) in cert's own store, extra, and the system stores "MY", "CA" and "ROOT", until a
// self-signed certificate or no issuer is found. The caller frees every element.
bool getCertificateChain(Certificate* cert, Store* extra, std::vector<Certificate*>* chain);

// ---- PKCS#12

bool isPfxBlob(const Blob& pfx);
// A memory store of the file's certificates; each certificate with a private key gets key
// provider information naming the container that holds the key: one that held it already, or
// a new one (named by a new GUID, and named by kPropMadeKeyContainer too).
// A wrong password fails with kErrorInvalidPassword. Legacy files (RC2, 3DES) are read too.
// A file whose MAC or any of whose key derivations asks for more iterations than
// pfxIterationLimit() is refused with kCryptEAsn1BadTag before any of them is computed.
Store* pfxImport(const Blob& pfx, const char16_t* password, uint32_t flags);
// The largest iteration count a PKCS#12 file may ask for (default kDefaultPfxIterationLimit;
// the common tools write a few thousand up to a few hundred thousand). 0 restores the default.
constexpr uint32_t kDefaultPfxIterationLimit = 1000000;
void setPfxIterationLimit(uint32_t limit);
uint32_t pfxIterationLimit();
// Every certificate of the store and, with kExportPrivateKeys, the private key of each that has
// one, protected with the password: AES-256-CBC under PBKDF2 and a SHA-256 MAC. A key that is
// not exportable fails with kNteBadKeyState when kReportNotAbleToExportPrivateKey is given.
bool pfxExport(Store* store, DataBlob* out, const char16_t* password, uint32_t flags);

}  // namespace ostp::cert
