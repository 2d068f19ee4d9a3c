/*
 * Hands out up to two passwords, chosen by the attempt number. create takes over the scrambled
 * blocks, getPassword unscrambles a copy for one answer and wipes it, and the destructor wipes the
 * blocks themselves.
 */
#include "zip/ZipSfxPasswordListener.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "zip/ZipSfxEngine.h"

namespace {

void wipe(std::vector<uint8_t>& bytes) {
  // volatile keeps the compiler from dropping writes to memory that is about to be freed.
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

MxPtr<ZipSfxPasswordListener> ZipSfxPasswordListener::create(std::vector<uint8_t> first,
                                                             std::vector<uint8_t> second) {
  auto* made = new (std::nothrow) ZipSfxPasswordListener();
  if (!made) MX_THROW(MxStatus::NoMemory);
  made->first_ = std::move(first);
  made->second_ = std::move(second);
  return MxPtr<ZipSfxPasswordListener>(made);
}

ZipSfxPasswordListener::~ZipSfxPasswordListener() {
  wipe(first_);
  wipe(second_);
}

void* ZipSfxPasswordListener::getInterface(uint32_t id) {
  return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
}

int32_t ZipSfxPasswordListener::getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t retry,
                                            MxBuffer& password, MxBuffer*) {
  if (retry > 1) return 3;
  std::vector<uint8_t> plain = retry == 0 ? first_ : second_;
  if (plain.empty()) return 3;
  // The key counts down from the block length, so the whole block is unscrambled before it is cut:
  // byte 0 of 9 is XORed with 9, not 7.
  ZipSfxEngine::blockScramble(plain.data(), static_cast<uint32_t>(plain.size()));
  const size_t length = retry == 1 && plain.size() == 9 ? 7 : plain.size();
  password.assign(plain.data(), static_cast<uint32_t>(length));
  wipe(plain);
  return 0;
}
