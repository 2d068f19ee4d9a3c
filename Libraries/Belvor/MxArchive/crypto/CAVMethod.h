#pragma once
// The saved record of one signature: version, hash algorithm, the signer's issuer and serial
// number, the signature bytes and, from version 2, one more value and block. Not counted.
//
// Saved form (little-endian): u16 version, u16 hash algorithm, u16 signer length n, the signer
// (wide form in version 1, compact form in version 2), u16 signature length, signature; version
// 2 adds u16 value, u16 block length, block.
#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxPersistMemory.h"
#include "crypto/CertificateID.h"

class CAVMethod : public MxPersistMemory {
 public:
  CAVMethod() = default;
  CAVMethod(const CAVMethod&) = default;
  CAVMethod& operator=(const CAVMethod&) = default;
  virtual ~CAVMethod() = default;

  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  uint16_t version = 1;
  uint16_t hashAlgorithm = 0x8004;
  CertificateID signer;
  MxBuffer signature;
  uint16_t version2Value = 1;
  MxBuffer version2Block;

 private:
  uint32_t signerForm() const { return (version & 0xFF) == 2 ? 1 : 0; }
};
