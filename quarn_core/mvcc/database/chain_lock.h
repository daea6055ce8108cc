#pragma once
// ChainLock: the reader-writer lock of one version chain. Every row touched
// since the last checkpoint has a chain, and each is held only for a few
// loads and stores of its versions (never across I/O), so the lock is one
// word instead of the platform's 56-byte lock: bit 0 is the writer, the
// other bits count readers in steps of 2. Readers enter whenever no writer
// holds the word, as with the platform's default reader-writer lock, so a
// thread may hold it shared twice; a writer waits until the readers have
// left. A wait spins briefly, then yields the processor.
#include <atomic>
#include <cstdint>
#include <thread>

#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::mvcc::database {

class ChainLock {
 public:
  ChainLock() = default;
  ChainLock(const ChainLock&) = delete;
  ChainLock& operator=(const ChainLock&) = delete;

  bool try_lock() noexcept {
    uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    for (unsigned waits = 0; !try_lock(); ++waits) pause(waits);
  }
  // Readers only enter a word without the writer bit, so the holder's word
  // is exactly the bit.
  void unlock() noexcept { word_.store(0, std::memory_order_release); }

  bool try_lock_shared() noexcept {
    uint32_t v = word_.load(std::memory_order_relaxed);
    while ((v & kWriter) == 0) {
      if (word_.compare_exchange_weak(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void lock_shared() noexcept {
    for (unsigned waits = 0; !try_lock_shared(); ++waits) pause(waits);
  }
  void unlock_shared() noexcept { word_.fetch_sub(kReader, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1;
  static constexpr uint32_t kReader = 2;
  static void pause(unsigned waits) {
    if (waits < 64) {
      storage::wal_spin_hint();
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<uint32_t> word_{0};
};

}  // namespace quarn_core::mvcc::database
