// Digests for mxCreateHash: the core asks the crypto layer through the maker it registers here
// when the library loads. One crypto session serves every such digest for the life of the
// process; it is made once, also when the first digests are asked for on several threads.
#include <new>

#include "MxArchive/MxCrypto.h"
#include "core/HashFactory.h"
#include "crypto/CryptoHash.h"
#include "crypto/CryptoProvider.h"

namespace {

CryptoProvider* digestProvider() {
  // Kept to the end of the process: digests made from it may outlive any caller's objects.
  static MxCryptoSimpleSession* session = [] {
    MxPtr<MxCryptoSimpleSession> s;
    mxCreateCryptoSimpleSession(s);
    return s.detach();
  }();
  return static_cast<CryptoProvider*>(session->getInterface(MxClsid::CryptoSimpleSession));
}

MxPtr<MxHash> makeDigest(uint32_t algorithm) {
  try {
    MxPtr<CryptoHash> hash = digestProvider()->createHash(algorithm);
    return MxPtr<MxHash>(hash.get());
  } catch (const MxException& e) {
    if (e.getStatus() == MxStatus::NoMemory) throw;
    return {};  // no provider, or no such digest
  }
}

struct RegisterDigestMaker {
  RegisterDigestMaker() { mxSetDigestMaker(&makeDigest); }
};
const RegisterDigestMaker registerDigestMaker;

}  // namespace
