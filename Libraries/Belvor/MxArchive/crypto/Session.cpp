/*
 * Holds the settings of one session and makes its crypto objects and certificate stores on demand.
 * The crypto session comes first: its provider owns the library context that the stores, the
 * password callback and the library flags depend on. Settings made before that context exists are
 * kept and applied when it is first fetched. System stores are cached and chained to one another
 * for issuer searches, and the destructor releases them before the crypto session.
 */
#include "crypto/Session.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "MxArchive/MxStat.h"
#include "core/ItemPath.h"
#include "core/MxCompressMethodTable.h"
#include "core/MxThrow.h"
#include "crypto/CompressMethodIterator.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/CertStore.h"
#include "crypto/CertificateLdap.h"
#include "crypto/CryptoProvider.h"

Session::Session(const char16_t* creationText) {
  if (creationText) creationText_ = creationText;
  cryptoMode_ = isRestrictedCryptoMode() ? 1 : 0;
}

Session::~Session() {
  // The library holds a bare pointer to this session as callback data, so the callback is
  // withdrawn before anything is torn down.
  if (libraryContext_) certlibSetPasswordCallback(libraryContext_, nullptr, nullptr);
  ownStore_.reset();
  for (MxPtr<MxCertificateStore>& store : systemStores_) store.reset();
  listener_.reset();
  cryptoSession_.reset();
}

void* Session::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::Session:
    case MxClsid::Session:
    case MxIid::SessionRb: return static_cast<MxSessionRb*>(this);
    default: return nullptr;
  }
}

MxPtr<MxCompressMethodIterator> Session::createCompressMethodIterator(uint32_t mask) {
  auto* it = new (std::nothrow) CompressMethodIterator;
  if (!it) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressMethodIterator> held(it);
  // A mask of 0 takes each row up to the end marker; otherwise one shared bit is enough, so mask
  // 0x06 takes a row with capability 0x04.
  for (const MxCompressMethod* row = mxCompressMethodTable(); row->getMethodID() != MX_CM_END; ++row)
    if (mask == 0 || (mask & row->getCapabilities())) it->add(row);
  return held;
}

MxPtr<MxCryptoAlgIterator> Session::createAlgorithmIterator(uint32_t filter) {
  // Sets one bit per table row, for example 0x1F for 5 rows; the shift is valid only while there
  // are fewer than 32.
  const uint32_t mask = (1u << kCryptoAlgRows) - 1;
  MxPtr<MxCryptoSimpleSession> temporary;
  mxCreateCryptoSimpleSession(temporary, &mask, 1);
  return temporary->createAlgorithmIterator(filter);  // the iterator keeps the provider alive
}

void Session::setName(const char16_t* name) {
  if (name) {
    MxString checked;
    // The normalized text is dropped and the name is stored as given. Running this first means
    // that an exception leaves the old name in place.
    normalizeItemPath(checked, name, 1, 5);
  }
  name_ = MxString();
  if (name) name_ = name;
}

void Session::setOptions(uint32_t set, uint32_t clear) {
  options_ = (options_ & ~clear) | set;
  // Of the bits the certificate library could take, only 0x02 (revocation tests) reaches it.
  if (((set | clear) & 0x18) != 0) MX_THROW(MxStatus::InvalidArgument);
  // Clearing comes before setting, so a bit named in both ends up set. Unchanged flags return
  // early and keep the store caches.
  const uint32_t flags = (libraryFlags_ & ~(clear & 0x02)) | (set & 0x02);
  if (flags == libraryFlags_) return;
  libraryFlags_ = flags;
  if (libraryContext_) certlibSetFlags(libraryContext_, flags);
  // Searches read the system stores again under the new flags.
  for (MxPtr<MxCertificateStore>& store : systemStores_)
    if (store) store->clearCaches();
}

void Session::setPasswordListener(MxPasswordListener* listener) {
  if (listener) {
    listener_ = listener;
    // Without a context there is nothing to register with yet; getCertLibraryContext does it
    // later.
    if (libraryContext_) certlibSetPasswordCallback(libraryContext_, &Session::passwordCallback, this);
  } else {
    if (libraryContext_) certlibSetPasswordCallback(libraryContext_, nullptr, nullptr);
    listener_.reset();
  }
}

void Session::passwordCallback(const char16_t* fileName, uint32_t purpose, char* buffer, uint32_t capacity,
                               void* data) {
  if (!buffer || capacity == 0) return;
  // Zeroed first, so that each refusal below leaves an empty password. With a capacity of 8, a
  // password of 7 bytes fits and one of 8 is refused.
  std::memset(buffer, 0, capacity);
  auto* self = static_cast<Session*>(data);
  if (!self || !self->listener_) return;
  MxStat stat(fileName, 0);
  MxBuffer password;
  const int32_t result = self->listener_->getPassword(nullptr, &stat, purpose ? 2 : 1, 0, 0, password, nullptr);
  // A password that does not fit with its terminating zero is refused, never cut short.
  if (result == 0 && password.size() < capacity) {
    if (password.size()) std::memcpy(buffer, password.base(), password.size());
    buffer[password.size()] = 0;
  }
  if (password.size()) password.zeroMemory();
}

