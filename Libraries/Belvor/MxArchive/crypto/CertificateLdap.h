#pragma once
// An LDAP directory searched for certificates: a directory connection of the certificate
// library over the session's library context, and the base DN searches start from. Searches
// hand the certificates found out as an iterator of certificate objects outside any store.
// Answers 50 and 187.
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxString.h"
#include "crypto/CertLibrary.h"

class CertificateLdap : public MxObjectImpl<MxCertificateLdap> {
 public:
  explicit CertificateLdap(CertlibContext* context);
  ~CertificateLdap() override;

  void* getInterface(uint32_t id) override;
  bool connect(const char16_t* host, uint32_t port, const char16_t* user, const char16_t* password,
               uint32_t reserved, uint32_t flags) override;
  void disconnect() override;
  const char16_t* getBaseDn() override;
  void setBaseDn(const char16_t* baseDn) override;
  void search(MxPtr<MxObjectIterator<MxCertificate>>& out, const char16_t* baseDn, uint32_t scope,
              uint32_t filterKind, const char16_t* filterValue, uint32_t selection) override;
  uint32_t getLastResult() override;
  void setLimits(uint32_t timeoutMilliseconds, uint32_t maxMessageBytes) override;

 private:
  CertlibContext* context_ = nullptr;
  CertlibLdap* connection_ = nullptr;
  MxString baseDn_;
  uint32_t timeoutMs_ = 0;   // 0: the library's default
  uint32_t maxMessage_ = 0;  // 0: the library's default
};

// A new directory over the library context (104 without one); out stays empty when it cannot
// be allocated.
void createCertificateLdap(MxPtr<MxCertificateLdap>& out, CertlibContext* context);
