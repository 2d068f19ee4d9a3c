#pragma once
// A counted list of counted objects; the ZIP writer keeps its encryption methods in one, under
// a name of the archive context, so that every writer on that context shares them.
#include <cstddef>
#include <vector>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

class ObjectVector : public MxObjectImpl<MxObject> {
 public:
  static MxPtr<ObjectVector> create();
  void* getInterface(uint32_t id) override;
  // Appends with a new reference (null: 104).
  void add(MxObject* object);
  size_t size() const { return items_.size(); }
  MxObject* at(size_t index) const { return items_[index].get(); }

 private:
  ObjectVector() = default;
  std::vector<MxPtr<MxObject>> items_;
};
