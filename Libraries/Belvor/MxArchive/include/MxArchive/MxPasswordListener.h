#pragma once
// Asks the user (or a host's store) for passwords (interface id 27).
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxObject.h"

class MxStat;

class MX_EXPORT MxPasswordListener : public MxObject {
 public:
  // requestFlags: 1 a password to read (decrypt), 2 one to write (encrypt), 0x10 added for a
  // central directory. kind: high 16 bits the algorithm id (0 for the certificate library),
  // low 16 bits what is wanted (0x1 the password, 0x2 the second buffer). retry counts the
  // wrong answers so far. Answers 0 when password (and second) hold the answer, 4 to cancel,
  // anything else for no password.
  virtual int32_t getPassword(MxObject* archive, MxStat* item, uint32_t requestFlags, uint32_t kind,
                              uint32_t retry, MxBuffer& password, MxBuffer* second) = 0;

 protected:
  ~MxPasswordListener() = default;
};
