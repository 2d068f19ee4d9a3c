/*
 * Keeps certificate objects in step with an open library store and works out who issued a
 * certificate. open or load puts a handle into holder_, and loadCache then turns its contents into
 * sorted objects whenever dirty_ is set. The name, serial and key hash searches scan that cache,
 * while findIssuer uses a second index sorted by subject. Stores are linked through next_, and
 * findIssuer needs the last one to be a root store, which settles whether a self-signed
 * certificate is trusted.
 */
#include "crypto/CertStore.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "core/MxThrow.h"
#include "core/ObjectIterator.h"
#include "crypto/CertificateID.h"
#include "ostplatform/utf.h"

namespace oc = ostp::cert;

namespace {

// Indexed by kind - 1, so kind 1 opens "MY"; the order must match the kind values.
constexpr const char16_t* kSystemNames[] = {u"MY", u"AddressBook", u"SPC", u"CA", u"ROOT"};

// Needs a certificate with a context; the reference points into that context and lasts no longer
// than it.
const std::vector<uint8_t>& subjectOf(CryptoCert* c) { return c->context()->info.subject; }

// Shorter blobs first; equal lengths byte by byte.
bool blobLess(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // This is not alphabetical order: {0xFF} sorts before {0x00, 0x00}. The index sort and the
  // binary search in findIssuer must both use it.
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

MxDate notAfter(MxCertificate* c) {
  MxDate d;
  c->getDate(d, MxCertProp::NotAfter);
  return d;
}

// Compares two candidates test by test, and the first test on which they differ decides. A full
// tie answers false, so the earlier candidate stays. Mind the argument order: info comes before
// the certificate for best but after it for cand.
bool isBetterIssuer(uint32_t bestErrors, uint32_t bestInfo, MxCertificate* best, uint32_t candErrors,
                    MxCertificate* cand, uint32_t candInfo) {
  if (!best) return true;
  if (!cand) return false;
  // Answers whether the two sides disagree and, if so, lets the side holding true win. Bits whose
  // absence is better are therefore passed negated.
  auto differ = [](bool b, bool c, bool* wins) {
    if (b == c) return false;
    *wins = c;
    return true;
  };
  bool wins = false;
  if (differ(bestInfo & 1, candInfo & 1, &wins)) return wins;
  if (differ(!(bestErrors & 8), !(candErrors & 8), &wins)) return wins;
  if (differ(!(bestErrors & 2), !(candErrors & 2), &wins)) return wins;
  if (differ(bestErrors & 4, candErrors & 4, &wins)) return wins;
  const MxDate b = notAfter(best), c = notAfter(cand);
  // With the flags level, the certificate that expires later wins; only equal dates fall through
  // to the count of error bits.
  if (b != c) return c > b;
  return std::popcount(candErrors) < std::popcount(bestErrors);
}

}  // namespace

// Either way the store ends up owning one context reference, which the destructor releases. Only a
// context made here has its revocation flag cleared; a shared one keeps the flags its owner set.
CertStore::CertStore(CertlibContext* context, MxCertificateStore* next) : next_(next) {
  if (context) {
    certlibAddRefContext(context);
    context_ = context;
  } else {
    context_ = certlibCreateContext(nullptr, 5, nullptr);
    if (!context_) MX_THROW(MxStatus::NoMemory);
    certlibSetFlags(context_, certlibGetFlags(context_) & ~kCertlibRevocationFlag);
  }
}

// Certificates still in use elsewhere can outlive this store, because the handle holder they share
// has a context reference of its own.
CertStore::~CertStore() {
  close();
  next_.reset();
  certlibReleaseContext(context_);
}

MxPtr<CertStore> createCertStore(CertlibContext* context, MxCertificateStore* next) {
  auto* made = new (std::nothrow) CertStore(context, next);
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CertStore>(made);
}

// getInterface returns a void pointer made from MxCertificateStoreRb, so it must be cast back to
// that type before the downcast. With two base classes, a direct cast from void could give a wrong
// address.
CertStore* CertStore::from(MxObject* object) {
  if (!object) return nullptr;
  void* p = object->getInterface(MxClsid::CertStore);
  return p ? static_cast<CertStore*>(static_cast<MxCertificateStoreRb*>(p)) : nullptr;
}

void* CertStore::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::CertificateStore:
    case MxClsid::CertStore:
    case MxIid::CertificateStoreRb: return static_cast<MxCertificateStoreRb*>(this);
    case MxIid::PersistMemory: return static_cast<MxPersistMemory*>(this);
    default: return nullptr;
  }
}

