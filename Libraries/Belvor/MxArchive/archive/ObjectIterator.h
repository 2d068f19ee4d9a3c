#pragma once
// An MxObjectIterator over a list of references taken when the iterator is made, so later
// changes of the source list do not reach it.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "MxArchive/MxObjectIterator.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

template <class T>
class ObjectIterator : public MxObjectImpl<MxObjectIterator<T>> {
 public:
  static MxPtr<MxObjectIterator<T>> create(std::vector<MxPtr<T>> elements) {
    ObjectIterator* it = new (std::nothrow) ObjectIterator(std::move(elements));
    if (!it) MX_THROW(MxStatus::NoMemory);
    return MxPtr<MxObjectIterator<T>>(it);
  }

  void reset() override { position_ = 0; }
  void next(MxPtr<T>& out) override {
    if (position_ < elements_.size())
      out = elements_[position_++];
    else
      out.reset();
  }

 private:
  explicit ObjectIterator(std::vector<MxPtr<T>> elements) : elements_(std::move(elements)) {}

  std::vector<MxPtr<T>> elements_;
  size_t position_ = 0;
};
