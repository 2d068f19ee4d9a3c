/*
 * Serves reads and writes from a fixed block marked out by start_ and end_, with position_ moving
 * between them. Each operation cuts its count or target down to those bounds, so position_ does
 * not leave the block. The amount written is not recorded: the size reported is the capacity.
 */
#include "core/MemoryStream.h"

#include <cstring>

#include "MxArchive/MxStat.h"
#include "ostplatform/taskmem.h"

// A block passed in stays the caller's: it is not freed here and must outlive the stream.
MemoryStream::MemoryStream(void* block, uint32_t capacity) : owned_(block == nullptr) {
  if (owned_) {
    block = ostp::taskMemAlloc(capacity);
    if (block == nullptr) MX_THROW(MxStatus::NoMemory);
  }
  start_ = static_cast<uint8_t*>(block);
  position_ = start_;
  end_ = start_ + capacity;
}

MemoryStream::~MemoryStream() {
  if (owned_) ostp::taskMemFree(start_);
}

void* MemoryStream::getInterface(uint32_t id) {
  if (id == MxClsid::MemoryStream) return this;
  return MxStreamImpl<>::getInterface(id);
}

uint32_t MemoryStream::read(void* buffer, uint32_t count) {
  if (buffer == nullptr || count == 0) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, end_ - position_));
  std::memcpy(buffer, position_, n);
  position_ += n;
  return n;
}

uint32_t MemoryStream::write(const void* buffer, uint32_t count) {
  if (buffer == nullptr && count != 0) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, end_ - position_));
  // A null buffer is allowed with count 0, and memcpy must not be given a null pointer even for no
  // bytes.
  if (n) std::memcpy(position_, buffer, n);
  position_ += n;
  return n;
}

uint64_t MemoryStream::seek(int64_t offset, uint32_t origin, int32_t) {
  // Blocks are below 4 GiB: only the low 32 bits of the offset count, as a signed distance.
  const int64_t distance = static_cast<int32_t>(static_cast<uint32_t>(offset));
  const int64_t capacity = end_ - start_;
  int64_t base = 0;
  switch (origin) {
    case MxSeek::Begin: base = 0; break;
    case MxSeek::Current: base = position_ - start_; break;
    case MxSeek::End: base = capacity; break;
    default: position_ = start_; return 0;
  }
  int64_t target = base + distance;
  if (target < 0) target = 0;
  if (target > capacity) target = capacity;
  position_ = start_ + target;
  return static_cast<uint64_t>(target);
}

bool MemoryStream::setSize(uint64_t size) {
  if (size >= 0x100000000ull) MX_THROW(MxStatus::InvalidArgument);
  if (size > static_cast<uint64_t>(end_ - start_)) return false;
  // The capacity stays as it is. With 100 bytes, setSize(40) moves the position to 40 and clears
  // bytes 40 to 99; setSize(0) clears the whole block.
  position_ = start_ + size;
  std::memset(position_, 0, end_ - position_);
  return true;
}

uint32_t MemoryStream::getStat(MxStat* stat) {
  if (stat) {
    stat->setUsageMask(0);
    stat->setSize(static_cast<uint64_t>(end_ - start_));
  }
  return 0x25E | (position_ == end_ ? MxStreamCaps::AtEnd : 0);
}

// Null data makes the stream allocate its own block of size bytes.
MxPtr<MxStream> mxCreateMemoryStream(void* data, uint32_t size) {
  if (size == 0) MX_THROW(MxStatus::InvalidArgument);
  MemoryStream* stream = new (std::nothrow) MemoryStream(data, size);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(stream);
}