// The context and next_ survive, so the object can be opened or loaded again in the same chain.
void CertStore::close() {
  clearCaches();
  kind_ = 0;
  holder_.reset();
}

// An open store is closed first, so a failed open leaves it closed rather than on its old
// contents. Only the low 16 bits of kind count.
void CertStore::open(const char16_t* name, uint32_t kind) {
  if (holder_) close();
  kind &= 0xFFFF;
  CertlibStore* handle = nullptr;
  if (kind == MxCertStoreKind::Memory || kind == MxCertStoreKind::File) {
    if (kind == MxCertStoreKind::Memory) {
      handle = certlibOpenStore(context_, oc::kStoreProvMemory, oc::kEncoding, 0, nullptr);
    } else {
      if (!name) MX_THROW(MxStatus::InvalidArgument);
      std::string path;
      if (!ostp::encodeUtf8(name, path)) MX_THROW(MxStatus::ConversionFailed);
      handle = certlibOpenStore(context_, oc::kStoreProvFilenameA, oc::kEncoding, 0, path.c_str());
    }
    if (!handle) MX_THROW(MxCertStatus::OpenFailed);
    // A new memory store has nothing to enumerate, so its empty cache is already current; a file
    // may hold certificates and must be read.
    dirty_ = kind == MxCertStoreKind::File;
  } else if (kind <= MxCertStoreKind::Root) {
    if (kind == 0 && !name) MX_THROW(MxStatus::InvalidArgument);
    // Kind 0 with a name opens the system store of that name.
    handle = certlibOpenSystemStore(context_, kind ? kSystemNames[kind - 1] : name);
    if (!handle) MX_THROW(MxCryptoStatus::CallFailed);
    dirty_ = true;
  } else {
    MX_THROW(MxStatus::InvalidArgument);
  }
  // The holder takes over the handle, and kind_ is set last, so it stays 0 if anything above
  // throws.
  holder_ = CertStoreHandle::create(context_, handle);
  kind_ = kind;
}

// The handle still belongs to the holder, so the caller must not close it. Internal code that can
// cope with a closed store uses handleOrNull instead.
void* CertStore::getHandle() {
  if (!holder_) MX_THROW(MxStatus::NullObject);
  return holder_->handle();
}

void CertStore::checkOpen() {
  if (!holder_) MX_THROW(MxStatus::NullObject);
}

// The index holds plain pointers to objects owned by certificates_, so it is emptied first.
// Detaching matters because callers may still hold some of these objects after the cache lets go
// of them.
void CertStore::clearCaches() {
  subjectIndex_.clear();
  for (MxPtr<CryptoCert>& c : certificates_) c->detach();
  certificates_.clear();
  dirty_ = true;
}

// Does nothing while the cache is current. A closed store yields an empty cache rather than an
// error, so callers that need an open store test holder_ themselves.
void CertStore::loadCache() {
  if (!dirty_) return;
  clearCaches();
  CertlibStore* handle = handleOrNull();
  if (handle) {
    for (CertlibCert* c = certlibEnumCertificates(context_, handle, nullptr); c;
         c = certlibEnumCertificates(context_, handle, c))
      certificates_.push_back(createCertificateObject(context_, c, holder_.get(), this));
  }
  // Among equal display names the latest expiry comes first, so a search that stops at its first
  // match prefers it.
  std::stable_sort(certificates_.begin(), certificates_.end(), [](const MxPtr<CryptoCert>& a, const MxPtr<CryptoCert>& b) {
    const int byName = MxString::compareCollate(a->getDisplayName(), b->getDisplayName());
    if (byName != 0) return byName < 0;
    return notAfter(a.get()) > notAfter(b.get());
  });
  // Cleared only at the end: if building or sorting throws, the next call starts over.
  dirty_ = false;
}

// An empty index means "not built yet", so whatever changes certificates_ must clear it. Objects
// without a context are left out because subjectOf would dereference null.
void CertStore::buildSubjectIndex() {
  if (!subjectIndex_.empty() || certificates_.empty()) return;
  for (MxPtr<CryptoCert>& c : certificates_)
    if (c->context()) subjectIndex_.push_back(c.get());
  std::stable_sort(subjectIndex_.begin(), subjectIndex_.end(),
                   [](CryptoCert* a, CryptoCert* b) { return blobLess(subjectOf(a), subjectOf(b)); });
}

