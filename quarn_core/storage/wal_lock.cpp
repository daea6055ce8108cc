/*
 * Moves the lock word between free, shared and exclusive by compare-and-swap, so the holds in its
 * low half and the value in its high half change as one. Failed attempts return false instead of
 * waiting for a holder; misuse of unlock or set_value returns an error. The value outlives the
 * hold under which it was set.
 */
#include "quarn_core/storage/wal_lock.h"


#include <fmt/format.h>

namespace quarn_core::storage {

bool QuarnRwLock::try_exclusive() {
  uint64_t cur = word_.load(std::memory_order_acquire);
  if ((cur & kLowMask) != 0) return false;
  return word_.compare_exchange_strong(cur, cur | kExclusive, std::memory_order_seq_cst,
                                       std::memory_order_acquire);
}

bool QuarnRwLock::try_shared() {
  for (int i = 0; i < kSharedAttempts; ++i) {
    uint64_t cur = word_.load(std::memory_order_acquire);
    if (cur & kExclusive) return false;
    // With value 5 and one reader, 0x500000002 becomes 0x500000004; the weak exchange may fail
    // spuriously, hence the loop.
    if (word_.compare_exchange_weak(cur, cur + kShared, std::memory_order_seq_cst,
                                    std::memory_order_acquire))
      return true;
    wal_spin_hint();
  }
  return false;
}

Result<void> QuarnRwLock::unlock() {
  uint64_t cur = word_.load(std::memory_order_acquire);
  if (cur & kExclusive) {
    // Clears bit 0 alone; the error below is reported after the exclusive hold is already gone.
    uint64_t prev = word_.fetch_and(~kExclusive, std::memory_order_seq_cst);
    if ((prev & (kLowMask & ~kExclusive)) != 0)
      return Err(TolveError::internal("write lock was held with readers"));
    return {};
  }
  // A failed exchange reloads cur, so the count is tested again before each subtraction and cannot
  // borrow from the value.
  while ((cur & kLowMask) >= kShared) {
    if (word_.compare_exchange_weak(cur, cur - kShared, std::memory_order_seq_cst,
                                    std::memory_order_acquire))
      return {};
  }
  return Err(TolveError::internal("unlock called with no readers or writers"));
}

Result<void> QuarnRwLock::set_value(uint32_t v) {
  uint64_t cur = word_.load(std::memory_order_acquire);
  if ((cur & kExclusive) == 0) return Err(TolveError::internal("must hold exclusive lock"));
  // The exclusive holder is the only writer of the value, but shared
  // attempts may still race on the low bits (they fail and leave them).
  while (!word_.compare_exchange_weak(cur, (uint64_t{v} << 32) | (cur & kLowMask),
                                      std::memory_order_seq_cst, std::memory_order_acquire)) {
  }
  return {};
}

// cas_low(2, 1) upgrades a sole reader; a second reader makes the low half 4 and it fails.
bool QuarnRwLock::cas_low(uint64_t expected_low, uint64_t new_low) {
  uint64_t cur = word_.load(std::memory_order_acquire);
  if ((cur & kLowMask) != expected_low) return false;
  return word_.compare_exchange_strong(cur, (cur & ~kLowMask) | new_low, std::memory_order_seq_cst,
                                       std::memory_order_acquire);
}

// Overwrites any hold recorded there, so the caller must be keeping others out.
void QuarnRwLock::store_low(uint64_t new_low) {
  uint64_t cur = word_.load(std::memory_order_acquire);
  while (!word_.compare_exchange_weak(cur, (cur & ~kLowMask) | new_low, std::memory_order_seq_cst,
                                      std::memory_order_acquire)) {
  }
}

std::string QuarnRwLock::debug() const { return fmt::format("QuarnRwLock({})", raw()); }

}  // namespace quarn_core::storage
