#pragma once
// A last-in first-out list that keeps its first N entries inline and moves
// to the heap only beyond them; growth reports allocation failure. For
// trivially copyable entries (pointers, small records).
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace quarn_core::translate {

template <class T, size_t N>
class InlineStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // False when the heap part cannot grow; the stack is then unchanged.
  [[nodiscard]] bool push(T v) {
    if (size_ < N) {
      inline_[size_++] = v;
      return true;
    }
    try {
      heap_.push_back(v);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++size_;
    return true;
  }
  T pop() {
    --size_;
    if (size_ >= N) {
      T v = heap_.back();
      heap_.pop_back();
      return v;
    }
    return inline_[size_];
  }
  T& operator[](size_t i) { return i < N ? inline_[i] : heap_[i - N]; }
  const T& operator[](size_t i) const { return i < N ? inline_[i] : heap_[i - N]; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void clear() {
    size_ = 0;
    heap_.clear();
  }

 private:
  T inline_[N];
  size_t size_ = 0;
  std::vector<T> heap_;
};

}  // namespace quarn_core::translate
