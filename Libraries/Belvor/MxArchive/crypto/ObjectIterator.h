#pragma once
// The iterator the certificate classes hand their lists out with: counted references in the
// order they were added; next answers each with a reference, then an empty pointer at the end.
#include <cstddef>
#include <utility>
#include <vector>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxObjectIterator.h"

template <class T>
class ObjectIterator : public MxObjectImpl<MxObjectIterator<T>> {
 public:
  ObjectIterator() = default;
  explicit ObjectIterator(std::vector<MxPtr<T>> items) : items_(std::move(items)) {}

  void reserve(size_t count) { items_.reserve(count); }
  void add(T* item) { items_.push_back(MxPtr<T>(item)); }
  size_t size() const { return items_.size(); }

  void reset() override { restart_ = true; }
  void next(MxPtr<T>& out) override {
    if (restart_) {
      position_ = 0;
      restart_ = false;
    }
    if (position_ < items_.size()) out = items_[position_++];
    else out.reset();
  }

 private:
  std::vector<MxPtr<T>> items_;
  size_t position_ = 0;
  bool restart_ = true;
};
