#pragma once
// Cipher transforms over one CryptoKey: CryptoEncrypt and CryptoDecrypt. A block cipher
// chains across calls until a call with final set. Transforms write straight into the
// caller's buffers.
#include "MxArchive/MxCrypto.h"
#include "crypto/CryptoKey.h"

class CryptoCrypt : public MxObjectImpl<MxDataTransform> {
 public:
  explicit CryptoCrypt(CryptoKey* key);

  void* getInterface(uint32_t id) override;
  uint32_t getInputBlockSize() override;
  uint32_t getOutputBlockSize() override;

 protected:
  // The common checks of every transform call (103, 102, 104).
  void checkCall(const void* source, uint32_t length, const void* destination, uint32_t capacity);
  // Software keys: what the cipher context can write for length more bytes (held bytes plus
  // length, rounded down to blocks, plus the padding block of a final encryption) must fit
  // capacity (104). A final decryption writes no more than that, since it strips padding.
  void checkSoftwareRoom(uint32_t length, uint32_t capacity, bool padBlock);
  // Software keys: the checks, the key's cipher context started with its IV on the first call
  // of this transform (direction 1 encrypts), and the update; answers the bytes produced.
  uint32_t softwareUpdate(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity, int direction,
                          bool padBlock);

  MxPtr<CryptoKey> key_;
  bool started_ = false;
};

// Answers an encrypting or decrypting transform over the key, with the IV and salt set on
// the key (they hold for every transform over it).
MxPtr<MxDataTransform> createTransform(bool encrypt, CryptoKey* key, const void* iv, uint32_t ivLength,
                                       const void* salt, uint32_t saltLength);
