#pragma once
// A certificate search: asks the stores the caller added, in order, then the session's "MY",
// "AddressBook" and "ROOT" stores the sources name, and answers the first certificate found.
// Answers 43 and 177.
#include <vector>

#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxSession.h"

class CertSearch : public MxObjectImpl<MxCertificateSearch> {
 public:
  explicit CertSearch(MxSession* session);
  ~CertSearch() override;

  void* getInterface(uint32_t id) override;
  MxPtr<MxCertificate> findByIssuerSerial(const void* issuer, uint32_t issuerLength, const void* serial,
                                          uint32_t serialLength, uint32_t sources) override;
  MxPtr<MxCertificate> findByName(const char16_t* name, uint32_t flags) override;
  MxPtr<MxCertificate> findByKeyHash(const void* hash, uint32_t length, uint32_t hashAlgorithm,
                                     uint32_t sources) override;
  void addStore(MxCertificateStore* store) override;
  void clearStores() override;

 private:
  template <class Find>
  MxPtr<MxCertificate> searchAll(uint32_t sources, Find find);
  // The system store of the source bit (index 0 "MY", 1 "AddressBook", 2 "ROOT"), made on
  // first need; empty when it cannot be opened now.
  MxCertificateStore* systemStore(int index);

  MxPtr<MxCertificateStore> my_;
  MxPtr<MxCertificateStore> addressBook_;
  MxPtr<MxCertificateStore> root_;
  std::vector<MxPtr<MxCertificateStore>> stores_;
  MxPtr<MxSession> session_;
};
