#pragma once
// Certificates, certificate stores and signature lists: the X.509 certificate object
// (interface id 7), the store that hands certificates out (id 8), the list of signers an
// archive or item is signed with (id 44), the search over stores (id 43) and the LDAP
// directory (id 50).
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxDate.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxObjectIterator.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxString.h"

class MxSession;

// Statuses of the certificate stores.
namespace MxCertStatus {
inline constexpr uint32_t OpenFailed = 1600;  // a memory, file or PKCS#7 store cannot be opened
inline constexpr uint32_t SaveFailed = 1601;  // the store cannot be saved
}  // namespace MxCertStatus

// Property and text ids of MxCertificate (the upper 16 bits; the lower bits are options).
namespace MxCertProp {
inline constexpr uint32_t Subject = 0x10000;
inline constexpr uint32_t Issuer = 0x20000;
inline constexpr uint32_t Serial = 0x30000;
inline constexpr uint32_t NotBefore = 0x40000;
inline constexpr uint32_t NotAfter = 0x50000;
inline constexpr uint32_t Sha1Thumbprint = 0x60000;
inline constexpr uint32_t Md5Thumbprint = 0x70000;
inline constexpr uint32_t PublicKey = 0x80000;
inline constexpr uint32_t Sha1PublicKey = 0x90000;
inline constexpr uint32_t Md5PublicKey = 0xA0000;
inline constexpr uint32_t KeyUsage = 0xB0000;
inline constexpr uint32_t Email = 0xC0000;
// Options.
inline constexpr uint32_t NameText = 0x01;    // names as display names
inline constexpr uint32_t NameHex = 0x02;     // names as hex text of their encoding
inline constexpr uint32_t SpaceEvery1 = 0x04;
inline constexpr uint32_t SpaceEvery2 = 0x08;
inline constexpr uint32_t SimpleName = 0x10;  // the simple display name instead of the friendly one
inline constexpr uint32_t SpaceEvery4 = 0x20;
inline constexpr uint32_t Reverse = 0x40;     // bytes in reverse order
}  // namespace MxCertProp

// Trust status bits (getTrustStatus, MxCertificateStore::findIssuer).
namespace MxCertTrust {
inline constexpr uint32_t NotValidNow = 0x1;
inline constexpr uint32_t ValidityNotNested = 0x2;
inline constexpr uint32_t Revoked = 0x4;
inline constexpr uint32_t SignatureNotVerified = 0x8;
inline constexpr uint32_t UntrustedRoot = 0x20;
inline constexpr uint32_t NoIssuer = 0x10000;
// Info bits.
inline constexpr uint32_t IssuerVerified = 0x1;
inline constexpr uint32_t SignatureVerified = 0x2;
inline constexpr uint32_t IssuerNameMatches = 0x4;
inline constexpr uint32_t SelfIssued = 0x8;
}  // namespace MxCertTrust

class MX_EXPORT MxCertificate : public MxObject {
 public:
  // Null buffer: *size receives the size (true). False for a short buffer, an empty or
  // unknown property.
  virtual bool getProperty(void* out, uint32_t* size, uint32_t id) = 0;
  virtual bool getDate(MxDate& out, uint32_t id) = 0;
  virtual bool getText(MxString& out, uint32_t id) = 0;
  // The error bits of the whole chain; *info: this certificate's own info bits.
  virtual uint32_t getTrustStatus(uint32_t* info) = 0;
  virtual MxPtr<MxCertificate> getIssuer() = 0;
  virtual bool isSameCertificate(MxCertificate* other) = 0;
  virtual bool canEncrypt() = 0;
  virtual bool canSign() = 0;
  virtual bool hasPrivateKey() = 0;
  virtual uint32_t getEncodedLength() = 0;
  virtual uint32_t getEncoded(void* buffer, uint32_t capacity) = 0;
  virtual void* getContext() = 0;
  virtual const char16_t* getDisplayName() = 0;

 protected:
  ~MxCertificate() = default;
};

// Interface id 197.
class MX_EXPORT MxCertificateRb : public MxCertificate {
 protected:
  ~MxCertificateRb() = default;
};

