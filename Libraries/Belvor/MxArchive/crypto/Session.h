#pragma once
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxString.h"
#include "crypto/CertLibrary.h"

class Session : public MxObjectImpl<MxSessionRb> {
 public:
  explicit Session(const char16_t* creationText);
  ~Session() override;

  void* getInterface(uint32_t id) override;
  const char16_t* getCreationText() override { return creationText_.isEmpty() ? u"" : static_cast<const char16_t*>(creationText_); }
  MxPtr<MxCompressMethodIterator> createCompressMethodIterator(uint32_t mask) override;
  MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) override;
  const char16_t* getName() override { return name_.isEmpty() ? u"" : static_cast<const char16_t*>(name_); }
  void setName(const char16_t* name) override;
  uint32_t getOptions() override { return options_; }
  void setOptions(uint32_t set, uint32_t clear) override;
  void setPasswordListener(MxPasswordListener* listener) override;
  MxPtr<MxObject> createObject(uint32_t id) override;
  CertlibContext* getCertLibraryContext() override;
  uint16_t setCryptoMode(uint16_t mode) override;
  uint16_t getCryptoMode() override;
  bool isRestrictedModeAvailable() override { return true; }

  // The session's crypto session, made on first use; the ZIP reader and writer take it.
  MxPtr<MxCryptoSimpleSession> getCryptoSession();
  // A store of the kind (1 to 5 system stores, kept one per kind; 32 memory; 33 file; 0 with
  // no parameter: unopened), chained to "CA" (and "CA" to "ROOT") for issuer searches.
  MxPtr<MxCertificateStore> createCertificateStore(uint32_t kind, const char16_t* parameter);
  // The session's own memory store, made once.
  MxPtr<MxCertificateStore> getOwnStore();
  // What the certificate library calls for a password (purpose 1: to protect an export).
  static void passwordCallback(const char16_t* fileName, uint32_t purpose, char* buffer, uint32_t capacity,
                               void* data);

 private:
  uint32_t options_ = 0;
  MxString creationText_;
  MxString name_;
  CertlibContext* libraryContext_ = nullptr;  // belongs to the crypto session's provider
  uint32_t libraryFlags_ = 0;
  MxPtr<MxCryptoSimpleSession> cryptoSession_;
  MxPtr<MxPasswordListener> listener_;
  uint16_t cryptoMode_ = 0;
  MxPtr<MxCertificateStore> systemStores_[5];
  MxPtr<MxCertificateStore> ownStore_;
};
