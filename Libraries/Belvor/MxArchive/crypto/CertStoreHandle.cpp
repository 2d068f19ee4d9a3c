/*
 * Ties an open store handle to a context reference, so both live until the last counted user lets
 * go.
 */
#include "crypto/CertStoreHandle.h"

#include <new>

#include "core/MxThrow.h"

CertStoreHandle::CertStoreHandle(CertlibContext* context, CertlibStore* handle) : context_(context), handle_(handle) {
  certlibAddRefContext(context_);
}

// The store is closed first, while the context it needs is still referenced.
CertStoreHandle::~CertStoreHandle() {
  certlibCloseStore(context_, handle_, 0);
  certlibReleaseContext(context_);
}

MxPtr<CertStoreHandle> CertStoreHandle::create(CertlibContext* context, CertlibStore* handle) {
  if (!context || !handle) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) CertStoreHandle(context, handle);
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CertStoreHandle>(made);
}
