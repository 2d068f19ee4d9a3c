/*
 * Looks a certificate up across several stores and returns the first hit. The find methods check
 * their arguments, wrap the matching store call in a lambda and hand it to searchAll, which tries
 * the caller's stores before the system stores. System stores are created through the session on
 * first need and stay in their slots for later searches, so clearStores does not drop them.
 */
#include "crypto/CertSearch.h"

#include <new>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {
// The flag bits a store's own findByName may see. The low byte of the caller's flags selects
// sources and is masked off here.
constexpr uint32_t kNameFlags = 0x03030000;
}  // namespace

CertSearch::CertSearch(MxSession* session) : session_(session) {}

CertSearch::~CertSearch() = default;

void* CertSearch::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::CertificateSearch:
    case MxClsid::CertSearch: return static_cast<MxCertificateSearch*>(this);
    default: return nullptr;
  }
}

void CertSearch::addStore(MxCertificateStore* store) {
  if (!store) MX_THROW(MxStatus::InvalidArgument);
  stores_.push_back(MxPtr<MxCertificateStore>(store));
}

void CertSearch::clearStores() { stores_.clear(); }

// The index must be 0 to 2 and is not checked. kKinds and slots run in parallel and follow the
// source bits, so all three must change together.
MxCertificateStore* CertSearch::systemStore(int index) {
  static constexpr uint32_t kKinds[] = {MxCertStoreKind::My, MxCertStoreKind::AddressBook, MxCertStoreKind::Root};
  MxPtr<MxCertificateStore>* slots[] = {&my_, &addressBook_, &root_};
  MxPtr<MxCertificateStore>& slot = *slots[index];
  if (!slot) {
    try {
      mxCreateCertificateStore(slot, session_.get(), kKinds[index], nullptr);
    } catch (const MxException& e) {
      slot.reset();
      // A system store that cannot be opened is left out of this search and tried again on
      // the next one.
      if (e.getStatus() == MxCryptoStatus::CallFailed) return nullptr;
      throw MxException(e.getStatus(), nullptr);
    }
  }
  return slot.get();
}

// Bit i of sources selects system store i: 5 asks indexes 0 and 2, and 0 asks only the added
// stores. A store is not opened if an earlier one already had a match.
template <class Find>
MxPtr<MxCertificate> CertSearch::searchAll(uint32_t sources, Find find) {
  for (MxPtr<MxCertificateStore>& store : stores_)
    if (MxPtr<MxCertificate> c = find(store.get())) return c;
  for (int i = 0; i < 3; ++i) {
    if (!(sources & (1u << i))) continue;
    if (MxCertificateStore* store = systemStore(i))
      if (MxPtr<MxCertificate> c = find(store)) return c;
  }
  return {};
}

MxPtr<MxCertificate> CertSearch::findByIssuerSerial(const void* issuer, uint32_t issuerLength, const void* serial,
                                                    uint32_t serialLength, uint32_t sources) {
  if (!issuer || !issuerLength || !serial || !serialLength) MX_THROW(MxStatus::InvalidArgument);
  return searchAll(sources, [&](MxCertificateStore* s) {
    return s->findByIssuerSerial(issuer, issuerLength, serial, serialLength);
  });
}

// One argument carries two things: 0x01010004 searches system store index 2 and passes 0x01010000
// on to each store.
MxPtr<MxCertificate> CertSearch::findByName(const char16_t* name, uint32_t flags) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  return searchAll(flags & 0xFF, [&](MxCertificateStore* s) { return s->findByName(name, flags & kNameFlags); });
}

MxPtr<MxCertificate> CertSearch::findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm,
                                               uint32_t sources) {
  if (!hash || !length) MX_THROW(MxStatus::InvalidArgument);
  return searchAll(sources, [&](MxCertificateStore* s) { return s->findByKeyHash(hash, length, hashAlgorithm); });
}

// Any object that answers the session interface will do; a null one, or a nonzero reserved, is an
// invalid argument.
void mxCreateCertificateSearch(MxPtr<MxCertificateSearch>& out, MxObject* session, uint32_t reserved) {
  void* p = session ? session->getInterface(MxIid::Session) : nullptr;
  if (!p || reserved != 0) MX_THROW(MxStatus::InvalidArgument);
  auto* search = new (std::nothrow) CertSearch(static_cast<MxSession*>(p));
  if (!search) MX_THROW(MxStatus::NoMemory);
  out = search;
}
