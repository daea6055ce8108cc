#pragma once
// RowChainFilter: which table rows ever had a version chain, one bit per
// hash of (table, rowid). A clear bit proves there is none, so a seek of
// one rowid skips the rows map's search; a set bit (a chain collected
// later, or a hash shared) only costs that search.
//
// It starts small and grows with the rows noted, so that a store over a
// few rows does not hold a table sized for a million. A bigger table
// starts as the smaller one repeated (a bit's image at every position the
// bigger hash can put it), so no row noted before is ever forgotten; it
// answers "maybe" until that copy is complete. Every table stays until the
// filter goes, as a reader may still look into one it loaded: together at
// most a third more than the last.
//
// Threads: note and may_have take no lock; a growth runs under grow_mu_.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn_core::mvcc::database {

class RowChainFilter {
 public:
  static constexpr size_t kFirstWords = 64;           // 4,096 bits
  static constexpr size_t kMaxWords = size_t{1} << 14;  // 1,048,576 bits
  // Bits per row noted before the table grows.
  static constexpr size_t kBitsPerRow = 16;

  RowChainFilter();
  RowChainFilter(const RowChainFilter&) = delete;
  RowChainFilter& operator=(const RowChainFilter&) = delete;

  // Sets the row's bit; before its chain is added, so that a reader that
  // finds the bit clear may skip the map only while there is no chain.
  void note(int64_t table, int64_t rowid);
  bool may_have(int64_t table, int64_t rowid) const;
  // The size of the table in use, in 64-bit words.
  size_t words() const { return current_.load(std::memory_order_acquire)->words; }

 private:
  struct Table {
    explicit Table(size_t n) : words(n), bits(new std::atomic<uint64_t>[n]) {
      for (size_t i = 0; i < n; ++i) bits[i].store(0, std::memory_order_relaxed);
    }
    const size_t words;
    std::unique_ptr<std::atomic<uint64_t>[]> bits;
    // The bits noted that were clear: about the rows noted.
    std::atomic<size_t> set{0};
    std::atomic<bool> ready{false};
  };

  static uint64_t hash(int64_t table, int64_t rowid) {
    uint64_t h = static_cast<uint64_t>(rowid) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(table) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }
  // Sets the bit in `t`; true when it was clear.
  static bool set_bit(Table& t, uint64_t h);
  void grow(Table* from);

  std::atomic<Table*> current_;
  std::mutex grow_mu_;
  std::vector<std::unique_ptr<Table>> tables_;  // under grow_mu_; the last is current_
};

}  // namespace quarn_core::mvcc::database
