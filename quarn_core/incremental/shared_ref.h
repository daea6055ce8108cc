#pragma once
// A node of a logical plan that several parents may hold: immutable once
// built, shared by reference count, and compared by what it points to, so
// that plans holding shared children still compare as values.
#include <memory>
#include <utility>

namespace quarn_core::incremental {

template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(std::shared_ptr<const T> p) : p_(std::move(p)) {}  // NOLINT: implicit by design
  SharedRef(T v) : p_(std::make_shared<const T>(std::move(v))) {}  // NOLINT: implicit by design

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }
  const std::shared_ptr<const T>& ptr() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const SharedRef& a, const SharedRef& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<const T> p_;
};

}  // namespace quarn_core::incremental
