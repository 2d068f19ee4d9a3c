/*
 * Puts a context in front of the platform's cryptographic provider and certificate store calls,
 * and builds certificate lists, certificate choice, revocation lookup, issuer checks and private
 * key access on top of them. The context carries a reference count, the last status and the flags
 * that certlibCheckCertificate consults. Without a context the calls do nothing and answer 0 or
 * null, except certlibGetStatus, which answers kCertlibNoContext. Lists hold their own certificate
 * references, and revocation lists travel in counted holders that certlibReleaseCrl gives back.
 */
#include "crypto/CertLibrary.h"

#include <clocale>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "core/CertlibText.h"
#include "ostplatform/com.h"
#include "ostplatform/winfile.h"
#include "ostplatform/wintime.h"

namespace cp = ostp::crypt;
namespace oc = ostp::cert;

// The new context starts with one reference, which the caller gives back through
// certlibReleaseContext. Answers null when memory runs out.
CertlibContext* certlibCreateContext(CertlibPasswordCallback callback, uint32_t flags, void* data) {
  // The library reads text in the user's locale. setlocale is not safe to call while other
  // threads use the C library, and a toolkit made on every container call would call it
  // over and over: it is set once, with the first context.
  static std::once_flag localeOnce;
  std::call_once(localeOnce, [] { std::setlocale(LC_ALL, ""); });
  auto* ctx = new (std::nothrow) CertlibContext{1, 0, flags, callback, data};
  return ctx;
}

void certlibSetPasswordCallback(CertlibContext* ctx, CertlibPasswordCallback callback, void* data) {
  if (!ctx) return;
  ctx->callback = callback;
  ctx->callbackData = data;
}

uint32_t certlibGetFlags(CertlibContext* ctx) { return ctx ? ctx->flags : 0; }

void certlibSetFlags(CertlibContext* ctx, uint32_t flags) {
  if (ctx) ctx->flags = flags;
}

int32_t certlibAddRefContext(CertlibContext* ctx) { return ctx ? ++ctx->refs : 0; }

// Answers the references left. At 0 the context is gone and the pointer must not be used again; a
// null context also answers 0.
int32_t certlibReleaseContext(CertlibContext* ctx) {
  if (!ctx) return 0;
  const int32_t left = --ctx->refs;
  if (left == 0) delete ctx;
  return left;
}

// Every code is kept in the context. One with the kCertlibOwnStatus bit stays there and the bit is
// returned; another code is also made the platform's last error, and the answer is 0.
uint32_t certlibSetStatus(CertlibContext* ctx, uint32_t code) {
  if (!ctx) return 0;
  ctx->status = code;
  if (code & kCertlibOwnStatus) return kCertlibOwnStatus;
  ostp::setLastError(code);
  return 0;
}

uint32_t certlibGetStatus(CertlibContext* ctx) { return ctx ? ctx->status : kCertlibNoContext; }

// As in the plain wrappers that follow, a null context gives 0 before the provider layer is
// called. A failure of that layer is not copied into the context's status, so certlibGetStatus
// does not report it.
int certlibAcquireProvider(CertlibContext* ctx, cp::Provider** out, const char16_t* container,
                           const char16_t* providerName, uint32_t type, uint32_t flags) {
  return ctx && cp::acquireContext(out, container, providerName, type, flags);
}

int certlibReleaseProvider(CertlibContext* ctx, cp::Provider* prov, uint32_t flags) {
  return ctx && cp::releaseContext(prov, flags);
}

int certlibGenRandom(CertlibContext* ctx, cp::Provider* prov, uint32_t length, uint8_t* buffer) {
  return ctx && cp::genRandom(prov, length, buffer);
}

int certlibCreateHash(CertlibContext* ctx, cp::Provider* prov, uint32_t algId, cp::Key* key,
                      uint32_t flags, cp::Hash** out) {
  return ctx && cp::createHash(prov, algId, key, flags, out);
}

int certlibHashData(CertlibContext* ctx, cp::Hash* hash, const uint8_t* data, uint32_t length,
                    uint32_t flags) {
  return ctx && cp::hashData(hash, data, length, flags);
}

