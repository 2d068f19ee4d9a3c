#pragma once
// The ZIP strong-encryption method record: master methods (content algorithm, processing
// flags, master key, encrypted random data) and file methods (one item's key and password
// validation data).
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCrypto.h"
#include "crypto/CryptoKey.h"
#include "crypto/CryptoProvider.h"

class CryptoMethod : public MxObjectImpl<MxCryptoMethod> {
 public:
  explicit CryptoMethod(CryptoProvider* provider);
  ~CryptoMethod() override;

  void* getInterface(uint32_t id) override;
  uint32_t sizeMax(uint32_t kind) override;
  uint32_t load(const void* data, uint32_t length, uint32_t expectedKind) override;
  uint32_t save(void* buffer, uint32_t capacity, uint32_t kind) override;
  void setAlgorithm(uint16_t flags, MxCryptoAlg* algorithm) override;
  void setAlgorithmId(uint16_t flags, uint32_t algId, uint32_t keyBits) override;
  uint32_t getStatus(uint16_t* flags) override;
  MxPtr<MxCryptoAlg> getAlgorithm() override;
  uint32_t getVersionNeeded() override;
  uint32_t prepareKey(const void* password, uint32_t length) override;
  void setCertificateStore(uint32_t option, void* store) override;
  void createFileMethod(MxPtr<MxCryptoMethod>& out, const void* iv, uint32_t ivLength) override;
  void createEncryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) override;
  void createDecryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) override;
  bool verifyPassword(MxDataTransform* decryptor, uint32_t furtherLength, const void* further) override;
  bool matchesRecord(const void* record, uint32_t length, uint32_t kind) override;
  uint16_t getFlags() override;

  MxPtr<CryptoKey> getKey() const { return key_; }

 private:
  bool isFileMethod() const { return static_cast<bool>(master_); }
  MxCryptoAlg* keyAlgorithm() const { return keyWrap_ ? keyWrap_.get() : algorithm_.get(); }
  uint32_t saveMaster(uint8_t* out, uint32_t kind);
  // The random data under this IV: made and encrypted by the first item of a writer,
  // decrypted from the encrypted random data by everyone else.
  void randomData(MxBuffer& random, const void* iv, uint32_t ivLength);
  void decryptRandomData(MxBuffer& random, const void* iv, uint32_t ivLength);
  // One entry per certificate of the recipient store: the public-key hash and the master key
  // wrapped under that public key. A certificate that cannot be used goes to the
  // failed-recipient store when there is one; otherwise its status is raised.
  void buildRecipients(CryptoKey* master);
  // The master key from the entry of the first certificate of the recipient store whose key
  // container opens it, or empty.
  MxPtr<CryptoKey> findRecipientKey();
  void closeRecipientStore();

  MxPtr<CryptoProvider, MxCryptoProvider> provider_;
  MxPtr<MxCryptoAlg> algorithm_;
  MxPtr<MxCryptoAlg> keyWrap_;
  MxPtr<CryptoMethod, MxCryptoMethod> master_;
  MxPtr<CryptoKey> key_;
  MxBuffer erd_;
  MxBuffer validation_;
  uint32_t state_ = 0;
  uint16_t flags_ = 0;
  void* failedStore_ = nullptr;
  void* recipientStore_ = nullptr;
  bool ownsStore_ = true;
  uint16_t hashAlgorithm_ = 0x8004;
  uint16_t hashSize_ = 0;
  std::vector<MxBuffer> recipients_;
};
