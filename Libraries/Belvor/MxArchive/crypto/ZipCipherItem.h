#pragma once
// What the ZIP ciphers read of the item they encrypt or decrypt. The ZIP item implements it
// and hands itself to the cipher factories; the crypto layer knows nothing else of ZIP items.
#include <cstdint>

class ZipCipherItem {
 public:
  // General-purpose flags: bit 0 encrypted, bit 3 sizes and CRC-32 in a data descriptor,
  // bit 6 strong encryption.
  virtual uint16_t getGeneralFlags() = 0;
  // The modification date as DOS date << 16 | DOS time (0 when the item has no date).
  virtual uint32_t getDosDateTime() = 0;
  virtual uint32_t getCrc() = 0;
  // Including any encryption header and trailer.
  virtual uint64_t getCompressedSize() = 0;
  // The algorithm id of the item's encryption: for a WinZip AES item 0x660E, 0x660F or 0x6610
  // by its strength, for a strongly encrypted item the id of its header, 1 for traditional
  // encryption, 0 for none. keyBits and flags may be null.
  virtual uint32_t getEncryption(uint32_t* keyBits, uint32_t* flags) = 0;

 protected:
  ~ZipCipherItem() = default;
};
