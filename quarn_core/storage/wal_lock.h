#pragma once
// QuarnRwLock: one 64-bit atomic word that is both a non-blocking
// reader-writer lock and a 32-bit value (a read mark for the read-lock
// slots). Bit 0 is the exclusive hold, bits 1..31 count shared holders in
// steps of 2, bits 32..63 hold the value. Attempts never wait for another
// holder; callers turn a failed attempt into Busy.
#include <atomic>
#include <cstdint>
#include <string>

#include "quarn_common/mutex.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {

inline void wal_spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Value of a read-mark slot nobody uses.
inline constexpr uint32_t READ_MARK_NOT_USED = 0xffffffffu;

class QuarnRwLock {
 public:
  static constexpr uint64_t kExclusive = 1;
  static constexpr uint64_t kShared = 2;
  static constexpr uint64_t kLowMask = 0xffffffffu;
  static constexpr int kSharedAttempts = 1'000'000;

  QuarnRwLock() = default;
  QuarnRwLock(const QuarnRwLock&) = delete;
  QuarnRwLock& operator=(const QuarnRwLock&) = delete;

  // One compare-and-swap; succeeds only when nobody holds the word.
  bool try_exclusive();
  // Fails at once while the word is held exclusively; lost races against
  // other shared holders are retried a bounded number of times.
  bool try_shared();
  // Releases one hold of either kind. Unlocking a free word, or an
  // exclusive hold that coexisted with readers, breaks the protocol.
  Result<void> unlock();

  uint32_t value() const { return static_cast<uint32_t>(word_.load(std::memory_order_acquire) >> 32); }
  // Only the exclusive holder may change the value.
  Result<void> set_value(uint32_t v);

  uint64_t raw() const { return word_.load(std::memory_order_acquire); }
  // Replaces the low 32 bits when they equal `expected_low` (used by the
  // writer that turns its own shared hold of read lock 0 into an exclusive
  // one for a log restart).
  bool cas_low(uint64_t expected_low, uint64_t new_low);
  // Puts the low 32 bits back unconditionally, keeping the value.
  void store_low(uint64_t new_low);

  bool is_free() const { return (raw() & kLowMask) == 0; }
  bool held_exclusive() const { return (raw() & kExclusive) != 0; }
  uint32_t shared_count() const { return static_cast<uint32_t>((raw() & kLowMask) >> 1); }

  std::string debug() const;

 private:
  std::atomic<uint64_t> word_{0};
};

}  // namespace quarn_core::storage

namespace quarn_core::storage {

// A busy-wait lock for the few field copies around the log header, the frame
// index and its coverage; never held across I/O or another lock's attempt.
class CAPABILITY("spin lock") WalSpinLock {
 public:
  using checked_lock = void;
  void lock() ACQUIRE() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) wal_spin_hint();
    }
  }
  void unlock() RELEASE() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace quarn_core::storage