int certlibGetHashParam(CertlibContext* ctx, cp::Hash* hash, uint32_t param, uint8_t* data,
                        uint32_t* length, uint32_t flags) {
  return ctx && cp::getHashParam(hash, param, data, length, flags);
}

int certlibSetHashParam(CertlibContext* ctx, cp::Hash* hash, uint32_t param, const uint8_t* data,
                        uint32_t flags) {
  return ctx && cp::setHashParam(hash, param, data, flags);
}

int certlibDestroyHash(CertlibContext* ctx, cp::Hash* hash) { return ctx && cp::destroyHash(hash); }

int certlibDestroyKey(CertlibContext* ctx, cp::Key* key) { return ctx && cp::destroyKey(key); }

int certlibSignHash(CertlibContext* ctx, cp::Hash* hash, uint32_t keySpec, uint32_t flags, uint8_t* signature,
                    uint32_t* length) {
  return ctx && cp::signHash(hash, keySpec, flags, signature, length);
}

int certlibVerifySignature(CertlibContext* ctx, cp::Hash* hash, const uint8_t* signature, uint32_t length,
                           cp::Key* publicKey, uint32_t flags) {
  return ctx && cp::verifySignature(hash, signature, length, publicKey, flags);
}

int certlibImportPublicKeyInfo(CertlibContext* ctx, cp::Provider* prov, uint32_t encoding,
                               const oc::Blob& publicKeyInfo, cp::Key** out) {
  (void)encoding;
  return ctx && cp::importPublicKeyInfo(prov, publicKeyInfo.data, publicKeyInfo.size, out);
}

int certlibHashPublicKeyInfo(CertlibContext* ctx, cp::Provider* prov, uint32_t algId, uint32_t encoding,
                             const oc::Blob& publicKeyInfo, uint8_t* out, uint32_t* length) {
  (void)encoding;
  return ctx && cp::hashPublicKeyInfo(prov, algId, publicKeyInfo.data, publicKeyInfo.size, out, length);
}

int certlibGetUserKey(CertlibContext* ctx, cp::Provider* prov, uint32_t keySpec, cp::Key** out) {
  return ctx && cp::getUserKey(prov, keySpec, out);
}

// ---- store and certificate wrappers

CertlibStore* certlibOpenStore(CertlibContext* ctx, uint32_t provider, uint32_t encoding, uint32_t flags,
                               const void* para) {
  return ctx ? oc::openStore(provider, encoding, flags, para) : nullptr;
}

CertlibStore* certlibOpenSystemStore(CertlibContext* ctx, const char16_t* name) {
  return ctx ? oc::openSystemStore(name) : nullptr;
}

int certlibCloseStore(CertlibContext* ctx, CertlibStore* store, uint32_t flags) {
  return ctx && oc::closeStore(store, flags);
}

int certlibSaveStore(CertlibContext* ctx, CertlibStore* store, uint32_t encoding, uint32_t saveAs,
                     uint32_t saveTo, void* para, uint32_t flags) {
  return ctx && oc::saveStore(store, encoding, saveAs, saveTo, para, flags);
}

int certlibAddCertificate(CertlibContext* ctx, CertlibStore* store, CertlibCert* cert, uint32_t disposition,
                          CertlibCert** out) {
  if (!ctx) return 0;
  // Both places are cleared first, so that an error found after the call is not left over from an
  // earlier one.
  ctx->status = 0;
  ostp::setLastError(0);
  return oc::addCertificate(store, cert, disposition, out);
}

CertlibCert* certlibEnumCertificates(CertlibContext* ctx, CertlibStore* store, CertlibCert* prev) {
  return ctx ? oc::enumCertificates(store, prev) : nullptr;
}

int certlibDeleteCertificate(CertlibContext* ctx, CertlibCert* cert) {
  return ctx && oc::deleteCertificate(cert);
}

CertlibCert* certlibDuplicateCertificate(CertlibContext* ctx, CertlibCert* cert) {
  return ctx ? oc::duplicateCertificate(cert) : nullptr;
}

int certlibFreeCertificate(CertlibContext* ctx, CertlibCert* cert) { return ctx && oc::freeCertificate(cert); }

