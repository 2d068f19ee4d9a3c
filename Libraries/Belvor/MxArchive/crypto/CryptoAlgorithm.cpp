#include "crypto/CryptoAlgorithm.h"

#include <new>

#include "core/MxThrow.h"

CryptoAlgorithm::CryptoAlgorithm(const CryptoAlgInfo& row)
    : name_(row.name),
      algId_(row.algId),
      keyBits_(row.keyBits),
      software_(row.software.load()),
      flags_(row.flags),
      versionNeeded_(row.versionNeeded) {}

MxPtr<MxCryptoAlg> CryptoAlgorithm::create(const CryptoAlgInfo& row) {
  auto* alg = new (std::nothrow) CryptoAlgorithm(row);
  if (!alg) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxCryptoAlg>(alg);
}

void* CryptoAlgorithm::getInterface(uint32_t id) {
  return id == MxIid::CryptoAlg ? static_cast<MxCryptoAlg*>(this) : nullptr;
}
