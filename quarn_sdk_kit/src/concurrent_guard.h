#pragma once
// ConcurrentGuard: the in-use flag of a connection handle, shared by every
// statement prepared on it. Every call that runs the engine connection
// (prepare, step, execute, reset, run_io, finalize, close, loading an
// extension) holds it; a second user is refused at once with Misuse
// "concurrent use forbidden" instead of waiting: using one connection from
// two threads at once is a host fault, and blocking would hide it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace quarn_sdk_kit {

class ConcurrentGuard {
 public:
  // True when the flag went from free to in use.
  bool try_acquire() {
    int32_t expected = 0;
    if (!in_use_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void release() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    in_use_.exchange(0, std::memory_order_release);
  }
  bool is_in_use() const { return in_use_.load(std::memory_order_acquire) != 0; }
  // True inside a call of this thread that holds the guard (a host
  // function or collation that the step runs).
  bool held_by_this_thread() const {
    return is_in_use() && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::atomic<int32_t> in_use_{0};
  std::atomic<std::thread::id> owner_{};
};

using ConcurrentGuardRef = std::shared_ptr<ConcurrentGuard>;

// Holds the guard for one operation and releases it on every path.
class ConcurrentGuardLock {
 public:
  explicit ConcurrentGuardLock(ConcurrentGuard& g) : g_(g), held_(g.try_acquire()) {}
  // Waits for the guard instead of being refused: for releasing handles,
  // which cannot fail and must not drop engine state under a step of
  // another thread. Inside this thread's own guarded call (a host function
  // releasing a handle) it goes on without waiting for itself.
  struct Wait {};
  ConcurrentGuardLock(ConcurrentGuard& g, Wait) : g_(g), held_(false) {
    if (g.held_by_this_thread()) return;
    while (!g.try_acquire()) std::this_thread::yield();
    held_ = true;
  }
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
