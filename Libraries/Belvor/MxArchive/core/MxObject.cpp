#include "MxArchive/MxObject.h"

MxObjBaseMT::MxObjBaseMT() = default;

MxObjBaseMT::~MxObjBaseMT() = default;

int32_t MxObjBaseMT::incrementRefs() noexcept {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t MxObjBaseMT::decrementRefs() noexcept {
  const int32_t now = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == 0) {
    delete this;
    return 0;
  }
  // A release without a matching reference (a fresh object, or one released once too often)
  // leaves the object alone; callers only ever see counts from 0 up.
  return now < 0 ? 0 : now;
}
