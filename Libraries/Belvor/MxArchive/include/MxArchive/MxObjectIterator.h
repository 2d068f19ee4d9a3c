#pragma once
// An iterator over counted objects: next hands out the following object with a reference,
// or an empty pointer at the end; reset starts again at the first.
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

template <class T>
class MxObjectIterator : public MxObject {
 public:
  virtual void reset() = 0;
  virtual void next(MxPtr<T>& out) = 0;

 protected:
  ~MxObjectIterator() = default;
};
