#pragma once
// NodePool: a memory resource that keeps a few freed blocks of each of a
// few sizes for the next allocation of that size, over another resource.
//
// The transactions map makes one node per transaction and frees it once
// the epochs after its removal pass: the next transaction then takes the
// same block back instead of a call to the allocator and one back (the
// store's default resource asks for aligned blocks, the allocator's slow
// path). The pool belongs to the store's map, not to a thread: a node freed
// on another thread comes back here too, and the map's deferred frees hold
// the pool, so it outlives every node it handed out.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <thread>

namespace quarn_core::mvcc::database {

class NodePool final : public std::pmr::memory_resource {
 public:
  // Keeps at most `per_size` blocks of each size.
  NodePool(std::shared_ptr<std::pmr::memory_resource> upstream, uint32_t per_size)
      : upstream_(std::move(upstream)), per_size_(per_size) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() override {
    for (Bucket& b : buckets_) {
      while (b.head != nullptr) {
        Free* f = b.head;
        b.head = f->next;
        upstream_->deallocate(f, b.size, b.align);
      }
    }
  }

  // Blocks kept now (for tests).
  size_t kept() const {
    Hold hold(this);
    size_t n = 0;
    for (const Bucket& b : buckets_) n += b.count;
    return n;
  }

 private:
  struct Free {
    Free* next;
  };
  struct Bucket {
    size_t size = 0;  // 0: not taken by a size yet
    size_t align = 0;
    Free* head = nullptr;
    uint32_t count = 0;
  };

  void* do_allocate(size_t bytes, size_t align) override {
    {
      Hold hold(this);
      for (Bucket& b : buckets_) {
        if (b.size != bytes || b.align != align) continue;
        if (b.head == nullptr) break;
        Free* f = b.head;
        b.head = f->next;
        --b.count;
        return f;
      }
    }
    return upstream_->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes >= sizeof(Free)) {
      Hold hold(this);
      Bucket* to = nullptr;
      for (Bucket& b : buckets_) {
        if (b.size == bytes && b.align == align) {
          to = &b;
          break;
        }
        if (b.size == 0 && to == nullptr) to = &b;
      }
      if (to != nullptr && to->count < per_size_) {
        to->size = bytes;
        to->align = align;
        to->head = ::new (p) Free{to->head};
        ++to->count;
        return;
      }
    }
    upstream_->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // The lists are held for a few loads and stores: a flag spun on costs a
  // fraction of a mutex's calls, which were most of an allocation here.
  struct Hold {
    explicit Hold(const NodePool* p) : flag(p->busy_) {
      while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() { flag.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::atomic_flag& flag;
  };

  std::shared_ptr<std::pmr::memory_resource> upstream_;
  const uint32_t per_size_;
  mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  // A node's size follows its tower's height: most nodes are one of the
  // first few heights; blocks of a size that finds no bucket go upstream.
  std::array<Bucket, 6> buckets_{};
};

}  // namespace quarn_core::mvcc::database
