/*
 * Converts a signature record to and from its flat byte form. The low byte of version steers
 * sizeMax, save and load alike: it picks the signer's form and whether the version 2 tail is
 * present, so version must be set before sizes are asked for.
 */
#include "crypto/CAVMethod.h"

#include <cstring>
#include <vector>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// Thrown by load when the low byte of the version is neither 1 nor 2.
constexpr uint32_t kUnknownVersion = 1111;

void put16(uint8_t*& p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}

}  // namespace

uint32_t CAVMethod::sizeMax(uint32_t) {
  // The 8 is four 16-bit fields: version, hash algorithm and two lengths. A 20-byte signer and a
  // 128-byte signature give 156; in version 2 a 10-byte block adds 14.
  uint32_t size = 8 + signer.sizeMax(signerForm()) + signature.size();
  if ((version & 0xFF) == 2) size += 4 + version2Block.size();
  return size;
}

uint32_t CAVMethod::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  // Only the low byte is written, though load keeps both: 0x0102 loads as version 2 and is saved
  // as 0x0002.
  put16(p, version & 0xFF);
  put16(p, hashAlgorithm);
  const uint32_t n = signer.sizeMax(signerForm());
  put16(p, n);
  if (n) p += signer.save(p, n, signerForm());
  put16(p, signature.size());
  if (signature.size()) std::memcpy(p, signature.base(), signature.size());
  p += signature.size();
  if ((version & 0xFF) == 2) {
    put16(p, version2Value);
    put16(p, version2Block.size());
    if (version2Block.size()) std::memcpy(p, version2Block.base(), version2Block.size());
    p += version2Block.size();
  }
  return static_cast<uint32_t>(p - static_cast<uint8_t*>(buffer));
}

uint32_t CAVMethod::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t at = 0;
  auto u16 = [&]() {
    // at never passes size, so size - at cannot wrap.
    if (size - at < 2) MX_THROW(MxStatus::InvalidArgument);
    const uint32_t v = p[at] | (p[at + 1] << 8);
    at += 2;
    return static_cast<uint16_t>(v);
  };
  auto bytes = [&](MxBuffer& out, uint32_t n) {
    if (size - at < n) MX_THROW(MxStatus::InvalidArgument);
    if (n) out.assign(p + at, n);
    else out.release();
    at += n;
  };
  const uint16_t v = u16();
  if ((v & 0xFF) == 0 || (v & 0xFF) > 2) MX_THROW(kUnknownVersion);
  // Must be set before signer.load, because signerForm reads it.
  version = v;
  hashAlgorithm = u16();
  const uint32_t n = u16();
  if (size - at < n) MX_THROW(MxStatus::InvalidArgument);
  if (n == 0) MX_THROW(MxStatus::NullObject);
  signer.load(p + at, n, signerForm());
  at += n;
  // A version 1 record may end right after the signer.
  if (size - at >= 2) bytes(signature, u16());
  if ((version & 0xFF) == 2) {
    version2Value = u16();
    bytes(version2Block, u16());
  }
  // The bytes consumed, so a caller can go on to what follows the record.
  return at;
}