// Accepts only certificates backed by a CryptoCert with a context. The disposition goes to the
// library and decides what happens when a similar certificate is already there.
void CertStore::addCertificate(MxCertificate* certificate, uint32_t disposition) {
  CryptoCert* cert = CryptoCert::from(certificate);
  if (!cert || !cert->context()) MX_THROW(MxStatus::InvalidArgument);
  if (!holder_) MX_THROW(MxStatus::NotReady);
  // A certificate put into a store keeps the key container a load made for it.
  cert->keepKey();
  CertlibCert* added = nullptr;
  if (!certlibAddCertificate(context_, holder_->handle(), cert->context(), disposition, &added))
    return;  // refused (an equal or newer copy is there): the store stays as it is
  // The index lacks the newcomer and must be rebuilt. If the library accepted the certificate but
  // returned no copy, there is nothing to append, so the whole cache is dropped.
  if (added) subjectIndex_.clear();
  else clearCaches();
  // A current cache is extended in place, with the new object at the end and not in sorted
  // position until the next full load. A dirty cache is left alone, since loadCache will find the
  // certificate by itself.
  if (added && !dirty_) certificates_.push_back(createCertificateObject(context_, added, holder_.get(), this));
  if (added) certlibFreeCertificate(context_, added);
}

// Certificates go through addCertificate, so the cache keeps up; revocation lists go straight to
// the library because they are not cached here. A failure midway leaves what was already copied.
void CertStore::addStore(MxCertificateStore* other) {
  if (!other) MX_THROW(MxStatus::InvalidArgument);
  if (!holder_) MX_THROW(MxStatus::NotReady);
  MxPtr<MxObjectIterator<MxCertificate>> it;
  other->getCertificates(it);
  if (!it) MX_THROW(MxStatus::NullObject);
  for (MxPtr<MxCertificate> c; it->next(c), c;) addCertificate(c.get(), oc::kAddNewer);
  auto* otherHandle = static_cast<CertlibStore*>(other->getHandle());
  for (CertlibCrl* crl = certlibNextCrl(context_, otherHandle, nullptr); crl;
       crl = certlibNextCrl(context_, otherHandle, crl))
    certlibAddCrl(context_, holder_->handle(), crl, oc::kAddAlways, nullptr);
}

void CertStore::getCertificates(MxPtr<MxObjectIterator<MxCertificate>>& out) {
  if (!holder_) MX_THROW(MxStatus::NotReady);
  loadCache();
  // The iterator gets its own counted copy of the list, so adding or clearing during a walk does
  // not disturb it.
  std::vector<MxPtr<MxCertificate>> items(certificates_.begin(), certificates_.end());
  auto* it = new (std::nothrow) ObjectIterator<MxCertificate>(std::move(items));
  if (!it) MX_THROW(MxStatus::NoMemory);
  out = it;
}

// Compares through CertificateID rather than raw bytes, so a stored serial with an extra sign byte
// still matches.
MxPtr<MxCertificate> CertStore::findByIssuerSerial(const void* issuer, uint32_t issuerLength, const void* serial,
                                                   uint32_t serialLength) {
  if (!issuer || !issuerLength || !serial || !serialLength) MX_THROW(MxStatus::InvalidArgument);
  if (!holder_) MX_THROW(MxStatus::NotReady);
  loadCache();
  for (MxPtr<CryptoCert>& c : certificates_) {
    CertificateID id;
    c->getCertificateID(id);
    if (id.isEqual(issuer, issuerLength, serial, serialLength)) return MxPtr<MxCertificate>(c.get());
  }
  return {};
}

