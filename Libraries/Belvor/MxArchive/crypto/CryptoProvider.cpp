#include "crypto/CryptoProvider.h"

#include <new>
#include <vector>

#include "core/MxThrow.h"
#include "crypto/CryptoAlgIterator.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/CryptoAlgorithm.h"
#include "crypto/CryptoHash.h"
#include "crypto/CryptoKey.h"

namespace cp = ostp::crypt;

namespace {

struct ProviderRow {
  const char16_t* name;
  // Passed on with the name; a row with a null name leaves the choice of provider to the type.
  uint32_t type;
  // Marks the row where the caller's own name and type are tried.
  bool useCaller;
};
constexpr ProviderRow kProviderRows[] = {
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", cp::kProvRsaAes, false},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", cp::kProvRsaAes, false},
    {nullptr, cp::kProvRsaAes, false},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", cp::kProvRsaFull, false},
    {u"Microsoft Strong Cryptographic Provider", cp::kProvRsaFull, false},
    {u"Microsoft Base Cryptographic Provider v1.0", cp::kProvRsaFull, true},
    {nullptr, cp::kProvRsaFull, false},
};

}  // namespace

// Either a reference is added to the given context or a new one is made, so the destructor
// releases one reference in both cases.
CryptoProvider::CryptoProvider(CertlibContext* context) {
  if (context) {
    certlibAddRefContext(context);
    context_ = context;
  } else {
    context_ = certlibCreateContext(nullptr, 1, nullptr);
    if (!context_) MX_THROW(MxStatus::NoMemory);
  }
  cryptoSoftwareAcquire();
}

CryptoProvider::~CryptoProvider() {
  // The handle goes first because its release still needs the context.
  if (handle_) certlibReleaseProvider(context_, handle_, 0);
  cryptoSoftwareRelease();
  certlibReleaseContext(context_);
}

void* CryptoProvider::getInterface(uint32_t id) {
  return id == MxIid::CryptoProvider ? static_cast<MxCryptoProvider*>(this) : nullptr;
}

// A plain provider has no key of its own, so this and getKey answer empty; callers have to test
// the result.
MxPtr<CryptoKey> CryptoProvider::providerKey() { return {}; }

MxPtr<MxObject> CryptoProvider::getKey() { return providerKey(); }

// Tries the rows in order and keeps the first handle obtained; once there is one, later calls
// change nothing, whatever they ask for.
void CryptoProvider::acquire(const char16_t* container, const char16_t* providerName, uint32_t type,
                             uint32_t flags) {
  if (handle_) return;
  for (const ProviderRow& row : kProviderRows) {
    const char16_t* name = row.name;
    uint32_t rowType = row.type;
    // The caller's choice comes sixth, in place of the base provider. A null name with type
    // kProvRsaFull is the default request and keeps the row as it stands.
    if (row.useCaller && !(providerName == nullptr && type == row.type)) {
      name = providerName;
      rowType = type;
    }
    if (certlibAcquireProvider(context_, &handle_, container, name, rowType, flags)) return;
    // A failed attempt must leave no value behind, since a non-null handle_ counts as acquired
    // here and in the destructor.
    handle_ = nullptr;
  }
  MX_THROW(certlibGetStatus(context_) == kCertlibNoMemory ? MxStatus::NoMemory
                                                          : MxCryptoStatus::NoProvider);
}

cp::Provider* CryptoProvider::providerHandle() {
  if (!handle_) acquire(nullptr, nullptr, cp::kProvRsaFull, cp::kVerifyContext);
  return handle_;
}