CertlibCert* certlibCreateCertificate(CertlibContext* ctx, uint32_t encoding, const uint8_t* data,
                                      uint32_t size) {
  return ctx ? oc::createCertificate(encoding, data, size) : nullptr;
}

int certlibGetProperty(CertlibContext* ctx, CertlibCert* cert, uint32_t id, uint8_t* data, uint32_t* size) {
  return ctx && oc::getProperty(cert, id, data, size);
}

int certlibGetIntendedKeyUsage(CertlibContext* ctx, uint32_t encoding, CertlibCert* cert, uint8_t* usage,
                               uint32_t size) {
  return ctx && oc::getIntendedKeyUsage(encoding, cert, usage, size);
}

uint32_t certlibGetNameString(CertlibContext* ctx, CertlibCert* cert, uint32_t type, uint32_t flags,
                              const void* para, char16_t* out, uint32_t size) {
  if (!ctx) return 0;
  // A friendly name is a property attached to the certificate itself, so a request for the
  // issuer's name uses the simple display form instead.
  if ((flags & oc::kNameIssuerFlag) && type == oc::kNameFriendlyDisplay) type = oc::kNameSimpleDisplay;
  return oc::getNameString(cert, type, flags, para, out, size);
}

uint32_t certlibNameToString(CertlibContext* ctx, uint32_t encoding, const oc::Blob& name, uint32_t strType,
                             char16_t* out, uint32_t size) {
  return ctx ? oc::nameToString(encoding, name, strType, out, size) : 0;
}

// ---- certificate lists

CertlibList* certlibListCreate(CertlibContext* ctx) {
  if (!ctx) return nullptr;
  auto* list = new (std::nothrow) CertlibList{0, nullptr, nullptr};
  if (!list) certlibSetStatus(ctx, kCertlibNoMemory);
  return list;
}

// Appends at the tail, so the list keeps the order of adding. The list takes a reference of its
// own, and the caller still has to free the one passed in.
int certlibListAdd(CertlibContext* ctx, CertlibList* list, CertlibCert* cert) {
  if (!ctx) return 0;
  if (!list || !cert) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  // The node is allocated before the certificate is duplicated, so running out of memory leaves no
  // reference to give back.
  auto* node = new (std::nothrow) CertlibListNode{nullptr, nullptr};
  if (!node) {
    certlibSetStatus(ctx, kCertlibNoMemory);
    return 0;
  }
  node->cert = oc::duplicateCertificate(cert);
  if (!list->first) {
    list->first = node;
  } else {
    CertlibListNode* last = list->first;
    while (last->next) last = last->next;
    last->next = node;
  }
  // Adding moves the walk to the new entry: certlibListNext with continueWalk set then answers the
  // certificate just added, not the first one.
  list->cursor = node;
  ++list->count;
  return 1;
}

uint32_t certlibListCount(CertlibContext* ctx, CertlibList* list) {
  if (!ctx) return 0;
  if (!list) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  return list->count;
}

// Pass 0 to start at the first entry and non-zero to go on. For a list of A and B, the calls 0, 1,
// 1 answer A, B and null. The certificate still belongs to the list, so a caller who needs it
// beyond certlibListFree must duplicate it.
CertlibCert* certlibListNext(CertlibContext* ctx, CertlibList* list, int continueWalk) {
  if (!ctx) return nullptr;
  if (!list) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return nullptr;
  }
  if (!continueWalk) list->cursor = list->first;
  if (!list->cursor) return nullptr;
  CertlibCert* cert = list->cursor->cert;
  list->cursor = list->cursor->next;
  return cert;
}

void certlibListFree(CertlibContext* ctx, CertlibList* list) {
  if (!ctx) return;
  if (!list) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return;
  }
  for (CertlibListNode* n = list->first; n;) {
    // Read before the node is deleted.
    CertlibListNode* next = n->next;
    oc::freeCertificate(n->cert);
    delete n;
    n = next;
  }
  delete list;
}