// Display names must match exactly, email addresses match without regard to case. If both flags
// are set, only the display name is tried. A closed store simply finds nothing.
MxPtr<MxCertificate> CertStore::findByName(const char16_t* name, uint32_t flags) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  if (flags == 0) flags = 0x01010000;
  if (!(flags & (MxCertFind::DisplayName | MxCertFind::Email))) MX_THROW(MxStatus::InvalidArgument);
  loadCache();
  std::vector<CryptoCert*> matches;
  for (MxPtr<CryptoCert>& c : certificates_) {
    MxString text;
    bool match = false;
    if (flags & MxCertFind::DisplayName) {
      match = c->getText(text, 0x10001) && MxString::compare(text, name) == 0;
      if (!match) {
        text.empty();
        match = c->getText(text, 0x10011) && MxString::compare(text, name) == 0;
      }
    } else {
      match = c->getText(text, MxCertProp::Email) && MxString::compareIgnoreCase(text, name) == 0;
    }
    if (match) matches.push_back(c.get());
  }
  if (matches.empty()) return {};
  // A single match is returned as it is; the encipherment and signature wishes count only when the
  // library must pick among several.
  if (matches.size() == 1) return MxPtr<MxCertificate>(matches[0]);
  CertlibList* list = certlibListCreate(context_);
  if (!list) MX_THROW(MxStatus::NoMemory);
  for (CryptoCert* c : matches) certlibListAdd(context_, list, c->context());
  uint32_t selection = 6;
  if (flags & MxCertFind::WantEncipherment) selection |= kSelectKeyEncipherment;
  if (flags & MxCertFind::WantSignature) selection |= kSelectDigitalSignature;
  CertlibCert* chosen = certlibSelectCertificate(context_, list, selection);
  // Stays empty if the library picks none of the matches. Otherwise its choice is mapped back to
  // the cached object, so the caller gets the store's own instance.
  MxPtr<MxCertificate> result;
  for (CryptoCert* c : matches) {
    // The list holds duplicates: the same certificate has the same encoding.
    if (chosen && c->context()->encoded == chosen->encoded) {
      result = c;
      break;
    }
  }
  certlibListFree(context_, list);
  return result;
}

MxPtr<MxCertificate> CertStore::findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm) {
  if (!hash || !length) MX_THROW(MxStatus::InvalidArgument);
  if (hashAlgorithm != 0x8003 && hashAlgorithm != 0x8004) MX_THROW(MxStatus::InvalidArgument);
  loadCache();
  const uint32_t property = hashAlgorithm == 0x8003 ? MxCertProp::Md5PublicKey : MxCertProp::Sha1PublicKey;
  for (MxPtr<CryptoCert>& c : certificates_) {
    uint8_t value[64];
    uint32_t n = sizeof value;
    if (!c->getProperty(value, &n, property)) continue;
    // The length test keeps memcmp inside the caller's buffer. Only the n bytes of the property
    // are compared, so a shorter hash never matches.
    if (length >= n && std::memcmp(value, hash, n) == 0) return MxPtr<MxCertificate>(c.get());
  }
  return {};
}

// Answers false for kinds above Root and for certificates that do not share this store's current
// handle, such as those obtained before a reopen. A store filled by load has kind 0 and passes the
// kind test.
bool CertStore::removeCertificate(MxCertificate* certificate) {
  if (kind_ > MxCertStoreKind::Root) return false;
  CryptoCert* cert = CryptoCert::from(certificate);
  if (!cert || !cert->context() || !holder_ || cert->holder() != holder_.get()) return false;
  // Duplicated first, because clearCaches detaches the caller's certificate and its context may no
  // longer be usable for the delete.
  CertlibCert* dup = certlibDuplicateCertificate(context_, cert->context());
  if (!dup) MX_THROW(MxStatus::NoMemory);
  clearCaches();
  certlibDeleteCertificate(context_, dup);
  return true;
}

// Trust results depend on the stores further along the chain, so the cached certificates must
// forget theirs when the link changes.
void CertStore::setNext(MxCertificateStore* next) {
  next_ = next;
  for (MxPtr<CryptoCert>& c : certificates_) c->resetTrust();
}

// Only the last store of the chain counts, and it must be of kind Root; a root store in the middle
// is passed over. The limit of 16 stores ends the walk if the chain loops. The pointer returned is
// kept alive by the chain alone.
CertStore* CertStore::findRootStore() {
  CertStore* at = this;
  for (int hops = 0; at && hops < 16; ++hops) {
    MxPtr<MxCertificateStore> next = at->getNext();
    if (!next) return at->kind_ == MxCertStoreKind::Root ? at : nullptr;
    at = from(next.get());
  }
  return nullptr;
}