// Store kinds of MxCertificateStore::open.
namespace MxCertStoreKind {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t My = 1;
inline constexpr uint32_t AddressBook = 2;
inline constexpr uint32_t Spc = 3;
inline constexpr uint32_t Ca = 4;
inline constexpr uint32_t Root = 5;
inline constexpr uint32_t Memory = 32;
inline constexpr uint32_t File = 33;
}  // namespace MxCertStoreKind

// Name-search flags of findByName (0 means DisplayName | WantEncipherment).
namespace MxCertFind {
inline constexpr uint32_t DisplayName = 0x10000;
inline constexpr uint32_t Email = 0x20000;
inline constexpr uint32_t WantEncipherment = 0x01000000;
inline constexpr uint32_t WantSignature = 0x02000000;
}  // namespace MxCertFind

class MX_EXPORT MxCertificateStore : public MxObject {
 public:
  // disposition: 1 new, 2 use existing, 3 replace, 4 always, 6 newer.
  virtual void addCertificate(MxCertificate* certificate, uint32_t disposition) = 0;
  virtual void addStore(MxCertificateStore* other) = 0;
  virtual void getCertificates(MxPtr<MxObjectIterator<MxCertificate>>& out) = 0;
  virtual MxPtr<MxCertificate> findByIssuerSerial(const void* issuer, uint32_t issuerLength,
                                                  const void* serial, uint32_t serialLength) = 0;
  virtual MxPtr<MxCertificate> findByName(const char16_t* name, uint32_t flags) = 0;
  // hashAlgorithm: 0x8003 (MD5) or 0x8004 (SHA-1) of the public-key information.
  virtual MxPtr<MxCertificate> findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm) = 0;
  virtual void open(const char16_t* name, uint32_t kind) = 0;
  virtual MxPtr<MxCertificateStore> getNext() = 0;
  virtual MxPtr<MxCertificate> findIssuer(MxCertificate* target, uint32_t* errors, uint32_t* info) = 0;
  virtual uint32_t getKind() = 0;
  virtual void* getHandle() = 0;
  virtual void clearCaches() = 0;
  virtual void checkOpen() = 0;
  virtual void setNext(MxCertificateStore* next) = 0;

 protected:
  ~MxCertificateStore() = default;
};

// Interface id 198.
class MX_EXPORT MxCertificateStoreRb : public MxCertificateStore {
 protected:
  ~MxCertificateStoreRb() = default;
};

// Certificate sources of MxCertificateSearch (bits of the low byte): the session's system stores.
namespace MxCertSource {
inline constexpr uint32_t My = 1;
inline constexpr uint32_t AddressBook = 2;
inline constexpr uint32_t Root = 4;
}  // namespace MxCertSource

// Finds a certificate in the stores the caller added, then in the session's system stores the
// sources name (interface id 43). Every find answers the first certificate found, or empty.
class MX_EXPORT MxCertificateSearch : public MxObject {
 public:
  virtual MxPtr<MxCertificate> findByIssuerSerial(const void* issuer, uint32_t issuerLength, const void* serial,
                                                  uint32_t serialLength, uint32_t sources) = 0;
  // flags: the sources in the low byte, the name flags of MxCertificateStore::findByName above.
  virtual MxPtr<MxCertificate> findByName(const char16_t* name, uint32_t flags) = 0;
  virtual MxPtr<MxCertificate> findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm,
                                             uint32_t sources) = 0;
  virtual void addStore(MxCertificateStore* store) = 0;
  virtual void clearStores() = 0;

 protected:
  ~MxCertificateSearch() = default;
};

// connect flags of MxCertificateLdap.
namespace MxLdapFlag {
inline constexpr uint32_t Version3 = 1;
inline constexpr uint32_t Negotiate = 2;  // implies Version3
}  // namespace MxLdapFlag

// Filter kinds of MxCertificateLdap::search.
namespace MxLdapFilter {
inline constexpr uint32_t Any = 0;     // every entry with a certificate
inline constexpr uint32_t Custom = 1;  // the value is the whole filter
inline constexpr uint32_t Name = 2;    // cn equals the value
inline constexpr uint32_t Email = 3;   // mail equals the value
}  // namespace MxLdapFilter

