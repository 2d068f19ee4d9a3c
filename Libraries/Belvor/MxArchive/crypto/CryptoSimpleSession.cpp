/*
 * Creates a crypto object with a certificate-library context of its own and limits it to the
 * algorithm table rows in the caller's mask. The factory sets that limit before it hands the
 * object out; encryption method records made later work through the object's provider part.
 */
#include "crypto/CryptoSimpleSession.h"

#include <new>

#include "core/MxThrow.h"
#include "crypto/CryptoMethod.h"

void* CryptoSimpleSession::getInterface(uint32_t id) {
  // The interface part and the provider part are separate bases, so the cast depends on the id,
  // and a caller must cast the void pointer back to the type returned here.
  switch (id) {
    case MxIid::CryptoSimpleSession: return static_cast<MxCryptoSimpleSession*>(this);
    case MxIid::CryptoProvider:
    case MxClsid::CryptoSimpleSession: return static_cast<CryptoProvider*>(this);
    default: return nullptr;
  }
}

MxPtr<MxCryptoMethod> CryptoSimpleSession::createCryptoMethod() {
  auto* method = new (std::nothrow) CryptoMethod(static_cast<CryptoProvider*>(this));
  if (!method) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxCryptoMethod>(method);
}

MxPtr<MxCryptoSimpleSession>& mxCreateCryptoSimpleSession(MxPtr<MxCryptoSimpleSession>& out,
                                                          const uint32_t* maskWords, uint32_t count) {
  CertlibContext* context = certlibCreateContext(nullptr, 5, nullptr);
  if (!context) MX_THROW(MxStatus::NoMemory);
  auto* session = new (std::nothrow) CryptoSimpleSession(context);
  certlibReleaseContext(context);  // the provider part holds its own reference
  if (!session) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCryptoSimpleSession> held(session);
  session->computeAvailableAlgorithms(maskWords, count);
  out = held;
  return out;
}