// Gathers candidates here whose subject equals the target's issuer, keeps the best, then lets the
// next store or the root offer a better one. An empty result means either a self-signed target or
// no issuer found, and the error and info bits tell which. Throws if the chain has no root store.
MxPtr<MxCertificate> CertStore::findIssuer(MxCertificate* target, uint32_t* errorsOut, uint32_t* infoOut) {
  CryptoCert* cert = CryptoCert::from(target);
  if (!cert || !cert->context()) MX_THROW(MxStatus::NullObject);
  CertStore* root = findRootStore();
  if (!root) MX_THROW(MxStatus::NullObject);
  const bool isRoot = root == this;
  loadCache();

  std::vector<CertlibStore*> stores;
  CertStore* next = from(next_.get());
  // These extra stores are handed to the library's check. The root is added separately only when
  // it is not already the next store, so it is not listed twice.
  if (next && next->handleOrNull()) stores.push_back(next->handleOrNull());
  if (next && next != root && root->handleOrNull()) stores.push_back(root->handleOrNull());

  uint32_t errors = 0, info = 0, bestErrors = 0, bestInfo = 0;
  MxPtr<MxCertificate> best;
  bool selfSigned = false;
  bool met = false;
  auto failedCheck = [&](uint32_t e, uint32_t i) -> bool {
    // Answers true when the root's answer must be taken at once.
    if (best) return false;
    if (i & kCheckSelfIssued) {
      if (!isRoot) return true;
      errors = e;
      info = i;
    } else if (isRoot) {
      errors = e;
    }
    return false;
  };
  bool askRoot = false;
  buildSubjectIndex();
  const std::vector<uint8_t>& wanted = cert->context()->info.issuer;
  // Finds the first entry whose subject is the wanted issuer. Equal subjects lie side by side, so
  // the loop ends at the first different one.
  auto it = std::lower_bound(subjectIndex_.begin(), subjectIndex_.end(), wanted,
                             [](CryptoCert* c, const std::vector<uint8_t>& key) { return blobLess(subjectOf(c), key); });
  for (; it != subjectIndex_.end() && subjectOf(*it) == wanted; ++it) {
    CryptoCert* cand = *it;
    if (!cand->context()) continue;
    met = true;
    uint32_t e = 0, i = 0;
    const int passed = certlibCheckCertificate(context_, cert->context(), cand->context(), 1, &i, &e, stores.data(),
                                               static_cast<uint32_t>(stores.size()));
    // The target passed as its own issuer, so no other candidate can matter.
    if (passed && (i & kCheckSelfIssued)) {
      errors = e;
      info = i;
      selfSigned = true;
      best = cand;
      bestErrors = e;
      bestInfo = i;
      break;
    }
    if (passed) {
      if (isBetterIssuer(bestErrors, bestInfo, best.get(), e, cand, i)) {
        best = cand;
        bestErrors = e;
        bestInfo = i;
      }
    } else if (failedCheck(e, i)) {
      askRoot = true;
      break;
    }
  }
  // With no candidate by name, the check runs without an issuer to learn whether the target is
  // self-issued and which errors apply.
  if (!met && !askRoot) {
    uint32_t e = 0, i = 0;
    certlibCheckCertificate(context_, cert->context(), nullptr, 1, &i, &e, stores.data(),
                            static_cast<uint32_t>(stores.size()));
    askRoot = failedCheck(e, i);
  }
  // Cannot recurse without end: failedCheck answers true only when this store is not the root.
  if (askRoot) return root->findIssuer(target, errorsOut, infoOut);
  if (best && !selfSigned) {
    errors = bestErrors;
    info = bestInfo;
  }

  if (next_ && !selfSigned) {
    bool replaced = false;
    // Nothing was found here, so the rest of the chain gives the whole answer, including both
    // output values.
    if (!best) {
      return next_->findIssuer(target, errorsOut, infoOut);
    }
    // A verified issuer without errors is kept without asking further. Otherwise the next store
    // may replace it, and a verified answer from the root wins without comparison.
    if (!(bestInfo & kCheckIssuerVerified) || bestErrors) {
      uint32_t e = 0, i = 0;
      MxPtr<MxCertificate> other = next_->findIssuer(target, &e, &i);
      if (other && (((next == root) && (i & kCheckIssuerVerified)) ||
                    isBetterIssuer(bestErrors, bestInfo, best.get(), e, other.get(), i))) {
        best = other;
        errors = e;
        info = i;
        replaced = true;
      }
    }
    // The local issuer leads to an untrusted root, so the root store is asked directly, skipping
    // any stores in between.
    if (next != root && !replaced && (best->getTrustStatus(nullptr) & MxCertTrust::UntrustedRoot)) {
      uint32_t e = 0, i = 0;
      MxPtr<MxCertificate> other = root->findIssuer(target, &e, &i);
      if (other && ((i & kCheckIssuerVerified) || isBetterIssuer(bestErrors, bestInfo, best.get(), e, other.get(), i))) {
        best = other;
        errors = e;
        info = i;
        replaced = true;
      }
    }
    if (next == root || replaced) {
      if (errorsOut) *errorsOut = errors;
      if (infoOut) *infoOut = info;
      return best;
    }
  }

  if (selfSigned || (info & kCheckSelfIssued)) {
    // A self-signed certificate is trusted only when the root store holds this very certificate
    // and its own signature verifies: never for a name and serial number alone.
    bool trusted = false;
    if (isRoot) {
      trusted = selfSigned && (info & kCheckIssuerVerified);
    } else {
      root->loadCache();
      for (MxPtr<CryptoCert>& r : root->certificates_) {
        // The whole encoding must be equal. The signature is then checked with the root's copy as
        // issuer, and only the first equal copy is tried.
        if (r->context() && r->context()->encoded == cert->context()->encoded) {
          uint32_t e = 0, i = 0;
          trusted = certlibCheckCertificate(context_, cert->context(), r->context(), 1, &i, &e, nullptr, 0) &&
                    (i & kCheckIssuerVerified);
          break;
        }
      }
    }
    // Overrides whatever the library reported for this bit, so the root store alone decides it.
    if (!trusted) errors |= MxCertTrust::UntrustedRoot;
    else errors &= ~MxCertTrust::UntrustedRoot;
    best.reset();  // a self-signed certificate has no issuer but itself
  } else if (!best) {
    errors |= MxCertTrust::NoIssuer;
  }
  if (errorsOut) *errorsOut = errors;
  if (infoOut) *infoOut = info;
  return best;
}

