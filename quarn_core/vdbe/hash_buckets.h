#pragma once
// HashBuckets: the rows of a hash table (or of one of its partitions) held
// in memory, compactly, since a hash join's or DISTINCT's memory is mostly
// these rows. Each row is encoded once into an arena of large blocks (bump
// allocation, nothing per value): its chain link, the low half of its hash,
// rowid and counts as varints, integers in as few bytes as they need, texts
// and blobs inline. A row is found by its position through a paged table of
// row addresses (no doubling, so no moment with two copies of it) and a
// 32-bit first-row link per hash slot. A position doubles as the row's
// index into per-row side tables such as matched flags.
//
// Chains are in insertion order once relink() has run; add() puts a row at
// the head of its chain (constant time even under many equal keys), which
// lookups that only ask "is it there" do not mind.
//
// row() and take() give back the hash's low 32 bits only (what slots and
// matching use); a caller that needs the whole hash computes it again from
// the keys. row() decodes a row into a scratch entry owned by this object:
// the reference stays valid until the next row() or any change, also when
// this object is moved.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

class HashBuckets {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  HashBuckets() = default;
  explicit HashBuckets(size_t slots) : head_(slots, kNone) {}
  HashBuckets(HashBuckets&&) noexcept = default;
  HashBuckets& operator=(HashBuckets&&) noexcept = default;

  size_t bucket_count() const { return head_.size(); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The accounted size of every row held.
  uint64_t accounted_size() const { return accounted_; }

  // The first row of `hash`'s slot, kNone for none (or without slots).
  uint32_t first(uint64_t hash) const {
    return head_.empty() ? kNone : head_[static_cast<uint32_t>(hash) % head_.size()];
  }
  uint32_t next(uint32_t i) const;

  // Whether row `i` has this hash and keys equal to `keys` under the
  // collations; NULL keys equal each other only with `nulls_equal`.
  bool matches(uint32_t i, std::span<const Value> keys, uint64_t hash, std::span<const CollationSeq> collations,
               bool nulls_equal) const;
  const HashEntry& row(size_t i) const;
  // Row `i` as an entry of its own.
  HashEntry take(size_t i) const;

  void add(const HashEntry& e);
  // Gives the table `slots` slots and chains every row in insertion order.
  void relink(size_t slots);
  // Drops the rows, keeping the slot count.
  void clear_rows();
  // Drops rows and slots and gives their memory back.
  void release();

 private:
  static constexpr size_t kPageRows = 4096;

  uint8_t* allocate(size_t n);
  void decode(size_t i, HashEntry& out) const;
  uint8_t* address(size_t i) const { return pages_[i / kPageRows][i % kPageRows]; }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cursor_ = nullptr;
  size_t room_ = 0;
  std::vector<std::unique_ptr<uint8_t*[]>> pages_;  // row addresses, kPageRows per page
  size_t count_ = 0;
  std::vector<uint32_t> head_;
  uint64_t accounted_ = 0;
  // On the heap, so that a row handed out stays put when this object moves
  // (partition records live in a vector).
  mutable std::unique_ptr<HashEntry> scratch_;
};

}  // namespace quarn_core::vdbe
