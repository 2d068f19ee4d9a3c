#pragma once
// What the core's streams and walkers need of an archive context: telling its listeners
// that an operation began, progressed and ended. The archive context lives in a higher layer;
// it implements this interface and registers, when the library loads, how to find it from
// any object (its answer to class id 101).
#include <cstdint>

#include "MxArchive/MxObject.h"

class ContextNotify {
 public:
  // Each answers the last non-zero answer of the listeners; 4 asks the sender to cancel.
  virtual int32_t notifyBegin(MxObject* sender, MxObject* item, int32_t operation,
                              const char16_t* name, uint64_t total) = 0;
  virtual int32_t notifyProgress(MxObject* sender, MxObject* item, int32_t operation,
                                 const char16_t* name, uint64_t done, uint64_t total) = 0;
  virtual int32_t notifyEnd(MxObject* sender, MxObject* item, int32_t operation,
                            const char16_t* name, uint32_t status) = 0;
  // The context as a counted object, so that a sender can keep it alive.
  virtual MxObject* contextObject() = 0;

 protected:
  ~ContextNotify() = default;
};

// Answers the context of object (null object or no context: null).
using ContextResolver = ContextNotify* (*)(MxObject* object);

// Replaces the resolver; answers the previous one.
ContextResolver setContextResolver(ContextResolver resolver);
ContextNotify* findContext(MxObject* object);
