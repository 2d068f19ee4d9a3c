#pragma once
// The intrusive smart pointer of the toolkit. T is the type held; I is the interface through
// which the count is changed, for classes whose MxObject part is not their first base.
#include <cstddef>
#include <utility>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"

template <class T, class I = T>
class MxPtr {
 public:
  MxPtr() noexcept = default;
  MxPtr(std::nullptr_t) noexcept {}
  MxPtr(T* p) : p_(p) { take(p_); }
  MxPtr(const MxPtr& other) : p_(other.p_) { take(p_); }
  MxPtr(MxPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class J>
  MxPtr(const MxPtr<U, J>& other) : p_(other.get()) { take(p_); }
  ~MxPtr() { drop(p_); }

  // The new object is referenced before the old one is released, so assigning an object
  // to the pointer that already holds it never frees it on the way.
  MxPtr& operator=(T* p) {
    take(p);
    T* old = std::exchange(p_, p);
    drop(old);
    return *this;
  }
  MxPtr& operator=(const MxPtr& other) { return *this = other.p_; }
  MxPtr& operator=(MxPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      drop(old);
    }
    return *this;
  }

  void reset() { drop(std::exchange(p_, nullptr)); }
  // Hands the held reference to the caller; the pointer is left empty.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const { return checked(); }
  T& operator*() const { return *checked(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool operator!() const noexcept { return p_ == nullptr; }

 private:
  static void take(T* p) {
    if (p) static_cast<I*>(p)->addRef();
  }
  static void drop(T* p) {
    if (p) static_cast<I*>(p)->release();
  }
  T* checked() const {
    if (!p_) throw MxException(MxStatus::NullObject);
    return p_;
  }

  T* p_ = nullptr;
};
