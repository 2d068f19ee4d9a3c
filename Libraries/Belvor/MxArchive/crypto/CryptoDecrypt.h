/*
 * Decrypting transform whose kind is fixed at construction; createTransform picks 1, 5 or 3 from
 * the key.
 */
#pragma once
#include "crypto/CryptoCrypt.h"

class CryptoDecrypt : public CryptoCrypt {
 public:
  CryptoDecrypt(CryptoKey* key, uint32_t kind) : CryptoCrypt(key), kind_(kind) {}
  uint32_t getKind() override { return kind_; }
  uint32_t transform(const void* source, uint32_t length, void* destination, uint32_t capacity,
                     bool final) override;

 private:
  uint32_t kind_;
};
