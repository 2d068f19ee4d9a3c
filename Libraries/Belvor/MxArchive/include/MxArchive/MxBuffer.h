#pragma once
// An owned block of bytes. The block comes from the task allocator and is freed only by these
// members, so a buffer may be filled on one side of the library boundary and emptied on the
// other. Invariant: no block goes with size 0.
#include <cstdint>

#include "MxArchive/MxExport.h"

class MX_EXPORT MxBuffer {
 public:
  MxBuffer();
  MxBuffer(const MxBuffer& other);
  MxBuffer& operator=(const MxBuffer& other);
  ~MxBuffer();

  // Frees the block; the buffer is empty afterwards.
  void release();
  // Replaces the block by a new one of size bytes (zero-filled when asked). Size 0 throws
  // 104, a failed allocation 101; the old block is gone either way.
  void* allocate(uint32_t size, bool zeroFill = false);
  // Copies size bytes into a new block and answers it; a null source with size 0 empties
  // the buffer.
  void* assign(const void* source, uint32_t size);
  // copy false: adopts the task-allocated block (this buffer will free it).
  void* assign(void* source, uint32_t size, bool copy);
  // Hands the block to the caller, who frees it with the task allocator.
  void* detach();
  void zeroMemory();

  uint32_t size() const;
  operator unsigned long() const;
  void* base();
  const void* base() const;
  operator uint8_t*();
  operator const uint8_t*() const;
  operator char*();
  operator const char*() const;
  operator char16_t*();
  operator const char16_t*() const;
  operator void*();
  operator const void*() const;
  bool operator!() const;
  // Out-of-range indexes read as 0.
  uint8_t operator[](int32_t index) const;
  uint8_t operator[](uint32_t index) const;

 private:
  uint32_t size_;
  void* data_;
};
