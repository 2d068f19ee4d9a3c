/*
 * Runs certificate searches against a directory through one library connection at a time.
 * connect() closes the previous connection before it creates a new one and gives it the stored
 * limits, so setLimits() has to come before connect() to have an effect. search() needs a
 * connection, falls back on the stored base DN, and turns the library's result list into an
 * iterator of certificate objects before it frees the list.
 */
#include "crypto/CertificateLdap.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "core/ObjectIterator.h"
#include "crypto/CryptoCert.h"

CertificateLdap::CertificateLdap(CertlibContext* context) : context_(context) { certlibAddRefContext(context_); }

CertificateLdap::~CertificateLdap() {
  disconnect();
  // Comes after disconnect(), because the connection was created over this context.
  certlibReleaseContext(context_);
}

void* CertificateLdap::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::CertificateLdap:
    case MxClsid::CertificateLdap: return static_cast<MxCertificateLdap*>(this);
    default: return nullptr;
  }
}

bool CertificateLdap::connect(const char16_t* host, uint32_t port, const char16_t* user, const char16_t* password,
                              uint32_t reserved, uint32_t flags) {
  disconnect();
  connection_ = certlibLdapCreate(context_);
  if (!connection_) return false;
  certlibLdapSetLimits(connection_, timeoutMs_, maxMessage_);
  // A failed connect keeps connection_, so getLastResult() can still ask it for the result; the
  // next connect() or disconnect() closes it.
  return certlibLdapConnect(connection_, host, port, user, password, reserved, flags) == 1;
}

void CertificateLdap::disconnect() {
  if (!connection_) return;
  certlibLdapClose(connection_);
  connection_ = nullptr;
}

const char16_t* CertificateLdap::getBaseDn() { return baseDn_.isEmpty() ? u"" : baseDn_.str(); }

void CertificateLdap::setBaseDn(const char16_t* baseDn) {
  baseDn_.empty();
  if (baseDn) baseDn_ = baseDn;
}

uint32_t CertificateLdap::getLastResult() { return certlibLdapGetResult(connection_); }

void CertificateLdap::setLimits(uint32_t timeoutMilliseconds, uint32_t maxMessageBytes) {
  timeoutMs_ = timeoutMilliseconds;
  maxMessage_ = maxMessageBytes;
}

void CertificateLdap::search(MxPtr<MxObjectIterator<MxCertificate>>& out, const char16_t* baseDn, uint32_t scope,
                             uint32_t filterKind, const char16_t* filterValue, uint32_t selection) {
  if (!connection_) MX_THROW(MxStatus::NotReady);
  if (!baseDn) baseDn = getBaseDn();
  // Kinds 1 to 3 need a value to match: kind 2 with a null value throws, while kind 0 goes through
  // without one.
  if (filterKind >= 1 && filterKind <= 3 && !filterValue) MX_THROW(MxStatus::InvalidArgument);
  out.reset();
  CertlibList* list = certlibLdapSearch(connection_, baseDn, scope, filterKind, filterValue, selection, 0);
  if (!list) return;
  const uint32_t count = certlibListCount(context_, list);
  if (count == 0) {
    certlibListFree(context_, list);
    return;
  }
  auto* it = new (std::nothrow) ObjectIterator<MxCertificate>();
  if (!it) {
    certlibListFree(context_, list);
    MX_THROW(MxStatus::NoMemory);
  }
  MxPtr<MxObjectIterator<MxCertificate>> result(it);
  try {
    it->reserve(count);
    // The last argument is 0 for the first entry and 1 for the next. createCertificateObject()
    // duplicates each context, so the objects outlive the list.
    for (CertlibCert* c = certlibListNext(context_, list, 0); c; c = certlibListNext(context_, list, 1)) {
      MxPtr<CryptoCert> cert = createCertificateObject(context_, c, nullptr, nullptr);
      it->add(cert.get());
    }
  } catch (...) {
    certlibListFree(context_, list);
    throw;
  }
  certlibListFree(context_, list);
  out = result;
}

void createCertificateLdap(MxPtr<MxCertificateLdap>& out, CertlibContext* context) {
  if (!context) MX_THROW(MxStatus::InvalidArgument);
  out.reset();
  if (auto* ldap = new (std::nothrow) CertificateLdap(context)) out = ldap;
}
