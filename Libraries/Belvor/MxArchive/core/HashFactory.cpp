/*
 * Builds the three checksums directly and asks the installed maker for any other algorithm id,
 * answering an empty pointer while no maker is installed.
 */
#include "core/HashFactory.h"

#include <atomic>
#include <new>

#include "MxArchive/MxStatus.h"
#include "core/Crc16Hash.h"
#include "core/Crc32Hash.h"
#include "core/MxThrow.h"
#include "core/ZipAVHash.h"

namespace {
std::atomic<MxDigestMaker> digestMaker{nullptr};

template <class T>
MxPtr<MxHash> make() {
  T* hash = new (std::nothrow) T();
  if (hash == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxHash>(hash);
}
}  // namespace

MxDigestMaker mxSetDigestMaker(MxDigestMaker maker) { return digestMaker.exchange(maker); }

MxPtr<MxHash> mxCreateHash(uint32_t algorithm) {
  switch (algorithm) {
    case MxHashAlg::Crc32: return make<Crc32Hash>();
    case MxHashAlg::ZipAV: return make<ZipAVHash>();
    case MxHashAlg::Crc16: return make<Crc16Hash>();
    default: break;
  }
  // Loaded once, so the null test and the call use the same maker even when another thread
  // exchanges it in between.
  const MxDigestMaker maker = digestMaker.load();
  return maker ? maker(algorithm) : MxPtr<MxHash>();
}
