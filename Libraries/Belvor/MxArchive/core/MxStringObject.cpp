/*
 * Creates a string object, clearing out first so that a failed allocation leaves it empty.
 */
#include "core/MxStringObject.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

void mxCreateStringObject(MxPtr<MxStringObject>& out) {
  out.reset();
  auto* object = new (std::nothrow) MxStringObject;
  if (!object) MX_THROW(MxStatus::NoMemory);
  out = object;
}
