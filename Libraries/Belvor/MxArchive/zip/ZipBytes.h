#pragma once
// Little-endian fields of the ZIP records, read from and written to memory. The reader knows
// how many bytes of its record are left and raises the record's own status instead of
// reading past them, so a damaged or hostile length never leaves the record.
#include <cstdint>
#include <cstring>

#include "core/MxThrow.h"

namespace zipbytes {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }

inline uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}
inline uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 4;
}
inline uint8_t* put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 8;
}
inline uint8_t* putBytes(uint8_t* p, const void* data, uint32_t n) {
  if (n) std::memcpy(p, data, n);
  return p + n;
}

// Reads fields of one record in order; a read past its end raises the status.
class Reader {
 public:
  Reader(const uint8_t* p, uint64_t size, uint32_t status) : p_(p), left_(size), status_(status) {}
  uint16_t u16() { return get16(take(2)); }
  uint32_t u32() { return get32(take(4)); }
  uint64_t u64() { return get64(take(8)); }
  const uint8_t* bytes(uint64_t n) { return take(n); }
  void skip(uint64_t n) { take(n); }
  uint64_t left() const { return left_; }
  const uint8_t* position() const { return p_; }

 private:
  const uint8_t* take(uint64_t n) {
    if (n > left_) MX_THROW(status_);
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  const uint8_t* p_;
  uint64_t left_;
  uint32_t status_;
};

}  // namespace zipbytes
