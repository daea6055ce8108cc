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

  InlineFirstList() noexcept {}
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
  T* data() noexcept { return on_heap() ? heap_ : inline_slot(); }
  const T* data() const noexcept { return on_heap() ? heap_ : inline_slot(); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("version list index");
    return data()[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("version list index");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& front() const noexcept { return data()[0]; }
  const T& back() const noexcept { return data()[size_ - 1]; }
  operator std::span<const T>() const noexcept { return {data(), size_}; }  // NOLINT: a view, as a vector gives

  // Room for `n`; throws std::bad_alloc as a vector does.
  void reserve(size_t n) {
    if (n <= cap_) return;
    T* fresh = static_cast<T*>(SpareBlock<FirstBlock>::take(n * sizeof(T)));
    T* old = data();
    for (uint32_t i = 0; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(old[i]));
      std::destroy_at(old + i);
    }
    release_heap();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }
  void push_back(T v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == cap_) {
      // Built before the move: an argument may be one of the versions.
      T v(std::forward<A>(a)...);
      reserve(grown());
      return *std::construct_at(data() + size_++, std::move(v));
    }
    return *std::construct_at(data() + size_++, std::forward<A>(a)...);
  }
  T* insert(const T* pos, T v) {
    const size_t at = static_cast<size_t>(pos - data());
    if (size_ == cap_) reserve(grown());
    T* d = data();
    if (at == size_) return std::construct_at(d + size_++, std::move(v));
    std::construct_at(d + size_, std::move(d[size_ - 1]));
    std::move_backward(d + at, d + size_ - 1, d + size_);
    ++size_;
    d[at] = std::move(v);
    return d + at;
  }
  T* erase(const T* first, const T* last) {
    T* d = data();
    T* f = d + (first - d);
    T* l = d + (last - d);
    if (f == l) return f;
    T* new_end = std::move(l, end(), f);
    std::destroy(new_end, end());
    size_ = static_cast<uint32_t>(new_end - d);
    return f;
  }
  T* erase(const T* pos) { return erase(pos, pos + 1); }
  void pop_back() noexcept { std::destroy_at(data() + --size_); }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }
  // Back into the list's own slots when the versions fit there again,
  // freeing the heap block; never allocates.
  void shrink_to_inline() noexcept {
    if (!on_heap() || size_ > N) return;
    // The pointer shares the slots' bytes: saved before a version lands there.
    T* heap = heap_;
    const size_t heap_cap = cap_;
    cap_ = N;
    for (uint32_t i = 0; i < size_; ++i) {
      std::construct_at(inline_slot() + i, std::move(heap[i]));
      std::destroy_at(heap + i);
    }
    SpareBlock<FirstBlock>::give(heap, heap_cap * sizeof(T));
  }
  // Drops every element but the last, which moves into the list's own
  // slots when it was on the heap (the block goes back); never allocates.
  // One move where an erase and a shrink make two.
  void keep_only_last() noexcept {
    static_assert(N >= 1, "the last element needs a slot of the list's own");
    if (size_ <= 1) return;
    T* d = data();
    const uint32_t last = size_ - 1;
    std::destroy(d, d + last);
    if (on_heap()) {
      // The pointer shares the slots' bytes: saved before the version lands there.
      T* heap = heap_;
      const size_t heap_cap = cap_;
      cap_ = N;
      std::construct_at(inline_slot(), std::move(heap[last]));
      std::destroy_at(heap + last);
      SpareBlock<FirstBlock>::give(heap, heap_cap * sizeof(T));
    } else {
      std::construct_at(d, std::move(d[last]));
      std::destroy_at(d + last);
    }
    size_ = 1;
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
  const T* inline_slot() const noexcept { return std::launder(reinterpret_cast<const T*>(slot_)); }
  bool on_heap() const noexcept { return cap_ > N; }
  size_t grown() const noexcept { return size_t{cap_} + (cap_ + 1) / 2; }
  // The block a list first grows into: the thread keeps one spare, so a
  // transaction's extra version costs no allocator call (other sizes go to
  // the allocator).
  struct FirstBlock {
    alignas(T) unsigned char bytes[(N + (N + 1) / 2) * sizeof(T)];
  };
  void release_heap() noexcept {
    if (on_heap()) SpareBlock<FirstBlock>::give(heap_, size_t{cap_} * sizeof(T));
  }
  void clear_storage() noexcept {
    clear();
    release_heap();
    cap_ = N;
  }
  // Takes `o`'s versions; `this` is empty on its inline slot.
  void take(InlineFirstList& o) noexcept {
    if (o.on_heap()) {
      heap_ = o.heap_;
      cap_ = std::exchange(o.cap_, N);
      size_ = std::exchange(o.size_, 0);
      return;
    }
    for (uint32_t i = 0; i < o.size_; ++i) std::construct_at(inline_slot() + i, std::move(o.inline_slot()[i]));
    size_ = o.size_;
    o.clear();
  }

  uint32_t size_ = 0;
  uint32_t cap_ = N;
  // The heap block's address takes the inline slots' bytes, which hold no
  // version while the list is on the heap: a pointer to the versions
  // beside them would put every chain a size class up.
  union {
    T* heap_;
    alignas(T) unsigned char slot_[N * sizeof(T)];
  };
};

}  // namespace quarn_core::mvcc::database
