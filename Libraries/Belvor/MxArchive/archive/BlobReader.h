#pragma once
// Reads the little-endian fields of a persisted blob. Every read checks the bytes left and
// fails with 104 before it would pass the end, so a loader that stores each field as it
// reads it keeps what came before a truncation.
#include <cstdint>
#include <string>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "core/MxThrow.h"
#include "core/StreamFields.h"

class BlobReader {
 public:
  BlobReader(const void* data, uint32_t size)
      : start_(static_cast<const uint8_t*>(data)), p_(start_), left_(size) {}

  uint8_t u8() {
    uint8_t v;
    p_ = readUInt8(p_, left_, v);
    return v;
  }
  uint16_t u16() {
    uint16_t v;
    p_ = readUInt16(p_, left_, v, true);
    return v;
  }
  uint32_t u32() {
    uint32_t v;
    p_ = readUInt32(p_, left_, v, true);
    return v;
  }
  uint64_t u64() {
    uint64_t v;
    p_ = readUInt64(p_, left_, v, true);
    return v;
  }
  // n bytes in place (104 when fewer are left); the reader moves past them.
  const uint8_t* take(uint32_t n) {
    if (n > left_) MX_THROW(MxStatus::InvalidArgument);
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  // A UTF-16 text of n bytes (an odd last byte is dropped).
  void text16(MxString& out, uint32_t n) {
    const uint8_t* at = take(n);
    std::u16string text(n / 2, u'\0');
    for (uint32_t i = 0; i < n / 2; ++i)
      text[i] = static_cast<char16_t>(at[2 * i] | (at[2 * i + 1] << 8));
    // A NUL inside the text ends it, as it would for every reader of the text.
    out.empty();
    out.append(text.c_str());
  }
  // A text after its u16 byte length.
  void text16(MxString& out) { text16(out, u16()); }
  const uint8_t* position() const { return p_; }
  uint32_t left() const { return left_; }
  uint32_t consumed() const { return static_cast<uint32_t>(p_ - start_); }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  uint32_t left_;
};
