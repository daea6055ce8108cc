#pragma once
// InlineFirstList: a vector whose first N elements live inside it, for the
// versions of a chain (inside the chain's own block). A row changed again
// and again holds few versions between its transactions and one more
// while one runs; growing a separate block one slot at a time left each
// smaller block behind as a hole no later request fits, as much memory
// again as the versions. Here the first N cost no block of their own, the
// next borrows one that the collection after the commit gives back, and
// the next transaction gets the same block from the thread's spare one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "quarn_core/mvcc/spare_block.h"

namespace quarn_core::mvcc::database {

template <class T, uint32_t N>
class InlineFirstList {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  InlineFirstList() noexcept : data_(inline_slot()) {}
  InlineFirstList(std::initializer_list<T> init) : InlineFirstList() {
    reserve(init.size());
    for (const T& v : init) push_back(v);
  }
  InlineFirstList(const InlineFirstList& o) : InlineFirstList() {
    reserve(o.size_);
    for (const T& v : o) push_back(v);
  }
  InlineFirstList(InlineFirstList&& o) noexcept : InlineFirstList() { take(o); }
  InlineFirstList& operator=(const InlineFirstList& o) {
    if (this != &o) {
      InlineFirstList copy(o);
      clear_storage();
      take(copy);
    }
    return *this;
  }
  InlineFirstList& operator=(InlineFirstList&& o) noexcept {
    if (this != &o) {
      clear_storage();
      take(o);
    }
    return *this;
  }
  ~InlineFirstList() { clear_storage(); }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("version list index");
    return data_[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("version list index");
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }  // NOLINT: a view, as a vector gives

  // Room for `n`; throws std::bad_alloc as a vector does.
  void reserve(size_t n) {
    if (n <= cap_) return;
    T* fresh = static_cast<T*>(SpareBlock<FirstBlock>::take(n * sizeof(T)));
    for (uint32_t i = 0; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(data_[i]));
      std::destroy_at(data_ + i);
    }
    release_heap();
    data_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }
  void push_back(T v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == cap_) {
      // Built before the move: an argument may be one of the versions.
      T v(std::forward<A>(a)...);
      reserve(grown());
      return *std::construct_at(data_ + size_++, std::move(v));
    }
    return *std::construct_at(data_ + size_++, std::forward<A>(a)...);
  }
  T* insert(const T* pos, T v) {
    const size_t at = static_cast<size_t>(pos - data_);
    if (size_ == cap_) reserve(grown());
    if (at == size_) return std::construct_at(data_ + size_++, std::move(v));
    std::construct_at(data_ + size_, std::move(data_[size_ - 1]));
    std::move_backward(data_ + at, data_ + size_ - 1, data_ + size_);
    ++size_;
    data_[at] = std::move(v);
    return data_ + at;
  }
  T* erase(const T* first, const T* last) {
    T* f = data_ + (first - data_);
    T* l = data_ + (last - data_);
    if (f == l) return f;
    T* new_end = std::move(l, end(), f);
    std::destroy(new_end, end());
    size_ = static_cast<uint32_t>(new_end - data_);
    return f;
  }
  T* erase(const T* pos) { return erase(pos, pos + 1); }
  void pop_back() noexcept { std::destroy_at(data_ + --size_); }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }
  // Back into the list's own slots when the versions fit there again,
  // freeing the heap block; never allocates.
  void shrink_to_inline() noexcept {
    if (!on_heap() || size_ > N) return;
    T* heap = data_;
    data_ = inline_slot();
    for (uint32_t i = 0; i < size_; ++i) {
      std::construct_at(data_ + i, std::move(heap[i]));
      std::destroy_at(heap + i);
    }
    SpareBlock<FirstBlock>::give(heap, size_t{cap_} * sizeof(T));
    cap_ = N;
  }
  void swap(InlineFirstList& o) noexcept {
    InlineFirstList tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }
  template <class Pred>
  friend size_t erase_if(InlineFirstList& l, Pred pred) {
    T* new_end = std::remove_if(l.begin(), l.end(), pred);
    const size_t removed = static_cast<size_t>(l.end() - new_end);
    l.erase(new_end, l.end());
    return removed;
  }

 private:
  T* inline_slot() noexcept { return std::launder(reinterpret_cast<T*>(slot_)); }
  bool on_heap() const noexcept { return cap_ > N; }
  size_t grown() const noexcept { return size_t{cap_} + (cap_ + 1) / 2; }
  // The block a list first grows into: the thread keeps one spare, so a
  // transaction's extra version costs no allocator call (other sizes go to
  // the allocator).
  struct FirstBlock {
    alignas(T) unsigned char bytes[(N + (N + 1) / 2) * sizeof(T)];
  };
  void release_heap() noexcept {
    if (on_heap()) SpareBlock<FirstBlock>::give(data_, size_t{cap_} * sizeof(T));
  }
  void clear_storage() noexcept {
    clear();
    release_heap();
    data_ = inline_slot();
    cap_ = N;
  }
  // Takes `o`'s versions; `this` is empty on its inline slot.
  void take(InlineFirstList& o) noexcept {
    if (o.on_heap()) {
      data_ = std::exchange(o.data_, o.inline_slot());
      cap_ = std::exchange(o.cap_, N);
      size_ = std::exchange(o.size_, 0);
      return;
    }
    for (uint32_t i = 0; i < o.size_; ++i) std::construct_at(data_ + i, std::move(o.data_[i]));
    size_ = o.size_;
    o.clear();
  }

  T* data_;
  uint32_t size_ = 0;
  uint32_t cap_ = N;
  alignas(T) unsigned char slot_[N * sizeof(T)];
};

}  // namespace quarn_core::mvcc::database
