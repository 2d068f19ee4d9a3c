#pragma once
// The session: the first toolkit object a client makes and the root every archive context
// refers to (interface id 156). It carries the client's settings and owns the crypto session
// and certificate-library context that the rest of the toolkit shares.
#include <cstdint>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPasswordListener.h"
#include "MxArchive/MxPtr.h"

struct CertlibContext;

// Walks rows of the compression-method table.
class MX_EXPORT MxCompressMethodIterator : public MxObject {
 public:
  virtual void reset() = 0;
  // The next row, or null at the end.
  virtual const MxCompressMethod* next() = 0;

 protected:
  ~MxCompressMethodIterator() = default;
};

class MX_EXPORT MxSession : public MxObject {
 public:
  virtual const char16_t* getCreationText() = 0;
  // The rows whose capabilities share a bit with the mask (0: every row).
  virtual MxPtr<MxCompressMethodIterator> createCompressMethodIterator(uint32_t mask) = 0;
  virtual MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) = 0;
  virtual const char16_t* getName() = 0;
  // 104 for a name the item path rules refuse.
  virtual void setName(const char16_t* name) = 0;
  virtual uint32_t getOptions() = 0;
  virtual void setOptions(uint32_t set, uint32_t clear) = 0;
  virtual void setPasswordListener(MxPasswordListener* listener) = 0;
  // 16: the session's crypto session; 8: a new certificate store; 50: a new LDAP certificate
  // directory; any other id: empty.
  virtual MxPtr<MxObject> createObject(uint32_t id) = 0;
  virtual CertlibContext* getCertLibraryContext() = 0;
  // Only mode 1 (restricted, process-wide and for good) has an effect; answers the mode.
  virtual uint16_t setCryptoMode(uint16_t mode) = 0;
  virtual uint16_t getCryptoMode() = 0;
  virtual bool isRestrictedModeAvailable() = 0;

 protected:
  ~MxSession() = default;
};

// Interface id 196: the form the toolkit's own session takes.
class MX_EXPORT MxSessionRb : public MxSession {
 protected:
  ~MxSessionRb() = default;
};

MX_EXPORT MxPtr<MxSession>& mxCreateSession(MxPtr<MxSession>& out, const char16_t* creationText);
