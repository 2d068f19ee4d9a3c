#pragma once
// The shared holder of one open certificate-store handle: certificates taken from a store keep
// the handle open after the store object itself closed or reopened. Answers no interface id.
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "crypto/CertLibrary.h"

class CertStoreHandle : public MxObjectImpl<MxObject> {
 public:
  // 104 without a context or handle. The holder takes over the handle.
  static MxPtr<CertStoreHandle> create(CertlibContext* context, CertlibStore* handle);
  ~CertStoreHandle() override;
  CertlibStore* handle() const { return handle_; }

 private:
  CertStoreHandle(CertlibContext* context, CertlibStore* handle);
  CertlibContext* context_;
  CertlibStore* handle_;
};
