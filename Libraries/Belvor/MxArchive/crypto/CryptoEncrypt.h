/*
 * Encrypting transform that answers kind 3 for software and provider keys alike.
 */
#pragma once
#include "crypto/CryptoCrypt.h"

class CryptoEncrypt : public CryptoCrypt {
 public:
  using CryptoCrypt::CryptoCrypt;
  uint32_t getKind() override { return 3; }
  uint32_t transform(const void* source, uint32_t length, void* destination, uint32_t capacity,
                     bool final) override;
};