// Bits are only added while the rows are walked, one per row, so the 32-bit shift sets a limit of
// 32 rows. The caller's mask can then take bits away.
void CryptoProvider::computeAvailableAlgorithms(const uint32_t* maskWords, uint32_t count) {
  cp::Provider* prov = providerHandle();
  // The provider's list, asked for once rather than once per row.
  std::vector<cp::AlgorithmInfo> offered;
  cp::AlgorithmInfo info;
  for (bool first = true; cp::enumAlgorithms(prov, first, &info); first = false) offered.push_back(info);
  for (uint32_t i = 0; i < kCryptoAlgRows; ++i) {
    CryptoAlgInfo& row = *cryptoAlgRow(i);
    // The provider is asked for the table's id with bit 0x100 cleared where the flags call for it:
    // 0x6702 becomes 0x6602.
    uint32_t wanted = row.algId;
    if (row.flags & (MxCryptoAlgFlags::Classic | MxCryptoAlgFlags::Aes | MxCryptoAlgFlags::Sha2))
      wanted &= ~0x100u;  // the provider knows the corrected RC2 by its plain id
    bool found = false;
    for (size_t k = 0; !found && k < offered.size(); ++k)
      found = offered[k].algId == wanted && offered[k].minBits <= row.keyBits && row.keyBits <= offered[k].maxBits;
    if (found) {
      row.software.store(nullptr);
      mask_ |= 1u << i;
    } else if (row.software.load()) {
      mask_ |= 1u << i;
    }
  }
  if (maskWords && count >= 1) mask_ &= maskWords[0];
}

MxPtr<MxCryptoAlgIterator> CryptoProvider::createAlgorithmIterator(uint32_t filter) {
  auto* it = new (std::nothrow) CryptoAlgIterator(this, filter);
  if (!it) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxCryptoAlgIterator>(it);
}

// Rows may share an id and differ in key size, so both must match unless the row has AnyBits. The
// first match decides: if it is not allowed, the search ends with Restricted.
MxPtr<MxCryptoAlg> CryptoProvider::getAlgorithm(uint32_t algId, uint32_t keyBits) {
  for (uint32_t i = 0; i < kCryptoAlgRows; ++i) {
    const CryptoAlgInfo& row = *cryptoAlgRow(i);
    if (!(mask_ & (1u << i)) || row.algId != algId) continue;
    if (!(row.flags & MxCryptoAlgFlags::AnyBits) && row.keyBits != keyBits) continue;
    if (!isAlgorithmAllowed(&row)) MX_THROW(MxCryptoStatus::Restricted);
    return CryptoAlgorithm::create(row);
  }
  MX_THROW(MxCryptoStatus::NoAlgorithm);
}

void CryptoProvider::generateRandom(void* buffer, uint32_t length) {
  // A length of 0 is an error here, so callers must ask for at least one byte.
  if (!buffer || length == 0) MX_THROW(MxStatus::InvalidArgument);
  cp::Provider* prov = providerHandle();
  if (!prov) MX_THROW(MxStatus::NotReady);
  if (!certlibGenRandom(context_, prov, length, static_cast<uint8_t*>(buffer)))
    MX_THROW(MxCryptoStatus::CallFailed);
}

MxPtr<CryptoKey> CryptoProvider::createKey(uint32_t algId, CryptoHash* hash, uint32_t keyBits) {
  auto* key = new (std::nothrow) CryptoKey(this);
  if (!key) MX_THROW(MxStatus::NoMemory);
  // Held before create runs, so that an error raised there frees the key.
  MxPtr<CryptoKey> held(key);
  key->create(algId, hash, keyBits);
  return held;
}

MxPtr<CryptoKey> CryptoProvider::importKey(const uint8_t* blob, uint32_t length, CryptoKey* exchangeKey,
                                           MxCryptoAlg* hint, uint32_t flags) {
  auto* key = new (std::nothrow) CryptoKey(this);
  if (!key) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoKey> held(key);
  // Only bit 0x40 of the flags reaches the key; other bits are dropped.
  key->import(blob, length, exchangeKey, hint, flags & 0x40);
  return held;
}

MxPtr<CryptoHash> CryptoProvider::createHash(uint32_t algId) {
  // Passes 0 as key size, so a hash row is found if it has AnyBits or a size of 0.
  MxPtr<MxCryptoAlg> alg = getAlgorithm(algId, 0);
  auto* hash = new (std::nothrow) CryptoHash(this, alg.get());
  if (!hash) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoHash> held(hash);
  hash->start();
  return held;
}
