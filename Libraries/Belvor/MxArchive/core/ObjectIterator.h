#pragma once
// The one MxObjectIterator implementation of the library: counted references in the order they
// were added (or taken from a list when the iterator is made, so later changes of the source
// list do not reach it); next answers each with a reference, then an empty pointer at the end;
// reset starts again at the first.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxObjectIterator.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

template <class T>
class ObjectIterator : public MxObjectImpl<MxObjectIterator<T>> {
 public:
  ObjectIterator() = default;
  explicit ObjectIterator(std::vector<MxPtr<T>> items) : items_(std::move(items)) {}

  // A new iterator over the list, referenced once; NoMemory is thrown when it cannot be made.
  static MxPtr<MxObjectIterator<T>> create(std::vector<MxPtr<T>> items) {
    ObjectIterator* it = new (std::nothrow) ObjectIterator(std::move(items));
    if (!it) MX_THROW(MxStatus::NoMemory);
    return MxPtr<MxObjectIterator<T>>(it);
  }

  void reserve(size_t count) { items_.reserve(count); }
  void add(T* item) { items_.push_back(MxPtr<T>(item)); }
  size_t size() const { return items_.size(); }

  void reset() override { position_ = 0; }
  void next(MxPtr<T>& out) override {
    if (position_ < items_.size())
      out = items_[position_++];
    else
      out.reset();
  }

 private:
  std::vector<MxPtr<T>> items_;
  size_t position_ = 0;
};