// An LDAP directory searched for the certificates of its entries (interface id 50; the
// session's createObject(50) makes one).
class MX_EXPORT MxCertificateLdap : public MxObject {
 public:
  // port 0: 389. flags: MxLdapFlag. False when the connection or the bind failed (see
  // getLastResult and the certificate library's status).
  virtual bool connect(const char16_t* host, uint32_t port, const char16_t* user, const char16_t* password,
                       uint32_t reserved, uint32_t flags) = 0;
  virtual void disconnect() = 0;
  virtual const char16_t* getBaseDn() = 0;
  virtual void setBaseDn(const char16_t* baseDn) = 0;
  // baseDn null: the stored one. scope: 0 base, 1 one level, 2 subtree. selection 0: every
  // certificate of every entry; otherwise one per entry by the certificate library's rule.
  // out stays empty when nothing was found or the search failed.
  virtual void search(MxPtr<MxObjectIterator<MxCertificate>>& out, const char16_t* baseDn, uint32_t scope,
                      uint32_t filterKind, const char16_t* filterValue, uint32_t selection) = 0;
  // The LDAP result of the last call, 0 when not connected.
  virtual uint32_t getLastResult() = 0;
  // Limits the next connect applies: the longest wait for the connection or for any answer
  // (default 30 s; a call that waits longer fails with the client's time-out, 0x55) and the
  // largest message taken from the server (default 16 MiB). 0 keeps a limit at its default.
  virtual void setLimits(uint32_t timeoutMilliseconds, uint32_t maxMessageBytes) = 0;

 protected:
  ~MxCertificateLdap() = default;
};

// The signers an archive or item is signed with (interface id 44).
class MX_EXPORT MxSignatureList {
 public:
  // hashAlgorithm: 0x8003, 0x8004, 0x800C, 0x800D or 0x800E; flags must be 0. Answers the count.
  virtual uint32_t add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved, uint32_t flags) = 0;
  virtual uint32_t count() = 0;
  virtual MxCertificate* get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm,
                             uint32_t* kind) = 0;
  virtual void remove(uint32_t index) = 0;
  virtual void clear() = 0;

 protected:
  MxSignatureList() = default;
  MxSignatureList(const MxSignatureList&) = default;
  MxSignatureList& operator=(const MxSignatureList&) = default;
  ~MxSignatureList() = default;
};

// A certificate from its encoding (X.509 or PKCS#7), with an optional PKCS#1 or PKCS#8 RSA
// private key (DER), in the session's own memory store.
MX_EXPORT void mxCreateCertificate(MxPtr<MxCertificate>& out, MxObject* session, const void* encoded,
                                   uint32_t length, const void* privateKey, uint32_t privateKeyLength);
// The first certificate of a PKCS#12, PKCS#7, PEM or DER file (keyFile null: the same file
// holds the key); out stays empty when the file cannot be loaded.
MX_EXPORT void mxCreateCertificateFromFile(MxPtr<MxCertificate>& out, MxObject* session,
                                           const char16_t* certificateFile, const char16_t* keyFile);
// 0, or 104 bad argument, 3 cancelled, 505 no private key, 6 no password, 5 other failure, 87
// not a session or certificate.
MX_EXPORT int mxExportCertificatePKCS12(MxObject* session, MxObject* certificate, const char16_t* fileName,
                                        const char16_t* password);
// A store of the session: kinds 1 to 5 are the system stores (one object per session), 32 a
// new memory store, 33 the store file named by name, 0 an unopened store.
MX_EXPORT void mxCreateCertificateStore(MxPtr<MxCertificateStore>& out, MxObject* session, uint32_t kind,
                                        const char16_t* name);
// The certificate of the store with the same issuer and serial number, or empty.
MX_EXPORT MxPtr<MxCertificate> mxFindCertificate(MxCertificateStore* store, MxCertificate* certificate,
                                                 uint32_t flags);
// A certificate search over the session's stores; reserved must be 0.
MX_EXPORT void mxCreateCertificateSearch(MxPtr<MxCertificateSearch>& out, MxObject* session, uint32_t reserved);
