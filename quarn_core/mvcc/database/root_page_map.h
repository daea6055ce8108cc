#pragma once
// The table ids' root pages, reachable both ways: by id (the map itself)
// and by root page (a second ordered index kept beside it), so that opening
// a cursor finds its table id with one search instead of a walk over every
// table the store knows.
//
// Thread rule: reads from any thread at once, lock-free; changes are rare
// (schema changes, checkpoints, recovery) and take one mutex so that the
// two indexes change together. A reader racing a change sees, for the id
// being changed, its old mapping, its new one, or both for a moment: the
// same choices a walk over the map racing that change had.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>

#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/skiplist/map.h"

namespace quarn_core::mvcc::database {

inline constexpr uint64_t kAllOnes = ~uint64_t{0};

// Where a table id's B-tree lives, and from when to when that holds.
struct RootEntry {
  std::optional<uint64_t> root_page;
  uint64_t valid_from = 0;
  uint64_t valid_until = kAllOnes;  // all ones: still in force
  uint64_t frame = 0;
  uint32_t checkpoint_seq = 0;
  friend bool operator==(const RootEntry&, const RootEntry&) = default;
};

class RootPageMap {
 public:
  using Map = skiplist::SkipMap<MVTableId, RootEntry>;
  using Entry = Map::Entry;
  using Iter = Map::Iter;

  explicit RootPageMap(skiplist::NodeAllocator alloc) : by_id_(alloc), by_root_(alloc), instance_(next_instance()) {}

  std::optional<Entry> get(MVTableId id) const { return by_id_.get(id); }
  // The mapping of `id` as get() finds it, copied out: the calling thread
  // keeps its last answer and gives it again while the map has not changed
  // (a commit asks for the table it wrote more than once, and every search
  // pins the map and counts a node).
  std::optional<RootEntry> entry_of(MVTableId id) const;
  Iter iter() const { return by_id_.iter(); }
  size_t len() const { return by_id_.len(); }

  // Sets the mapping of `id`, replacing any earlier one.
  skiplist::AllocResult<Entry> insert(MVTableId id, RootEntry entry);
  skiplist::AllocResult<Entry> try_insert(MVTableId id, RootEntry entry) { return insert(id, entry); }
  std::optional<Entry> remove(MVTableId id);

  // The id whose B-tree is `root` for a reader at `ts`: among the mappings
  // of that page still in force after ts (or never retired), the one
  // retired first; equal retirements go to the smaller id.
  std::optional<MVTableId> find_by_root_at(uint64_t root, uint64_t ts) const;
  // The same, and whether the answer holds for a reader at any ts: when no
  // mapping of the page was ever retired, the smallest id wins for all. A
  // caller that read changes() before asking may keep such an answer for
  // as long as the count stays where it was.
  std::optional<MVTableId> find_by_root_at(uint64_t root, uint64_t ts, bool& every_ts) const;
  // Moves after every change has been made to both indexes.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The text form shows no entries.
  friend std::ostream& operator<<(std::ostream& os, const RootPageMap& m) { return os << m.by_id_; }

 private:
  // Ordered by page, then retirement, then id: the answer of a lookup is
  // the first key at or after (root, ts + 1).
  struct RootKey {
    uint64_t root;
    uint64_t valid_until;
    int64_t id;
    friend auto operator<=>(const RootKey&, const RootKey&) = default;
  };
  struct Unit {};

  Map by_id_;
  skiplist::SkipMap<RootKey, Unit> by_root_;
  static uint64_t next_instance();

  std::mutex write_mutex_;  // one change at a time over both indexes
  std::atomic<uint64_t> changes_{0};
  // Tells this map from one made later where it was, for the threads'
  // kept answers.
  const uint64_t instance_;
};

}  // namespace quarn_core::mvcc::database
