#pragma once
// The statistical model and range coder behind method 98: PPM with information inheritance
// (variant I, revision 1), its memory sub-allocator of 12-byte units over one block, and the
// carry-less range coder. All model memory lives in the block; the coder never allocates.
//
// Model records are kept in the block at byte offsets and read and written through small
// accessors, so their layout is the one the format depends on (a context's frequency sum
// shares its bytes with the state of a one-symbol context).
#include <cstdint>

// Where the coder takes its bytes from and puts them to.
class PpmdByteIn {
 public:
  // The next byte, or -1 at the end.
  virtual int readByte() = 0;

 protected:
  ~PpmdByteIn() = default;
};

class PpmdByteOut {
 public:
  virtual void writeByte(uint8_t value) = 0;

 protected:
  ~PpmdByteOut() = default;
};

// The model memory: one block of memoryMB x 2^20 bytes (plus a small guard).
struct PpmdAllocator {
  uint8_t* block = nullptr;
  uint32_t size = 0;  // bytes the model may use
};

inline constexpr uint32_t PpmdMaxMemoryMB = 256;
inline constexpr unsigned PpmdMinOrder = 2;
inline constexpr unsigned PpmdMaxOrder = 16;
// Restoration methods when the memory is full: start the model afresh, or cut it back.
inline constexpr unsigned PpmdRestart = 0;
inline constexpr unsigned PpmdCutOff = 1;

// Null when memoryMB is 0, above PpmdMaxMemoryMB, or the block cannot be obtained.
PpmdAllocator* ppmdAllocatorCreate(uint32_t memoryMB);
void ppmdAllocatorFree(PpmdAllocator* allocator);

// Encodes every byte of source, then the end mark, and flushes the coder.
void ppmdEncode(PpmdAllocator* allocator, PpmdByteOut& sink, PpmdByteIn& source, unsigned order,
                unsigned restorationMethod);

enum class PpmdDecodeResult {
  Ok,         // the end mark was reached and the coder finished cleanly
  BadData,    // a code no symbol or escape can produce, or a dirty finish
  TooShort,   // the input ended before the end mark
};

// Decodes into sink until the end mark. order is 2 to 16, restorationMethod 0 or 1.
PpmdDecodeResult ppmdDecode(PpmdAllocator* allocator, PpmdByteIn& source, PpmdByteOut& sink, unsigned order,
                            unsigned restorationMethod);