MxPtr<MxObject> Session::createObject(uint32_t id) {
  if (id == MxIid::CryptoSimpleSession) return MxPtr<MxObject>(getCryptoSession().get());
  if (id == MxIid::CertificateStore) {
    MxPtr<CertStore> store = createCertStore(getCertLibraryContext(), nullptr);
    return MxPtr<MxObject>(static_cast<MxCertificateStoreRb*>(store.get()));
  }
  if (id == MxIid::CertificateLdap) {
    MxPtr<MxCertificateLdap> ldap;
    createCertificateLdap(ldap, getCertLibraryContext());
    return MxPtr<MxObject>(ldap.get());
  }
  return {};
}

MxPtr<MxCryptoSimpleSession> Session::getCryptoSession() {
  if (!cryptoSession_) mxCreateCryptoSimpleSession(cryptoSession_);
  return cryptoSession_;
}

CertlibContext* Session::getCertLibraryContext() {
  if (libraryContext_) return libraryContext_;
  MxPtr<MxCryptoSimpleSession> crypto = getCryptoSession();
  // This id answers with a CryptoProvider pointer, the type the void pointer has to be cast back
  // to.
  auto* provider = static_cast<CryptoProvider*>(crypto->getInterface(MxClsid::CryptoSimpleSession));
  // A bare pointer, valid because cryptoSession_ keeps the provider alive.
  libraryContext_ = provider->libraryContext();
  if (listener_) certlibSetPasswordCallback(libraryContext_, &Session::passwordCallback, this);
  certlibSetFlags(libraryContext_, libraryFlags_);
  return libraryContext_;
}

MxPtr<MxCertificateStore> Session::createCertificateStore(uint32_t kind, const char16_t* parameter) {
  kind &= 0xFFFF;
  const bool system = kind >= MxCertStoreKind::My && kind <= MxCertStoreKind::Root;
  // Kinds 1 to 5 use slots 0 to 4. A cached store is returned whatever the parameter says.
  if (system && systemStores_[kind - 1]) return systemStores_[kind - 1];
  MxPtr<MxCertificateStore> next;
  if (kind != MxCertStoreKind::Root) {
    try {
      // The recursion ends at the root store: a personal store asks for "CA", which asks for
      // "ROOT". If the next store cannot be made, this one is still created, without a chain.
      next = createCertificateStore(kind == MxCertStoreKind::Ca ? MxCertStoreKind::Root : MxCertStoreKind::Ca, nullptr);
    } catch (const MxException&) {
      next.reset();  // searched without a next store
    }
  }
  MxPtr<CertStore> store = createCertStore(getCertLibraryContext(), next.get());
  MxPtr<MxCertificateStore> result(static_cast<MxCertificateStoreRb*>(store.get()));
  if (kind != 0 || parameter) store->open(parameter, kind);
  // Cached only after open has returned, so a store that failed to open is tried again on the next
  // call.
  if (system) systemStores_[kind - 1] = result;
  return result;
}

MxPtr<MxCertificateStore> Session::getOwnStore() {
  if (!ownStore_) ownStore_ = createCertificateStore(MxCertStoreKind::Memory, nullptr);
  return ownStore_;
}

void mxCreateCertificateStore(MxPtr<MxCertificateStore>& out, MxObject* session, uint32_t kind, const char16_t* name) {
  void* p = session ? session->getInterface(MxClsid::Session) : nullptr;
  if (!p) MX_THROW(MxStatus::InvalidArgument);
  out = static_cast<Session*>(static_cast<MxSession*>(p))->createCertificateStore(kind, name);
}

uint16_t Session::setCryptoMode(uint16_t mode) {
  // Only mode 1 changes anything; other values just report the current mode.
  if (mode != 1) return cryptoMode_;
  if (isRestrictedModeAvailable()) {
    cryptoMode_ = 1;
    setRestrictedCryptoMode();
  } else {
    cryptoMode_ = 3;
  }
  return cryptoMode_;
}

uint16_t Session::getCryptoMode() {
  // The restricted state is read without naming a session, so it may have been switched on
  // elsewhere since this one was made; a stored 0 is then brought up to date.
  if (cryptoMode_ == 0 && isRestrictedCryptoMode()) cryptoMode_ = 1;
  return cryptoMode_;
}

MxPtr<MxSession>& mxCreateSession(MxPtr<MxSession>& out, const char16_t* creationText) {
  // Fetched once per process.
  static const char16_t* const buildString = mxGetBuildStringBelvor();
  (void)buildString;
  auto* session = new (std::nothrow) Session(creationText);
  if (!session) MX_THROW(MxStatus::NoMemory);
  out = session;
  return out;
}
