/*
 * Measures and copies the bytes of one prefix stream that it holds. Both operations rewind the
 * stream before they return or copy, so they can be called in either order and more than once.
 * After writeStub the stream is left where the copy ended, not at its start.
 */
#include "formats/CurrentSfxEngine.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

MxPtr<CurrentSfxEngine> CurrentSfxEngine::create(MxStream* prefix) {
  auto* engine = new (std::nothrow) CurrentSfxEngine(prefix);
  if (!engine) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CurrentSfxEngine>(engine);
}

void* CurrentSfxEngine::getInterface(uint32_t id) {
  return id == MxIid::SfxEngine ? static_cast<MxSfxEngine*>(this) : nullptr;
}

uint64_t CurrentSfxEngine::getStubSize() {
  if (!prefix_) MX_THROW(MxStatus::NullObject);
  uint64_t size = 0;
  try {
    // The position after a seek to the end is the length: a prefix of 4096 bytes answers 4096.
    size = prefix_->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  } catch (const MxException& e) {
    // A window over the archive (what the readers hand out) cannot seek to its end, but it
    // knows its length.
    if (e.getStatus() != MxStatus::SeekNotSupported) throw;
    MxStat stat;
    prefix_->getStat(&stat);
    size = stat.getSize();
  }
  prefix_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  return size;
}

uint64_t CurrentSfxEngine::writeStub(MxStream* stream) {
  if (!prefix_) MX_THROW(MxStatus::NullObject);
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  prefix_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  uint64_t read = 0, written = 0;
  prefix_->copyTo(stream, ~0ull, &read, &written);
  if (written != read) MX_THROW(MxStatus::ShortWrite);
  return written;
}
