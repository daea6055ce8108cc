#pragma once
// SpareBlock<T>: one block of sizeof(T) kept per thread for T's next
// allocation. An object made and dropped once per statement (a cursor, its
// walk over the store) then costs no allocator call after the thread's
// first: T declares operator new and delete through take() and give().
// Blocks of any other size (a derived type) and blocks given back once the
// thread already keeps one, or after its slot is gone, go to the allocator.
#include <cstddef>
#include <new>
#include <utility>

#include "quarn_common/thread_slot.h"

namespace quarn_core::mvcc {

template <class T>
class SpareBlock {
 public:
  ~SpareBlock() { ::operator delete(block_); }

  // Throws bad_alloc as operator new does.
  static void* take(size_t size) {
    if (SpareBlock* s = slot(); s && s->block_ && size == sizeof(T)) return std::exchange(s->block_, nullptr);
    return ::operator new(size);
  }
  static void give(void* block, size_t size) noexcept {
    if (SpareBlock* s = slot(); s && !s->block_ && size == sizeof(T)) {
      s->block_ = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  static SpareBlock* slot() { return quarn_common::thread_slot<SpareBlock>(); }
  void* block_ = nullptr;
};

}  // namespace quarn_core::mvcc
