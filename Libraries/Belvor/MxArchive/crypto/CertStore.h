#pragma once
// A certificate store: one of the user's system stores, a memory store, a store file or a
// store rebuilt from its saved PKCS#7 form. Hands its certificates out as certificate objects
// (cached, sorted by display name), finds them by issuer and serial, name or key hash, adds
// and removes them, and finds a certificate's issuer along a chain of stores that ends in the
// trusted root store. Answers 8, 116 and 198 with the store and 35 with its saved form.
#include <vector>

#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxPersistMemory.h"
#include "crypto/CertStoreHandle.h"
#include "crypto/CryptoCert.h"

class CertStore : public MxObjectImpl<MxCertificateStoreRb>, public MxPersistMemory {
 public:
  // context null: a context of its own (flags 5).
  CertStore(CertlibContext* context, MxCertificateStore* next);
  ~CertStore() override;
  // The store behind an object that answers 116, or null.
  static CertStore* from(MxObject* object);

  void* getInterface(uint32_t id) override;
  void addCertificate(MxCertificate* certificate, uint32_t disposition) override;
  void addStore(MxCertificateStore* other) override;
  void getCertificates(MxPtr<MxObjectIterator<MxCertificate>>& out) override;
  MxPtr<MxCertificate> findByIssuerSerial(const void* issuer, uint32_t issuerLength, const void* serial,
                                          uint32_t serialLength) override;
  MxPtr<MxCertificate> findByName(const char16_t* name, uint32_t flags) override;
  MxPtr<MxCertificate> findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm) override;
  void open(const char16_t* name, uint32_t kind) override;
  MxPtr<MxCertificateStore> getNext() override { return next_; }
  MxPtr<MxCertificate> findIssuer(MxCertificate* target, uint32_t* errors, uint32_t* info) override;
  uint32_t getKind() override { return kind_; }
  void* getHandle() override;
  void clearCaches() override;
  void checkOpen() override;
  void setNext(MxCertificateStore* next) override;
  bool removeCertificate(MxCertificate* certificate);

  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  void close();
  CertlibContext* libraryContext() const { return context_; }

 private:
  void loadCache();
  void buildSubjectIndex();
  CertStore* findRootStore();
  CertlibStore* handleOrNull() const { return holder_ ? holder_->handle() : nullptr; }

  CertlibContext* context_ = nullptr;
  MxPtr<CertStoreHandle> holder_;
  bool dirty_ = false;
  std::vector<MxPtr<CryptoCert>> certificates_;
  std::vector<CryptoCert*> subjectIndex_;
  MxPtr<MxCertificateStore> next_;
  uint32_t kind_ = 0;
};

// A new store over the library context (null: one of its own), chained to next (101 without
// memory).
MxPtr<CertStore> createCertStore(CertlibContext* context, MxCertificateStore* next);