namespace {

// Both ends of a validity period belong to it.
bool validAt(const CertlibCert* c, uint64_t now) { return now >= c->info.notBefore && now <= c->info.notAfter; }

// How well a certificate's key usage fits the wanted bits: allowed means it does not rule them
// out, exact means its first usage byte equals them.
struct UsageJudgement {
  bool allowed;
  bool exact;
};

// A certificate without usage information, or a mask of 0, counts as allowed. One shared bit is
// enough: with mask 0xA0, usage 0x80 is allowed but not exact, 0xA0 is both, and 0x40 is neither.
UsageJudgement judgeUsage(CertlibCert* c, uint8_t mask) {
  uint8_t usage[2] = {};
  const bool has = oc::getIntendedKeyUsage(oc::kEncoding, c, usage, sizeof usage);
  UsageJudgement j{true, has && usage[0] == mask};
  if (mask != 0 && has && (usage[0] & mask) == 0) j.allowed = false;
  return j;
}

}  // namespace

// Picks one certificate by the mode in the low byte of selection; higher bits name the wanted key
// usage, which matters in modes 5 and 6. The answer belongs to the list and carries no new
// reference. An empty list answers null without setting a status.
CertlibCert* certlibSelectCertificate(CertlibContext* ctx, CertlibList* list, uint32_t selection) {
  if (!ctx) return nullptr;
  if (!list) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return nullptr;
  }
  if (!list->first) return nullptr;
  // A single entry is answered whatever the mode, even when it is expired or its usage does not
  // fit.
  if (list->count == 1) return list->first->cert;
  uint32_t mode = selection & 0xFF;
  // Mode 0 is the default and means 6, the fullest comparison.
  if (mode == 0) mode = 6;
  uint8_t mask = 0;
  if (selection & kSelectKeyEncipherment) mask |= 0x20;
  if (selection & kSelectDigitalSignature) mask |= 0x80;
  const uint64_t now = ostp::currentFileTime();
  CertlibCert* first = list->first->cert;
  switch (mode) {
    case 1: return first;
    // The first certificate valid now, or simply the first when none is.
    case 2:
      for (CertlibListNode* n = list->first; n; n = n->next)
        if (validAt(n->cert, now)) return n->cert;
      return first;
    case 3: {
      CertlibListNode* n = list->first;
      while (n->next) n = n->next;
      return n->cert;
    }
    // The walk runs to the end and overwrites found, so the last certificate valid now wins; when
    // none is valid, the first is answered.
    case 4: {
      CertlibCert* found = nullptr;
      for (CertlibListNode* n = list->first; n; n = n->next)
        if (validAt(n->cert, now)) found = n->cert;
      return found ? found : first;
    }
    // Both modes keep the best certificate so far and compare each later one with it: exact usage
    // first, then allowed usage, then the later expiry. Mode 6 puts validity now before all of
    // these.
    case 5:
    case 6: {
      CertlibCert* taken = first;
      UsageJudgement takenUsage = judgeUsage(taken, mask);
      for (CertlibListNode* n = list->first->next; n; n = n->next) {
        CertlibCert* c = n->cert;
        const UsageJudgement u = judgeUsage(c, mask);
        bool replace;
        const bool takenValid = validAt(taken, now), candValid = validAt(c, now);
        // Usage is compared only when both are valid or both are not. With mask 0x80, a valid
        // candidate of usage 0x80 replaces a valid one of usage 0xA0 even if it expires sooner; an
        // expired candidate would do so in mode 5 but not in mode 6. Equal usage and expiry keep
        // the earlier entry.
        if (mode == 6 && takenValid != candValid) replace = candValid;
        else if (takenUsage.exact && !u.exact) replace = false;
        else if (takenUsage.allowed && !u.allowed) replace = false;
        else if (u.exact && !takenUsage.exact) replace = true;
        else if (u.allowed && !takenUsage.allowed) replace = true;
        else replace = c->info.notAfter > taken->info.notAfter;
        if (replace) {
          taken = c;
          takenUsage = u;
        }
      }
      return taken;
    }
    default: return nullptr;
  }
}

// ---- revocation lists

