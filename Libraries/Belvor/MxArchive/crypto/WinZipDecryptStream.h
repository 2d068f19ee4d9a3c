#pragma once
// Decrypts a ZIP item encrypted with the published AES scheme (compression method 99, extra
// field 0x9901) and checks its authentication code. Reading only; answers class id 191.
#include <openssl/evp.h>

#include <vector>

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
  // cut short, fails that read with 1107 (the data must not be taken as good). A source that
  // ends before the item's data do fails the read that meets its end with 405.
  // An item whose sizes follow its data (data descriptor, no compressed size) is read from a
  // scan that ends neither at the data nor at the code: the code's length of the bytes read
  // last is held back (they are the code when the data end where the source does).
  uint32_t read(void* buffer, uint32_t count) override;
  // Offset 0 from the current position answers it. An open-ended item also steps back by bytes
  // handed out (at most 64 KiB): a decoder gives back what it read beyond its data; nothing
  // more is read through the filter then.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  // Once the data were decoded to their end: the rest of the data is read and the code after
  // it checked (throws 1107 when it differs). An open-ended item's data ended where its decoder
  // stopped: the bytes held back go back to the source and the code is read from there.
  void finishData();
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
  // Open-ended items: the code is what the stored bytes end with.
  uint32_t readOpenEnded(uint8_t* out, uint32_t count);
  void authenticate(size_t count);
  void compareCode(const uint8_t* stored, uint32_t length);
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
  bool openEnded_ = false;
  bool finished_ = false;     // the code was compared
  bool steppedBack_ = false;  // the end of the data is known: nothing more is read
  bool sourceEnded_ = false;
  std::vector<uint8_t> held_;             // read, not decrypted yet: perhaps the code
  std::vector<uint8_t> unauthenticated_;  // handed out, not in the code yet: a step back takes them out
};
