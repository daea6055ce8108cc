#pragma once
// DistinctSet: the distinct records a UNION or a SELECT DISTINCT has met,
// held as compactly as an ephemeral index would hold them, and handed out in
// that index's order.
//
// Memory. Each record is copied once into blocks of up to 64 KiB, its bytes
// alone (its header gives its length); an open-addressing table of 32-bit slots
// finds it again, each slot four hash bits (most slots of other records are
// passed over without reading them), the block (12 bits) and the offset in
// it. That is a few bytes a record beyond its payload, where a hash table of
// decoded rows would take several times the payload of a short key. With
// 4095 blocks the set is full(): its owner moves the records elsewhere.
//
// Equality and order are the index's: key columns compared under their
// collations (NULLs equal each other), as compare_immutable answers. The
// hash is hash_join_key() of the decoded values, which hashes alike what
// that comparison calls equal. Of equal records the last to come is the one
// held, as an index insert overwrites an equal entry: 1.0 after 1 replaces
// it (in place when as long, else as a fresh copy, the old one marked dead).
//
// A DISTINCT asks only whether a row is new (add_if_new): the first of
// equal records stays, since the row that passed is the one already shown.
//
// Phases: insert* -> sort -> sorted(i)*. Records can also be walked in
// arrival order before the sort, each exactly as it came.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

class DistinctSet {
 public:
  explicit DistinctSet(std::vector<KeyInfo> key_info);

  // Adds the record, or replaces the equal one held: whether it was new.
  // Fails on a payload that is not a well-formed record (one that goes on
  // past the end its header gives included).
  Result<bool> insert(std::span<const uint8_t> payload);

  // DISTINCT: `values` are the payload's decoded values (the caller has
  // them). Nothing is replaced. A new record that would take the set past
  // `limit` bytes, or past its last block, is not added: NoRoom.
  enum class Fit : uint8_t { Duplicate, Added, NoRoom };
  Result<Fit> add_if_new(std::span<const uint8_t> payload, std::span<const ValueRef> values, uint64_t limit);

  size_t size() const { return count_; }
  // Bytes held: record blocks and the slot table.
  uint64_t memory() const { return block_bytes_ + capacity_ * sizeof(uint32_t); }
  // No room for a further block: the next insert could not be addressed.
  bool full() const { return blocks_.size() >= kMaxBlocks - 1; }

  // A position in arrival order; records_from() gives the record there.
  struct Walk {
    size_t block = 0;
    size_t offset = 0;
  };
  // The record at `w` (none past the last), and moves `w` past it.
  std::optional<std::span<const uint8_t>> next_arrival(Walk& w) const;

  // Puts the records in key order: afterwards sorted(i) for i < size(), and
  // no further insert.
  void sort();
  std::span<const uint8_t> sorted(size_t i) const;

  // Drops every record and gives the memory back.
  void clear();

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kFirstBlockSize = 4 * 1024;
  static constexpr size_t kMaxBlocks = 4096;
  static constexpr size_t kSegmentSlots = 16384;
  static constexpr uint32_t kEmpty = UINT32_MAX;  // block 4095, never handed out
  static constexpr uint32_t kAddress = 0x0FFFFFFF;
  static constexpr size_t kTriangularSteps = 16;

  std::span<const uint8_t> record_at(uint32_t address) const;
  uint32_t& slot(size_t i) const { return segments_[i / kSegmentSlots][i % kSegmentSlots]; }
  // At most seven slots in eight taken: the walks stay short (the tags let
  // most slots be passed over unread), and the table's memory close to
  // four bytes a record.
  bool needs_room() const { return (count_ + 1) * 8 > capacity_ * 7; }
  // A hash's first slot: its low 32 bits scaled to the capacity, which is
  // not a power of two once the table has grown past a segment. The tag is
  // taken from the top bits.
  size_t home(uint64_t h) const { return static_cast<size_t>((uint64_t{static_cast<uint32_t>(h)} * capacity_) >> 32); }
  // The slot after `i` on a walk, at its `step`th step: triangular steps
  // at first (walks one slot on would run into each other's clusters), then
  // one slot on, around the end, which meets every slot whatever the
  // capacity (triangular steps alone do so only modulo a power of two).
  size_t next_slot(size_t i, size_t step) const {
    i += step <= kTriangularSteps ? step : 1;
    return i >= capacity_ ? i - capacity_ : i;
  }
  uint64_t hash_values(std::span<const ValueRef> values) const;
  // hash_values() of a held record's decoded values.
  uint64_t held_hash(std::span<const uint8_t> record) const;
  // Where `payload` (decoded as `values`) is held, or the empty slot where it
  // would go.
  struct Probe {
    size_t slot = 0;
    bool found = false;
    uint32_t tag = 0;
  };
  Result<Probe> probe(std::span<const uint8_t> payload, std::span<const ValueRef> values) const;
  // Room for `n` bytes: their address, none when the blocks are exhausted.
  std::optional<uint32_t> allocate(size_t n, uint8_t*& out);
  void grow();
  std::optional<uint32_t> append(std::span<const uint8_t> payload);
  Result<void> replace(size_t at, std::span<const uint8_t> held, std::span<const uint8_t> payload);
  // Order of two held records: negative, zero or positive.
  int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) const;

  std::vector<KeyInfo> key_info_;
  std::vector<CollationSeq> collations_;
  bool all_binary_ = true;

  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  uint64_t block_bytes_ = 0;
  // The slot table (tag << 28 | address), in segments of kSegmentSlots
  // (the first smaller while it is the only one), so that it grows in place.
  std::vector<std::unique_ptr<uint32_t[]>> segments_;
  size_t capacity_ = 0;  // slots; once sorted, the held ones are the first
  size_t count_ = 0;
  bool sorted_ = false;
  bool lone_integers_ = true;  // every record appended so far one integer column
  // Decoded values of the record being inserted and of the one it meets.
  mutable std::vector<ValueRef> values_;
  mutable std::vector<ValueRef> other_;
};

}  // namespace quarn_core::vdbe