CertlibCrl* certlibNextCrl(CertlibContext* ctx, CertlibStore* store, CertlibCrl* prev) {
  // Each call uses up prev: its holder is released even when no list follows, so a loop must not
  // touch or release prev afterwards. Pass null to start. The new holder has one reference, which
  // the caller either releases or hands to the next call.
  if (!ctx) return nullptr;
  oc::Crl* from = nullptr;
  if (prev) {
    from = oc::duplicateCrl(prev->crl);  // the walk goes on from it after its holder is gone
    certlibReleaseCrl(ctx, prev);
  }
  oc::Crl* next = oc::enumCrls(store, from);
  if (!next) return nullptr;
  auto* holder = new (std::nothrow) CertlibCrl{1, next};
  if (!holder) {
    oc::freeCrl(next);
    // This status tells a failed allocation from the end of the store, which also answers null but
    // sets none.
    certlibSetStatus(ctx, kCertlibNoMemory);
  }
  return holder;
}

// Answers 1 whether or not this was the last reference.
int certlibReleaseCrl(CertlibContext* ctx, CertlibCrl* holder) {
  if (!ctx) return 0;
  if (!holder) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  if (--holder->refs == 0) {
    oc::freeCrl(holder->crl);
    delete holder;
  }
  return 1;
}

// The list is added under kAddAlways whatever mode says.
int certlibAddCrl(CertlibContext* ctx, CertlibStore* store, CertlibCrl* holder, uint32_t mode, void* reserved) {
  (void)mode;
  (void)reserved;
  if (!ctx) return 0;
  ctx->status = 0;
  if (!store || !holder) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  return oc::addCrl(store, holder->crl, oc::kAddAlways, nullptr);
}

// Walks the store for the first revocation list whose signature checks out against issuer. On 1
// the caller owns the holder in out and must release it with certlibReleaseCrl; on 0, once the
// arguments have been accepted, out is null. Rejected holders are released by the certlibNextCrl
// call that moves past them.
int certlibFindIssuerCrl(CertlibContext* ctx, CertlibCrl** out, CertlibStore* store, CertlibCert* issuer) {
  if (!ctx) return 0;
  if (!out || !store || !issuer) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  *out = nullptr;
  for (CertlibCrl* holder = certlibNextCrl(ctx, store, nullptr); holder;
       holder = certlibNextCrl(ctx, store, holder)) {
    // The encoded version 1 stands for X.509 v2, so anything above it is skipped. The walk goes on
    // but the status stays, so it can be set even when a later list is found.
    if (holder->crl->info.version > 1) {
      certlibSetStatus(ctx, kCertlibBadCrlVersion);
      continue;
    }
    // The signature is checked by the store lookup. A temporary store with just this list and the
    // issuer makes sure that the lookup can find no other list.
    oc::Store* temp = oc::openStore(oc::kStoreProvMemory, oc::kEncoding, 0, nullptr);
    if (!temp) continue;
    oc::Certificate* tempIssuer = nullptr;
    bool signedByIssuer = false;
    if (oc::addCrl(temp, holder->crl, oc::kAddAlways, nullptr) &&
        oc::addCertificate(temp, issuer, oc::kAddAlways, &tempIssuer)) {
      uint32_t flags = oc::kStoreSignatureFlag;
      if (oc::Crl* found = oc::getCrlFromStore(temp, tempIssuer, nullptr, &flags)) {
        // The flag goes in as a request to check the signature and comes back cleared when the
        // check passed.
        signedByIssuer = (flags & oc::kStoreSignatureFlag) == 0;
        oc::freeCrl(found);
      }
    }
    oc::freeCertificate(tempIssuer);
    oc::closeStore(temp, 0);
    if (signedByIssuer) {
      *out = holder;
      return 1;
    }
  }
  return 0;
}

