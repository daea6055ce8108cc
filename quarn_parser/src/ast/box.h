#pragma once
// Owned child nodes of the syntax tree. A Box owns one separately allocated
// node, copies it deeply and compares the pointees, so that every tree node
// can default its copy and equality.
//
// A statement's tree is built and dropped within one preparation, dozens of
// nodes at a time and mostly of one size (an expression is a few hundred
// bytes). The node memory is kept for reuse by the thread that frees it, so
// that the next statement's nodes come from a list rather than the general
// allocator, whose per-thread cache holds only a handful of each size.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_parser::ast {

namespace detail {
// Room for one node of `size` bytes, aligned as operator new aligns; throws
// std::bad_alloc as operator new does.
void* take_node(size_t size);
// Gives back what take_node(size) returned, for the same size.
void give_node(void* p, size_t size) noexcept;
}  // namespace detail

template <class T>
class Box {
 public:
  Box() = default;
  // The node moved (or copied) once, straight into its room.
  Box(T&& v) : p_(make(std::move(v))) {}      // NOLINT: implicit by design
  Box(const T& v) : p_(make(v)) {}            // NOLINT: implicit by design
  // The node made in its own allocation, not moved there from a temporary.
  template <class... A>
  explicit Box(std::in_place_t, A&&... a) : p_(make(std::forward<A>(a)...)) {}
  Box(const Box& o) : p_(o.p_ ? make(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The new node is complete before the old one goes: the source may be a
  // node inside the old one.
  Box& operator=(const Box& o) {
    if (this != &o) drop(std::exchange(p_, o.p_ ? make(*o.p_) : nullptr));
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~Box() { drop(p_); }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  template <class... A>
  static T* make(A&&... a) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a node aligned beyond operator new");
    void* room = detail::take_node(sizeof(T));
    // The room goes back if the node's constructor throws.
    struct Undo {
      void* room;
      ~Undo() {
        if (room) detail::give_node(room, sizeof(T));
      }
    } undo{room};
    T* t = ::new (room) T(std::forward<A>(a)...);
    undo.room = nullptr;
    return t;
  }
  static void drop(T* t) noexcept {
    if (!t) return;
    t->~T();
    detail::give_node(t, sizeof(T));
  }

  T* p_ = nullptr;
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
