#pragma once
// What every data link's addTo shares: the writer, the context, and which failures end the
// add with a status and which stop everything.
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxException.h"
#include "archive/CreateArchive.h"
#include "archive/DataLink.h"

template <class Add>
uint32_t datalink::guarded(Add&& add) {
  try {
    return add();
  } catch (const MxException& e) {
    if (CreateArchive::isAbortStatus(e.getStatus())) throw;
    return e.getStatus();
  }
}
