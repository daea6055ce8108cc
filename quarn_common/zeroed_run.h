#pragma once
// A run of n zeroed values of a plain type: inside the object for the few
// that nearly every statement needs, on the heap past that, so that a pass
// run once per statement makes no allocation for them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace quarn_common {

template <class T, size_t Inline>
class ZeroedRun {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedRun() = default;
  explicit ZeroedRun(size_t n) { resize(n); }

  // n zeroed values; the former ones are not kept.
  void resize(size_t n) {
    size_ = n;
    if (n > Inline) {
      heap_.assign(n, T{});
    } else {
      std::fill_n(inline_.begin(), n, T{});
    }
  }
  size_t size() const { return size_; }
  T* data() { return size_ > Inline ? heap_.data() : inline_.data(); }
  const T* data() const { return size_ > Inline ? heap_.data() : inline_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  std::array<T, Inline> inline_;
  size_t size_ = 0;
  std::vector<T> heap_;
};

}  // namespace quarn_common
