#pragma once
// An optional value that is large and mostly absent, held behind a pointer
// so that its holder stays small: an instruction's column default, an
// aggregate's extension record. It reads as a std::optional; copying copies
// the value. The pointer is kept in four-byte-aligned bytes, so that a
// holder of four-byte numbers packs it without a gap before it.
#include <cstring>
#include <optional>
#include <utility>

namespace quarn_common {

template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}                    // NOLINT: as an optional converts
  OptionalBox(const T& v) { set(new T(v)); }        // NOLINT
  OptionalBox(T&& v) { set(new T(std::move(v))); }  // NOLINT
  OptionalBox(const std::optional<T>& v) {          // NOLINT
    if (v) set(new T(*v));
  }
  OptionalBox(std::optional<T>&& v) {  // NOLINT
    if (v) set(new T(std::move(*v)));
  }
  OptionalBox(const OptionalBox& o) {
    if (const T* p = o.get()) set(new T(*p));
  }
  OptionalBox(OptionalBox&& o) noexcept : OptionalBox() { take(o); }
  OptionalBox& operator=(const OptionalBox& o) {
    if (this != &o) {
      OptionalBox copy(o);
      reset();
      take(copy);
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  ~OptionalBox() { delete get(); }

  bool has_value() const { return get() != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *get(); }
  T& operator*() { return *get(); }
  const T* operator->() const { return get(); }
  T* operator->() { return get(); }
  void reset() {
    delete get();
    set(nullptr);
  }

 private:
  T* get() const {
    T* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set(T* p) { std::memcpy(bytes_, &p, sizeof p); }
  void take(OptionalBox& o) {
    set(o.get());
    o.set(nullptr);
  }
  alignas(4) unsigned char bytes_[sizeof(T*)] = {};
};

}  // namespace quarn_common
