#pragma once
// One MxString as a reference-counted object, for maps and lists of objects that hold texts.
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxString.h"

class MxStringObject : public MxObjectImpl<MxObject> {
 public:
  MxString& text() { return text_; }
  const MxString& text() const { return text_; }

 private:
  MxString text_;
};

// A new empty string object held by out; 101 when it cannot be allocated.
void mxCreateStringObject(MxPtr<MxStringObject>& out);
