/*
 * Makes the list and appends to it, throwing when memory for the list runs out or a null object is
 * added, so the list holds no null entries.
 */
#include "zip/ObjectVector.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

MxPtr<ObjectVector> ObjectVector::create() {
  auto* made = new (std::nothrow) ObjectVector();
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ObjectVector>(made);
}

void* ObjectVector::getInterface(uint32_t id) {
  return id == MxClsid::ObjectVector ? this : nullptr;
}

void ObjectVector::add(MxObject* object) {
  if (!object) MX_THROW(MxStatus::InvalidArgument);
  items_.emplace_back(object);
}
