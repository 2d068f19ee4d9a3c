#pragma once
// The object model of the toolkit. Every object handed out through an interface is reference
// counted and answers numeric interface and class ids (MxIds.h). Its interfaces all start with
// the three MxObject operations; whichever interface they are reached through, they act on the
// object's one count. A new object has count 0: whoever creates it takes the first reference.
#include <atomic>
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxIds.h"

// The library's build string: its name and the kind of build (release or debug).
MX_EXPORT const char16_t* mxGetBuildStringBelvor();

class MX_EXPORT MxObject {
 public:
  virtual int32_t addRef() = 0;
  // Drops a reference; at zero the object destroys itself. Answers the new count, never
  // below 0.
  virtual int32_t release() = 0;
  // The part of the object that implements the interface or class id, or null. Takes no
  // reference: the answer lives as long as the object.
  virtual void* getInterface(uint32_t id) = 0;

 protected:
  MxObject() = default;
  MxObject(const MxObject&) = default;
  MxObject& operator=(const MxObject&) = default;
  ~MxObject() = default;
};

// The counting part of every object: the count itself and the virtual destructor through
// which the last release frees the object, whatever interface it was reached through.
class MX_EXPORT MxObjBaseMT {
 public:
  MxObjBaseMT(const MxObjBaseMT&) = delete;
  MxObjBaseMT& operator=(const MxObjBaseMT&) = delete;
  virtual ~MxObjBaseMT();

 protected:
  MxObjBaseMT();
  int32_t incrementRefs() noexcept;
  int32_t decrementRefs() noexcept;

 private:
  std::atomic<int32_t> refs_{0};
};

// Base of a concrete object implementing one or more interfaces. A class answers its own ids
// in getInterface and passes every other id to its base class's getInterface.
template <class... Interfaces>
class MxObjectImpl : public Interfaces..., public MxObjBaseMT {
 public:
  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t) override { return nullptr; }
};
