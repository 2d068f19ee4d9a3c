/*
 * Owns one block of task memory together with its byte count. Memory arrives by fresh allocation,
 * by copying or by adopting a caller's block, and leaves through release() or detach(). Block and
 * size change together, so an empty buffer is a null pointer with size 0. Adopted blocks must suit
 * ostp::taskMemFree, because release() hands them to it.
 */
#include "MxArchive/MxBuffer.h"

#include <cstring>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "ostplatform/taskmem.h"

MxBuffer::MxBuffer() : size_(0), data_(nullptr) {}

MxBuffer::MxBuffer(const MxBuffer& other) : size_(0), data_(nullptr) {
  if (other.size_) assign(other.data_, other.size_);
}

MxBuffer& MxBuffer::operator=(const MxBuffer& other) {
  // Without this check, self-assignment would free the block it is about to copy.
  if (this != &other) {
    release();
    if (other.size_) assign(other.data_, other.size_);
  }
  return *this;
}

MxBuffer::~MxBuffer() { release(); }

void MxBuffer::release() {
  ostp::taskMemFree(data_);
  data_ = nullptr;
  size_ = 0;
}

void* MxBuffer::allocate(uint32_t size, bool zeroFill) {
  // The old block goes first, so a zero size or a failed allocation throws with the buffer already
  // empty.
  release();
  if (size == 0) MX_THROW(MxStatus::InvalidArgument);
  void* block = ostp::taskMemAlloc(size);
  if (!block) MX_THROW(MxStatus::NoMemory);
  if (zeroFill) std::memset(block, 0, size);
  data_ = block;
  size_ = size;
  return data_;
}

void* MxBuffer::assign(const void* source, uint32_t size) {
  if (size == 0) {
    if (source) MX_THROW(MxStatus::InvalidArgument);
    release();
    return nullptr;
  }
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  // The source may lie inside the current block: copy before letting go of it.
  void* block = ostp::taskMemAlloc(size);
  if (!block) MX_THROW(MxStatus::NoMemory);
  std::memcpy(block, source, size);
  release();
  data_ = block;
  size_ = size;
  return data_;
}

// Without copy the buffer takes over the block itself; if this throws, ownership stays with the
// caller.
void* MxBuffer::assign(void* source, uint32_t size, bool copy) {
  if (copy) return assign(static_cast<const void*>(source), size);
  if (size == 0) {
    if (source) MX_THROW(MxStatus::InvalidArgument);
    release();
    return nullptr;
  }
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  // Adopting the block already held only changes its size; releasing it here would leave data_
  // dangling.
  if (source != data_) release();
  data_ = source;
  size_ = size;
  return data_;
}

// The caller becomes the owner and must free the block as task memory.
void* MxBuffer::detach() {
  void* block = data_;
  data_ = nullptr;
  size_ = 0;
  return block;
}

void MxBuffer::zeroMemory() {
  if (data_) std::memset(data_, 0, size_);
}

uint32_t MxBuffer::size() const { return size_; }
MxBuffer::operator unsigned long() const { return size_; }
void* MxBuffer::base() { return data_; }
const void* MxBuffer::base() const { return data_; }
MxBuffer::operator uint8_t*() { return static_cast<uint8_t*>(data_); }
MxBuffer::operator const uint8_t*() const { return static_cast<const uint8_t*>(data_); }
MxBuffer::operator char*() { return static_cast<char*>(data_); }
MxBuffer::operator const char*() const { return static_cast<const char*>(data_); }
MxBuffer::operator char16_t*() { return static_cast<char16_t*>(data_); }
MxBuffer::operator const char16_t*() const { return static_cast<const char16_t*>(data_); }
MxBuffer::operator void*() { return data_; }
MxBuffer::operator const void*() const { return data_; }
bool MxBuffer::operator!() const { return data_ == nullptr; }

// Indexes outside the block read as 0: with size 3, index 2 gives the last byte, while 3 and -1
// give 0.
uint8_t MxBuffer::operator[](int32_t index) const {
  if (index < 0) return 0;
  return (*this)[static_cast<uint32_t>(index)];
}

uint8_t MxBuffer::operator[](uint32_t index) const {
  if (index >= size_) return 0;
  return static_cast<const uint8_t*>(data_)[index];
}
