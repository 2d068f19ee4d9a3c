#pragma once
// Decrypts a ZIP item encrypted with the published AES scheme (compression method 99, extra
// field 0x9901) and checks its authentication code. Reading only; answers class id 191.
#include <openssl/evp.h>

#include "MxArchive/MxBuffer.h"
#include "core/FilteredStream.h"
#include "crypto/ZipCipherItem.h"

// PBKDF2 (RFC 2898) with HMAC-SHA1, as the scheme derives its keys; false when it fails.
bool pbkdf2HmacSha1(const void* password, uint32_t length, const void* salt, uint32_t saltLength,
                    uint32_t iterations, uint8_t* out, uint32_t outLength);

class WinZipDecryptStream : public FilteredStream {
 public:
  // The filter, or empty when the password is wrong, longer than 128 bytes or the item's
  // strength unknown. header belongs to the caller and keeps the salt and the verification
  // value across attempts: when empty they are read from the source (fewer: 502). An item too
  // short for salt, verification value and authentication code is corrupt (502).
  static MxPtr<MxStream> create(MxStream* source, const void* password, uint32_t length, ZipCipherItem* item,
                                MxBuffer& header, uint32_t chunkSize);
  ~WinZipDecryptStream() override;

  void* getInterface(uint32_t id) override;
  // Reading the last encrypted byte checks the authentication code: a mismatch, or a code
  // cut short, fails that read with 1107 (the data must not be taken as good).
  uint32_t read(void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override { return 0; }
  uint32_t getStat(MxStat* stat) override;
  // 1107 until the whole data was read and the code matched, then 0.
  uint32_t getAuthStatus() const { return authStatus_; }

 private:
  WinZipDecryptStream(MxStream* source, uint32_t chunkSize);
  bool initialise(const uint8_t* password, uint32_t length, int mode, const uint8_t* header);
  void nextCounter();
  void decrypt(uint8_t* data, uint32_t n);
  // Compares the code that follows the data; throws 1107 when it differs.
  void checkAuthentication();
  void wipe();

  EVP_CIPHER_CTX* aes_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  uint8_t counter_[16] = {};
  uint8_t stream_[16] = {};
  uint32_t streamPos_ = 16;
  MxBuffer chunk_;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
  uint32_t authStatus_ = 1107;
};
