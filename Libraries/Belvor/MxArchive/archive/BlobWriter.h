#pragma once
// Writes the little-endian fields of a persisted blob into a buffer the caller has checked
// against sizeMax.
#include <cstdint>
#include <cstring>

#include "MxArchive/MxString.h"

class BlobWriter {
 public:
  explicit BlobWriter(void* buffer) : start_(static_cast<uint8_t*>(buffer)), p_(start_) {}

  void u8(uint32_t v) { *p_++ = static_cast<uint8_t>(v); }
  void u16(uint32_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(const void* data, uint32_t n) {
    if (n) std::memcpy(p_, data, n);
    p_ += n;
  }
  // A UTF-16 text without terminator, after its byte length as a u16.
  void text16(const MxString& text) {
    const uint32_t n = text.length() * 2;
    u16(n);
    for (uint32_t i = 0; i < text.length(); ++i) u16(text.str()[i]);
  }
  // Room for a record that saves itself; the caller advances by what it wrote.
  uint8_t* position() { return p_; }
  void skip(uint32_t n) { p_ += n; }
  uint32_t written() const { return static_cast<uint32_t>(p_ - start_); }

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }

  uint8_t* start_;
  uint8_t* p_;
};
