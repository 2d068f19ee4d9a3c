#pragma once
// The status of the MxException a call raises, 0 when it raises none.
#include <cstdint>

#include "MxArchive/MxException.h"

template <class F>
uint32_t statusOf(F&& f) {
  try {
    f();
  } catch (const MxException& e) {
    return e.getStatus();
  }
  return 0;
}
