/*
 * Answers the toolkit's password requests from memory: setPassword stores the text, getPassword
 * copies it out and counts the reads it served, and that count later tells encrypted content from
 * plain.
 */
#include "copy/consolepwdlistener.h"

#include <cstring>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxIds.h"

namespace Ostrel {

ConsolePwdListener::~ConsolePwdListener() { password.zeroMemory(); }

void* ConsolePwdListener::getInterface(uint32_t id) {
  // The cast comes before the type is lost in void*: with two base classes their addresses can
  // differ.
  return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
}

void ConsolePwdListener::setPassword(const char* text) {
  // Wiped before the release, after which the old bytes are out of reach.
  password.zeroMemory();
  password.release();
  if (text && *text) password.assign(text, static_cast<uint32_t>(std::strlen(text)));
}

int32_t ConsolePwdListener::getPassword(MxObject*, MxStat*, uint32_t requestFlags, uint32_t kind,
                                        uint32_t retry, MxBuffer& out, MxBuffer* second) {
  if (retry > kMaxRetry) return kNothing;
  if (requestFlags & MxPasswordRequest::Read) {
    // Given once per item: a retry means the stored password was refused.
    if (retry == 0 && password.size() != 0) {
      out = password;
      readsSupplied_.fetch_add(1, std::memory_order_relaxed);
      return kSupplied;
    }
  } else if (requestFlags & MxPasswordRequest::Write) {
    bool supplied = false;
    if ((kind & MxPasswordRequest::WantPassword) && password.size() != 0) {
      out = password;
      supplied = true;
    }
    if ((kind & MxPasswordRequest::WantSecond) && second && keyObject.size() != 0) {
      *second = keyObject;
      supplied = true;
    }
    // One fitting answer is enough, even when both were asked for.
    if (supplied) return kSupplied;
  }
  // Where a console prompt would ask, nothing is supplied.
  return kNothing;
}

}  // namespace Ostrel
