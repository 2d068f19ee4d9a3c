/*
 * Holds an issuer name and a serial number as raw bytes, converts them to and from two saved
 * layouts, and compares them with a certificate's values. sizeMax gives the length that save
 * requires, and load reads the same layouts back.
 */
#include "crypto/CertificateID.h"

#include <cstring>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// Writes the low byte first: 0x1234 in two bytes becomes 34 12.
void putLe(uint8_t* p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLe(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The extra bytes are two 2-byte lengths, or four 4-byte fields. A 100-byte issuer and an 8-byte
// serial need 112 or 124.
uint32_t CertificateID::sizeMax(uint32_t form) {
  const uint32_t parts = issuer_.size() + serial_.size();
  return form != 0 ? parts + 4 : parts + 16;
}

uint32_t CertificateID::save(void* buffer, uint32_t size, uint32_t form) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  const uint32_t need = sizeMax(form);
  if (size < need) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  const uint32_t i = issuer_.size(), s = serial_.size();
  if (form == 1) {
    putLe(p, i, 2);
    if (i) std::memcpy(p + 2, issuer_.base(), i);
    putLe(p + 2 + i, s, 2);
    if (s) std::memcpy(p + 4 + i, serial_.base(), s);
  } else if (form == 0) {
    // Both leading fields count everything after the first one: 120 for a total of 124.
    putLe(p, need - 4, 4);
    putLe(p + 4, need - 4, 4);
    putLe(p + 8, i, 4);
    if (i) std::memcpy(p + 12, issuer_.base(), i);
    putLe(p + 12 + i, s, 4);
    if (s) std::memcpy(p + 16 + i, serial_.base(), s);
  }
  return need;
}

uint32_t CertificateID::load(const void* data, uint32_t size, uint32_t form) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  if (form != 0 && form != 1) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  const int width = form == 1 ? 2 : 4;
  // The wide form's two leading totals are skipped without being compared with size.
  uint32_t pos = form == 1 ? 0 : 8;
  // Reads one length-prefixed part; a length of 0 leaves the part as it was.
  auto readPart = [&](MxBuffer& part) {
    if (size - pos < uint32_t(width)) MX_THROW(MxStatus::InvalidArgument);
    const uint32_t n = getLe(p + pos, width);
    pos += width;
    // Comparing with the bytes left, rather than adding n to pos, cannot overflow on a huge
    // length.
    if (n > size - pos) MX_THROW(MxStatus::InvalidArgument);
    if (n) part.assign(p + pos, n);
    pos += n;
  };
  // Must come before the first readPart, whose unsigned size - pos would wrap if pos were larger.
  if (size < pos) MX_THROW(MxStatus::InvalidArgument);
  readPart(issuer_);
  readPart(serial_);
  // The count of bytes used; trailing data is ignored.
  return pos;
}

void CertificateID::setIssuer(const void* bytes, uint32_t length) {
  if (!bytes || length == 0) MX_THROW(MxStatus::InvalidArgument);
  issuer_.assign(bytes, length);
}

void CertificateID::setSerial(const void* bytes, uint32_t length) {
  if (!bytes || length == 0) MX_THROW(MxStatus::InvalidArgument);
  serial_.assign(bytes, length);
}

bool CertificateID::isEqual(const void* issuer, uint32_t issuerLength, const void* serial,
                            uint32_t serialLength) const {
  // Empty parts never match, not even each other.
  if (issuerLength == 0 || issuerLength != issuer_.size() || !issuer ||
      std::memcmp(issuer, issuer_.base(), issuerLength) != 0)
    return false;
  if (serialLength == 0 || !serial) return false;
  const auto* given = static_cast<const uint8_t*>(serial);
  const uint32_t stored = serial_.size();
  // The tolerance runs one way: given 01 90 matches stored 01 90 00, but given 01 10 does not
  // match stored 01 10 00.
  if (serialLength == stored) return std::memcmp(given, serial_.base(), stored) == 0;
  // A serial whose top bit is set is stored with a 0x00 sign byte above it by some encoders.
  return stored == serialLength + 1 && (given[serialLength - 1] & 0x80) != 0 &&
         serial_[serialLength] == 0 && std::memcmp(given, serial_.base(), serialLength) == 0;
}