// Collects findings about cert and its supposed issuer in info and errors. An answer of 1 means
// the checks ran through, not that errors is 0: expiry, validity outside the issuer's and
// revocation are reported there alongside a 1. An answer of 0 means bad arguments or that issuer
// does not fit.
int certlibCheckCertificate(CertlibContext* ctx, CertlibCert* cert, CertlibCert* issuer, uint32_t mode,
                            uint32_t* info, uint32_t* errors, CertlibStore* const* stores, uint32_t storeCount) {
  (void)mode;
  if (!ctx) return 0;
  if (!cert || !info || !errors) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  ctx->status = 0;
  *info = 0;
  *errors = 0;
  // Compares names only; the signature is judged separately below. kCheckIssuerVerified needs both
  // to hold.
  if (issuer && cert->info.issuer == issuer->info.subject) *info |= kCheckIssuerNameMatches;
  if (!issuer || !oc::verifyCertificateSignature(oc::kEncoding, cert->encoded.data(),
                                                 static_cast<uint32_t>(cert->encoded.size()),
                                                 {issuer->info.publicKeyInfo.data(),
                                                  static_cast<uint32_t>(issuer->info.publicKeyInfo.size())}))
    *errors |= kCheckSignatureNotVerified;
  else
    *info |= kCheckSignatureVerified;
  if (cert->info.issuer == cert->info.subject) *info |= kCheckSelfIssued;
  if ((*info & kCheckSignatureVerified) && (*info & kCheckIssuerNameMatches)) *info |= kCheckIssuerVerified;
  // The same clock as the store's lookups: whole seconds made a certificate issued in this
  // second count as not yet valid.
  if (!validAt(cert, ostp::currentFileTime())) *errors |= kCheckNotValidNow;
  // One of the two is enough to go on. With a matching name and a failed signature the checks
  // continue, with kCheckSignatureNotVerified already in errors.
  if (!issuer || !(*info & (kCheckSignatureVerified | kCheckIssuerNameMatches))) return 0;
  // The certificate's period must lie within the issuer's; equal ends are accepted.
  if (cert->info.notBefore < issuer->info.notBefore || cert->info.notAfter > issuer->info.notAfter)
    *errors |= kCheckValidityNotNested;
  // A certificate that names itself as issuer must be checked against itself, so a different
  // serial number means that the wrong issuer was passed.
  if ((*info & kCheckSelfIssued) && cert->info.serial != issuer->info.serial) return 0;
  // Revocation is looked up only when the context asks for it through certlibSetFlags or its
  // creation flags.
  if (!(ctx->flags & kCertlibRevocationFlag)) return 1;
  // Index 0 is the issuer's own store and the caller's stores follow, shifted by one: with
  // storeCount 2 the loop visits issuer->store, stores[0] and stores[1]. Null stores are passed
  // over, and a store without a list signed by the issuer adds nothing to errors.
  for (uint32_t i = 0; i <= storeCount; ++i) {
    CertlibStore* store = i == 0 ? issuer->store : (stores ? stores[i - 1] : nullptr);
    if (!store) continue;
    CertlibCrl* crl = nullptr;
    if (!certlibFindIssuerCrl(ctx, &crl, store, issuer)) continue;
    bool listed = false;
    if (oc::findCertificateInCrl(cert, crl->crl, &listed) && listed) *errors |= kCheckRevoked;
    certlibReleaseCrl(ctx, crl);
  }
  return 1;
}

// ---- private keys

namespace {

// Stores prov as the certificate's key context (the certificate owns it from then on).
void bindKeyContext(CertlibCert* cert, cp::Provider* prov, uint32_t keySpec) {
  oc::KeyContext kc{prov, keySpec};
  oc::setKeyContext(cert, &kc);
}

}  // namespace