uint32_t CertStore::sizeMax(uint32_t) {
  if (!holder_) return 0;
  // A blob without a buffer makes the library report the size needed instead of writing.
  oc::DataBlob blob{0, nullptr};
  if (!certlibSaveStore(context_, holder_->handle(), oc::kEncoding, oc::kSaveAsPkcs7, oc::kSaveToMemory, &blob, 0))
    MX_THROW(MxCertStatus::SaveFailed);
  return blob.size;
}

// Encodes twice, once to measure and once to write, and returns the length actually written. The
// kind and next_ are not part of the saved form.
uint32_t CertStore::save(void* buffer, uint32_t size, uint32_t) {
  if (!buffer || !size) MX_THROW(MxStatus::NullObject);
  if (!holder_) MX_THROW(MxStatus::NotReady);
  const uint32_t need = sizeMax(0);
  if (size < need) MX_THROW(MxStatus::InvalidArgument);
  oc::DataBlob blob{size, static_cast<uint8_t*>(buffer)};
  if (!certlibSaveStore(context_, holder_->handle(), oc::kEncoding, oc::kSaveAsPkcs7, oc::kSaveToMemory, &blob, 0))
    MX_THROW(MxCertStatus::SaveFailed);
  return blob.size;
}

// The old contents are closed before the new data is tried, so a failure leaves the store closed.
// Afterwards the kind is 0, and next_ is unchanged.
uint32_t CertStore::load(const void* data, uint32_t size, uint32_t) {
  if (!data || !size) MX_THROW(MxStatus::NullObject);
  close();
  const oc::Blob blob{static_cast<const uint8_t*>(data), size};
  CertlibStore* handle = certlibOpenStore(context_, oc::kStoreProvPkcs7, oc::kEncoding, 0, &blob);
  if (!handle) MX_THROW(MxCertStatus::OpenFailed);
  holder_ = CertStoreHandle::create(context_, handle);
  dirty_ = true;
  return size;
}

// ---- exported

MxPtr<MxCertificate> mxFindCertificate(MxCertificateStore* store, MxCertificate* certificate, uint32_t flags) {
  if (!store || !certificate || flags) MX_THROW(MxStatus::InvalidArgument);
  CryptoCert* cert = CryptoCert::from(certificate);
  if (!cert) MX_THROW(MxStatus::NullObject);
  CertificateID id;
  cert->getCertificateID(id);
  MxPtr<MxObjectIterator<MxCertificate>> it;
  store->getCertificates(it);
  if (!it) MX_THROW(MxStatus::NullObject);
  for (MxPtr<MxCertificate> c; it->next(c), c;) {
    // The very same object matches at once; others are compared by issuer and serial, and those
    // without a context are skipped.
    if (c.get() == certificate) return c;
    CryptoCert* other = CryptoCert::from(c.get());
    if (!other || !other->context()) continue;
    const oc::CertInfo& info = other->context()->info;
    if (id.isEqual(info.issuer.data(), static_cast<uint32_t>(info.issuer.size()), info.serial.data(),
                   static_cast<uint32_t>(info.serial.size())))
      return c;
  }
  return {};
}
