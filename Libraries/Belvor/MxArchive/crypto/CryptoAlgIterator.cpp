/*
 * Steps through the algorithm table by row index and makes an algorithm object for each row that
 * the provider's mask, the restricted mode and the filter let through. An empty pointer ends the
 * walk.
 */
#include "crypto/CryptoAlgIterator.h"

#include "core/MxThrow.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/CryptoAlgorithm.h"
#include "crypto/CryptoProvider.h"

CryptoAlgIterator::CryptoAlgIterator(CryptoProvider* provider, uint32_t filter)
    : provider_(provider), impl_(provider), filter_(filter) {}

void* CryptoAlgIterator::getInterface(uint32_t id) {
  return id == MxIid::CryptoAlgIterator ? static_cast<MxCryptoAlgIterator*>(this) : nullptr;
}

MxPtr<MxCryptoAlg> CryptoAlgIterator::next() {
  if (!provider_) MX_THROW(MxStatus::NotReady);
  const uint32_t mask = impl_->availableMask();
  while (position_ < kCryptoAlgRows) {
    const CryptoAlgInfo& row = *cryptoAlgRow(position_);
    const uint32_t bit = 1u << position_++;
    if (!(mask & bit) || !isAlgorithmAllowed(&row)) continue;
    // A part that is zero matches anything: filter 0x6600 takes 0x6610 (class 0x6000, type 0x0600)
    // but not 0x6801, whose type is 0x0800.
    const uint32_t cls = filter_ & 0xE000, type = filter_ & 0x1E00;
    if (cls && cls != (row.algId & 0xE000)) continue;
    if (type && type != (row.algId & 0x1E00)) continue;
    if (!isHashAlgId(row.algId) && !(row.flags & MxCryptoAlgFlags::Offered)) continue;
    return CryptoAlgorithm::create(row);
  }
  return {};
}