// Looks for the key's provider in stages: the context already bound to the certificate, the
// container its provider information names, the platform's own lookup and, if create is set, a new
// container. When callerRelease comes back 1 the caller must release the provider with
// certlibReleaseProvider; when it is 0 the caller must not.
int certlibAcquirePrivateKey(CertlibContext* ctx, cp::Provider** out, int* callerRelease, CertlibCert* cert,
                             int create) {
  if (!ctx) return 0;
  if (!cert || !out || !callerRelease) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  *out = nullptr;
  *callerRelease = 0;
  oc::KeyContext kc;
  // A bound context settles the matter, even with a null provider, which answers 0 without trying
  // the later stages.
  if (oc::getKeyContext(cert, &kc)) {
    *out = kc.prov;
    return kc.prov != nullptr;
  }
  oc::KeyProvInfo info;
  if (oc::getKeyProvInfo(cert, &info)) {
    const char16_t* container = info.container.c_str();
    cp::Provider* prov = nullptr;
    // The same container is tried under two fixed RSA and AES providers before the recorded one;
    // the first that opens it wins. An empty recorded name is passed as null, which leaves the
    // choice to the provider type.
    bool ok = cp::acquireContext(&prov, container, u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                 cp::kProvRsaAes, 0) ||
              cp::acquireContext(&prov, container,
                                 u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
                                 cp::kProvRsaAes, 0) ||
              cp::acquireContext(&prov, container, info.provider.empty() ? nullptr : info.provider.c_str(),
                                 info.provType, 0);
    if (!ok) {
      // The 8-bit form of the names, as the narrow provider call takes them.
      uint32_t status = 0, n = 0;
      // The converted text is not passed on. The conversion only decides whether the last attempt
      // below is made: a name that cannot be converted ends the call with a status.
      char* narrowContainer = certlibWideToMultiByte(container, -1, &n, 65001, &status);
      if (!narrowContainer) {
        certlibSetStatus(ctx, status ? status : kCertlibInvalidParameter);
        return 0;
      }
      certlibFreeText(narrowContainer);
      ok = cp::acquireContext(&prov, container, nullptr, info.provType, 0);
    }
    if (ok) {
      *out = prov;
      *callerRelease = 1;
      // Once bound, the provider belongs to the certificate, so callerRelease goes back to 0; a
      // release by the caller as well would be one too many.
      if (info.flags & oc::kSetKeyContextProp) {
        bindKeyContext(cert, prov, info.keySpec);
        *callerRelease = 0;
      }
      return 1;
    }
  }
  // Reached when the certificate has no provider information or its container did not open.
  uint32_t keySpec = 0;
  bool callerFree = false;
  // With create set, the lookup is also asked to cache the provider it finds.
  const uint32_t flags = oc::kAcquireUseProvInfoFlag | (create ? oc::kAcquireCacheFlag : 0);
  if (oc::acquireCertificatePrivateKey(cert, flags, out, &keySpec, &callerFree)) {
    *callerRelease = callerFree ? 1 : 0;
    return 1;
  }
  if (!create) return 0;
  // A fresh GUID as the name keeps the new container from clashing with an existing one.
  const std::u16string name = ostp::guidToString(ostp::newGuid());
  // Tried in order until one creates the container; the closing null entry accepts the default
  // provider of its type.
  static const struct {
    const char16_t* provider;
    uint32_t type;
  } kTries[] = {
      {u"Microsoft Enhanced RSA and AES Cryptographic Provider", cp::kProvRsaAes},
      {u"Microsoft Enhanced Cryptographic Provider v1.0", cp::kProvRsaFull},
      {u"Microsoft Strong Cryptographic Provider", cp::kProvRsaFull},
      {u"Microsoft Base Cryptographic Provider v1.0", cp::kProvRsaFull},
      {nullptr, cp::kProvRsaFull},
  };
  for (const auto& t : kTries) {
    cp::Provider* prov = nullptr;
    if (!cp::acquireContext(&prov, name.c_str(), t.provider, t.type, cp::kNewKeyset)) continue;
    // Binding lets the next call find this provider in the first stage and makes the certificate
    // its owner, hence the 0 in callerRelease.
    bindKeyContext(cert, prov, cp::kAtKeyExchange);
    *out = prov;
    *callerRelease = 0;
    return 1;
  }
  return 0;
}

// Checks only that a key property is present, by asking for its size without a buffer. No
// container is opened, so 1 does not promise that certlibAcquirePrivateKey will succeed.
int certlibHasPrivateKey(CertlibContext* ctx, CertlibCert* cert) {
  if (!ctx || !cert) return 0;
  for (uint32_t id : {oc::kPropKeyContext, oc::kPropKeyProvInfo}) {
    uint32_t size = 0;
    if (oc::getProperty(cert, id, nullptr, &size) && size != 0) return 1;
  }
  return 0;
}
