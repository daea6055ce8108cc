#include "quarn_core/mvcc/database/root_page_map.h"

#include <limits>

namespace quarn_core::mvcc::database {

namespace {

// Counts a change once it is over, whichever way it ends: a failed insert
// showed its new page key for a moment too.
struct CountChange {
  std::atomic<uint64_t>& changes;
  ~CountChange() { changes.fetch_add(1, std::memory_order_release); }
};

// The calling thread's last answer of entry_of, with the map and its
// count of changes read before the search.
struct KeptEntry {
  uint64_t map = 0;  // instances start at 1
  uint64_t changes = 0;
  int64_t id = 0;
  std::optional<RootEntry> entry;
};
thread_local KeptEntry t_kept;

}  // namespace

uint64_t RootPageMap::next_instance() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::optional<RootEntry> RootPageMap::entry_of(MVTableId id) const {
  const uint64_t changes = changes_.load(std::memory_order_acquire);
  KeptEntry& kept = t_kept;
  if (kept.map == instance_ && kept.changes == changes && kept.id == id.value) return kept.entry;
  std::optional<RootEntry> entry;
  if (auto e = by_id_.get(id)) entry = e->value();
  kept = KeptEntry{instance_, changes, id.value, entry};
  return entry;
}

skiplist::AllocResult<RootPageMap::Entry> RootPageMap::insert(MVTableId id, RootEntry entry) {
  std::lock_guard lock(write_mutex_);
  const CountChange counted{changes_};
  const std::optional<Entry> old = by_id_.get(id);
  std::optional<RootKey> old_key;
  if (old && old->value().root_page) old_key = RootKey{*old->value().root_page, old->value().valid_until, id.value};
  std::optional<RootKey> new_key;
  if (entry.root_page) new_key = RootKey{*entry.root_page, entry.valid_until, id.value};
  // The new page key goes in first and the old one out last: a lookup in
  // between finds the id under its old mapping or its new one, never under
  // neither.
  if (new_key && new_key != old_key) {
    if (auto r = by_root_.insert(*new_key, Unit{}); !r) return std::unexpected(r.error());
  }
  auto r = by_id_.insert(id, entry);
  if (!r) {
    if (new_key && new_key != old_key) (void)by_root_.remove(*new_key);
    return r;
  }
  if (old_key && old_key != new_key) (void)by_root_.remove(*old_key);
  return r;
}

std::optional<RootPageMap::Entry> RootPageMap::remove(MVTableId id) {
  std::lock_guard lock(write_mutex_);
  const CountChange counted{changes_};
  auto gone = by_id_.remove(id);
  if (gone && gone->value().root_page)
    (void)by_root_.remove(RootKey{*gone->value().root_page, gone->value().valid_until, id.value});
  return gone;
}

std::optional<MVTableId> RootPageMap::find_by_root_at(uint64_t root, uint64_t ts) const {
  // Retired at or before ts: gone for this reader. Asked at the end of
  // time, only the mappings never retired remain.
  const uint64_t from = ts == kAllOnes ? kAllOnes : ts + 1;
  // One pin for the whole search: the node found is counted and let go
  // under it, with no Range or Entry that would pin again to let go.
  const auto& list = by_root_.list();
  const RootKey from_key{root, from, std::numeric_limits<int64_t>::min()};
  skiplist::Guard guard = list.collector().pin();
  auto* n = list.lower_bound_node(skiplist::BoundRef<RootKey>::included(from_key), false, guard);
  if (n == nullptr) return std::nullopt;
  std::optional<MVTableId> id;
  if (n->key.root == root) id = MVTableId{n->key.id};
  list.decrement(n, guard);
  return id;
}

std::optional<MVTableId> RootPageMap::find_by_root_at(uint64_t root, uint64_t ts, bool& every_ts) const {
  every_ts = false;
  // The page's first key: one still in force at the end of time means
  // that every key of the page is, and the first of them wins for all.
  RootKey found{};
  {
    const auto& list = by_root_.list();
    const RootKey first_key{root, 0, std::numeric_limits<int64_t>::min()};
    skiplist::Guard guard = list.collector().pin();
    auto* n = list.lower_bound_node(skiplist::BoundRef<RootKey>::included(first_key), false, guard);
    if (n == nullptr) return std::nullopt;
    found = n->key;
    list.decrement(n, guard);
  }
  if (found.root != root) return std::nullopt;
  if (found.valid_until == kAllOnes) {
    every_ts = true;
    return MVTableId{found.id};
  }
  // The page's first key is the answer too when it is in force at ts.
  const uint64_t from = ts == kAllOnes ? kAllOnes : ts + 1;
  if (found.valid_until >= from) return MVTableId{found.id};
  return find_by_root_at(root, ts);
}

}  // namespace quarn_core::mvcc::database
