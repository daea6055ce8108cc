#pragma once
// HashBuckets: the rows of a hash table (or of one of its partitions) held
// in memory. Rows sit in one chunked array in the order they came, so the
// array never copies them when it grows and a row's position is stable;
// each hash slot holds the position of its first row and each row the
// position of the next row of its slot, 32 bits apiece. A position doubles
// as the row's index into per-row side tables such as matched flags.
//
// Chains are in insertion order once relink() has run; add() puts a row at
// the head of its chain (constant time even under many equal keys), which
// lookups that only ask "is it there" do not mind.
#include <cstdint>
#include <deque>
#include <vector>

#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

class HashBuckets {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  HashBuckets() = default;
  explicit HashBuckets(size_t slots) : head_(slots, kNone) {}

  size_t bucket_count() const { return head_.size(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  HashEntry& operator[](size_t i) { return entries_[i]; }
  const HashEntry& operator[](size_t i) const { return entries_[i]; }
  std::deque<HashEntry>& entries() { return entries_; }
  const std::deque<HashEntry>& entries() const { return entries_; }

  // The first row of `hash`'s slot, kNone for none (or without slots).
  uint32_t first(uint64_t hash) const { return head_.empty() ? kNone : head_[hash % head_.size()]; }
  uint32_t next(uint32_t i) const { return next_[i]; }

  void add(HashEntry e);
  // Gives the table `slots` slots and chains every row in insertion order.
  void relink(size_t slots);
  // Drops the rows, keeping the slot count.
  void clear_rows();
  // Drops rows and slots and gives their memory back.
  void release();
  uint64_t accounted_size() const;

 private:
  std::deque<HashEntry> entries_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> next_;
};

}  // namespace quarn_core::vdbe
