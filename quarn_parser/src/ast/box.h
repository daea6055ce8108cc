#pragma once
// Owned child nodes of the syntax tree. A Box owns one separately allocated
// node, copies it deeply and compares the pointees, so that every tree node
// can default its copy and equality.
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_parser::ast {

template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  // The node made in its own allocation, not moved there from a temporary.
  template <class... A>
  explicit Box(std::in_place_t, A&&... a) : p_(std::make_unique<T>(std::forward<A>(a)...)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// True when T is exactly one of the alternatives of the variant V.
template <class T, class V>
struct is_variant_alternative : std::false_type {};
template <class T, class... A>
struct is_variant_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

template <class T, class... A>
Box<T> make_box(A&&... a) {
  return Box<T>(T(std::forward<A>(a)...));
}

}  // namespace quarn_parser::ast
