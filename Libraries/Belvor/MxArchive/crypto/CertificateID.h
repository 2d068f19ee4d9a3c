#pragma once
// A certificate named by its issuer name and serial number, the way signatures refer to their
// signer. Not counted: it lives as a member or local of its user.
//
// Saved forms (little-endian): form 1 (compact) u16 issuer length, issuer, u16 serial length,
// serial; form 0 (wide) u32 total - 4 (twice), u32 issuer length, issuer, u32 serial length,
// serial. Other forms write and read nothing.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxPersistMemory.h"

class CertificateID : public MxPersistMemory {
 public:
  CertificateID() = default;
  CertificateID(const CertificateID& other) = default;
  CertificateID& operator=(const CertificateID& other) = default;
  virtual ~CertificateID() = default;

  uint32_t sizeMax(uint32_t form) override;
  uint32_t load(const void* data, uint32_t size, uint32_t form) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t form) override;

  // The encoded issuer name as the certificate holds it; 104 for no bytes.
  void setIssuer(const void* bytes, uint32_t length);
  // The serial number least significant byte first; 104 for no bytes.
  void setSerial(const void* bytes, uint32_t length);
  const uint8_t* getIssuer() const { return issuer_; }
  uint32_t getIssuerLength() const { return issuer_.size(); }
  const uint8_t* getSerial() const { return serial_; }
  uint32_t getSerialLength() const { return serial_.size(); }

  // Same issuer bytes and the same serial; a stored serial that carries one more sign byte
  // (0x00 above a most significant byte with its high bit set) still matches.
  bool isEqual(const void* issuer, uint32_t issuerLength, const void* serial, uint32_t serialLength) const;

 private:
  MxBuffer issuer_;
  MxBuffer serial_;
};
