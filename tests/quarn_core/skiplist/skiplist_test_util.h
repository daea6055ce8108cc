#pragma once
// Allocator back ends that count and fail on demand, and a hook into the
// list's private state, for the skip-list tests.
#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>

#include "quarn_core/skiplist/base.h"
#include "quarn_core/skiplist/epoch.h"

namespace quarn_core::skiplist {

struct SkipListTestAccess {
  template <class L>
  static void set_entry_count(L& list, size_t n) {
    list.hot_.entry_count.store(n);
  }
  template <class L>
  static const void* head(const L& list) {
    return &list.head_;
  }
  template <class L>
  static const void* hot(const L& list) {
    return &list.hot_;
  }
};

}  // namespace quarn_core::skiplist

namespace skiplist_test {

// Counts live blocks and bytes; fails every allocation while `fail` is set.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::atomic<long> blocks{0};
  std::atomic<long> bytes{0};
  std::atomic<long> allocations{0};
  std::atomic<bool> fail{false};

 private:
  void* do_allocate(size_t size, size_t align) override {
    if (fail.load()) throw std::bad_alloc();
    void* p = ::operator new(size, std::align_val_t(align));
    blocks.fetch_add(1);
    bytes.fetch_add(static_cast<long>(size));
    allocations.fetch_add(1);
    return p;
  }
  void do_deallocate(void* p, size_t size, size_t align) override {
    blocks.fetch_sub(1);
    bytes.fetch_sub(static_cast<long>(size));
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

inline std::shared_ptr<CountingResource> counting_resource() { return std::make_shared<CountingResource>(); }

// Runs the collector until the retired work of every unpinned thread has run.
inline void drain_collector() {
  for (int i = 0; i < 8; ++i) quarn_core::skiplist::Collector::global().collect();
}

}  // namespace skiplist_test
