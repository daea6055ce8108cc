#pragma once
// An owning pointer with value semantics: copying a Box copies what it owns,
// and two Boxes compare by their contents. It may be empty where the tree
// holds an optional child. A plain pointer rather than std::unique_ptr, whose
// constexpr destructor some compilers instantiate while the tree's types are
// still incomplete.
#include <utility>

namespace orrindb_cal {

template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(new T(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      Box gone(std::move(*this));
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Box() { delete p_; }

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace orrindb_cal
