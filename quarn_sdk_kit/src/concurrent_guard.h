#pragma once
// ConcurrentGuard: the in-use flag of a connection handle, shared by every
// statement prepared on it. A second user is refused at once instead of
// waiting: stepping one connection from two threads is a host fault, and
// blocking would hide it.
#include <atomic>
#include <cstdint>
#include <memory>

namespace quarn_sdk_kit {

class ConcurrentGuard {
 public:
  // True when the flag went from free to in use.
  bool try_acquire() {
    int32_t expected = 0;
    return in_use_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release() { in_use_.exchange(0, std::memory_order_release); }
  bool is_in_use() const { return in_use_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<int32_t> in_use_{0};
};

using ConcurrentGuardRef = std::shared_ptr<ConcurrentGuard>;

// Holds the guard for one operation and releases it on every path.
class ConcurrentGuardLock {
 public:
  explicit ConcurrentGuardLock(ConcurrentGuard& g) : g_(g), held_(g.try_acquire()) {}
  ~ConcurrentGuardLock() {
    if (held_) g_.release();
  }
  ConcurrentGuardLock(const ConcurrentGuardLock&) = delete;
  ConcurrentGuardLock& operator=(const ConcurrentGuardLock&) = delete;
  bool held() const { return held_; }

 private:
  ConcurrentGuard& g_;
  bool held_;
};

}  // namespace quarn_sdk_kit
