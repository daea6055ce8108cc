// Garbage collection of row versions: the rule for one chain, the bounded
// incremental sweep a commit starts, and the full pass of the checkpoint.
#include <algorithm>
#include <new>
#include <set>

#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/checkpoint_collect.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

// Chains one incremental pass visits per map, so that its cost per commit
// stays bounded however large the store grows.
constexpr size_t kGcChainsPerPass = 4096;
// Below this many slots a chain's storage is only shrunk back into the chain.
constexpr size_t kGcMinCapacity = 16;
// The longest write set its commit collects itself (one commit step).
constexpr size_t kGcWrittenChainsMax = 1024;

// Read from the word: every collection decodes both ends of each version.
std::optional<uint64_t> timestamp_of(PackedTs p) {
  const uint64_t w = p.word();
  if (w == 0 || (w & kTxIdTag) != 0) return std::nullopt;
  return w & TIMESTAMP_MASK;
}

// Passive mode: the checkpoint copied the version into the B-tree at or
// before what every reader already sees.
bool materialized_by(const RowVersion& v, WalPos reader_floor) {
  return v.materialized_at != WalPos{} && v.materialized_at <= reader_floor;
}

void subtract_live(std::atomic<size_t>& live, size_t n) {
  if (n == 0) return;
  size_t cur = live.load(std::memory_order_relaxed);
  while (!live.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

bool is_live(Kind k) { return k == Kind::Active || k == Kind::Preparing; }

// Chains a thread keeps to collect again; past them the sweep or the
// row's next change collects. Each costs a few words against a superseded
// version and its record: with many writers some snapshot is nearly always
// older than a commit, and a list of 64 left most rows holding a version
// too many until their next change whenever a writer lost its processor
// for a while. Bounded all the same: the list holds its chains until the
// thread's next commit, and after the last one until the thread ends.
constexpr size_t kGcRetriedChainsMax = 1024;

// A chain whose superseded versions an older snapshot still saw when their
// commit collected it, and the timestamp the mark must reach before a
// collection can take one of them.
struct RetriedChain {
  MVTableId table;
  SharedVersionChain chain;
  uint64_t due = 0;
};

// A thread's retried chains, with the store they belong to. A commit
// visits only the ones that are due: the rest cost nothing while the
// snapshot that holds them lives.
struct RetriedChains {
  uint64_t store = 0;
  std::vector<RetriedChain> chains;
  std::vector<RetriedChain> spare;   // room kept for the next list
  uint64_t earliest_due = kAllOnes;  // the least `due` of `chains`
};
thread_local RetriedChains t_retried;

// The earliest commit timestamp after `bound` that ended a version of the
// chain: a snapshot older than it may still read that version, and a
// collection under a mark at or past it may take it. None when no
// committed version ended after `bound`.
std::optional<uint64_t> next_due(const VersionList& versions, uint64_t bound) {
  std::optional<uint64_t> due;
  for (const RowVersion& v : versions) {
    const auto end = timestamp_of(v.end);
    if (end && *end > bound && (!due || *end < *due)) due = *end;
  }
  return due;
}

// The least of `of(tx)` over the live transactions, from `none`. One pin
// over the walk, and no count taken on the nodes it passes (an iterator
// takes and drops one on each): the pin keeps every node it reaches
// readable, and nothing of them is kept past the walk. Every commit that
// collects walks the map once this way.
template <class T, class F>
Result<T> least_over_live(const TxMap& txs, T none, F&& of) {
  const auto& list = txs.list();
  const skiplist::Guard guard = list.collector().pin();
  using Bound = skiplist::BoundRef<uint64_t>;
  T least = none;
  for (auto* n = list.search_bound(Bound::unbounded(), false, guard); n != nullptr;
       n = list.next_node(n->tower(), Bound::excluded(n->key), guard)) {
    const Transaction& tx = n->value;
    if (is_live(QTRY(tx.state.load()).kind)) least = std::min(least, of(tx));
  }
  return least;
}

// What follows the collection of a chain's ended versions: a sole current
// version the B-tree already holds goes too, and the storage shrinks to
// what is left. The number of versions left.
size_t settle(VersionChain& chain, uint64_t lwm, uint64_t durable_txid_max, bool passive, WalPos reader_floor) {
  VersionList& versions = chain.versions;
  if (versions.size() == 1 && versions[0].end.is_none()) {
    // The B-tree file holds this row as it stands: it is read from there.
    const RowVersion& v = versions[0];
    if (const auto begin = timestamp_of(v.begin); begin && *begin < lwm) {
      if (passive ? materialized_by(v, reader_floor) : *begin <= durable_txid_max) versions.clear();
    }
  }
  if (versions.empty()) chain.set_btree_row_underneath(false);
  // Versions that fit in the chain again give their block back: a row
  // changed by one transaction after another borrows it only while one runs.
  versions.shrink_to_inline();
  const size_t capacity = versions.capacity();
  if (capacity > kGcMinCapacity && versions.size() * 4 < capacity) {
    try {
      VersionList smaller;
      smaller.reserve(capacity / 4);
      std::move(versions.begin(), versions.end(), std::back_inserter(smaller));
      versions.swap(smaller);
    } catch (const std::bad_alloc&) {
      // The chain keeps its larger storage; nothing else depends on it.
    }
  }
  return versions.size();
}

// Without the clock's lock a transaction may begin while a pass runs. With
// some transaction live that is harmless: the new one's snapshot is above
// the low-water mark. With none, the mark is all ones, and a version ended
// by a commit made during the pass could be dropped although the new
// snapshot still sees it. So the passes collect below the clock's value
// read before the mark (the `horizon`): everything ended at or before it
// is invisible to any snapshot taken after it was read.

}  // namespace

size_t gc_version_chain(VersionChain& chain, MVTableId table, uint64_t lwm, uint64_t durable_txid_max, bool passive,
                        WalPos reader_floor) {
  VersionList& versions = chain.versions;
  const size_t before = versions.size();
  if (before == 2 && !passive) {
    // The chain a commit of one update leaves: the version it ended, then
    // the one it made. Decided from the two directly, as the general rule
    // below decides it: every commit of an update comes here.
    const RowVersion& old = versions[0];
    const RowVersion& current = versions[1];
    const auto end = timestamp_of(old.end);
    const auto made = timestamp_of(current.begin);
    // (One that stays is left to the general rule, which also shrinks
    // storage a chain outgrew.)
    if (made && current.end.is_none() && end && *end <= lwm &&
        (*end <= durable_txid_max || !old.btree_resident() || table != kSchemaTableId)) {
      if (*end <= durable_txid_max) {
        chain.set_btree_row_underneath(false);
      } else if (const auto begin = timestamp_of(old.begin);
                 old.btree_resident() || (begin && *begin <= durable_txid_max)) {
        chain.set_btree_row_underneath(true);
      }
      versions.keep_only_last();
      if (*made < lwm && *made <= durable_txid_max) {
        // The B-tree file holds this row as it stands.
        versions.clear();
        chain.set_btree_row_underneath(false);
      }
      return before - versions.size();
    }
  }
  // A sole committed current version: neither pass below drops anything
  // from it, so what is left is settle's. Every row a checkpoint wrote
  // comes here when the checkpoint collects after its writes.
  if (before == 1 && versions[0].end.is_none() && timestamp_of(versions[0].begin))
    return before - settle(chain, lwm, durable_txid_max, passive, reader_floor);
  erase_if(versions, [](const RowVersion& v) { return v.begin.is_none() && v.end.is_none(); });
  const bool has_current = std::any_of(versions.begin(), versions.end(), [](const RowVersion& v) {
    return timestamp_of(v.begin).has_value() && v.end.is_none();
  });
  // The versions ended at or before the mark come first in the chain, in
  // order: what the B-tree holds under the ones left is the last word of
  // those dropped. A deletion the last checkpoint wrote leaves it nothing;
  // a version made over a B-tree row, or one the last checkpoint wrote,
  // dropped while a current one shadows it, leaves it that row.
  // (sqlite_schema keeps the version made over its row: the checkpoint
  // reads those rows one by one to create and destroy trees.)
  erase_if(versions, [&](const RowVersion& v) {
    const auto end = timestamp_of(v.end);
    if (!end || *end > lwm) return false;
    if (passive) return materialized_by(v, reader_floor);
    if (*end <= durable_txid_max) {
      chain.set_btree_row_underneath(false);
      return true;
    }
    if (!has_current) return false;
    if (v.btree_resident() && table == kSchemaTableId) return false;
    const auto begin = timestamp_of(v.begin);
    if (v.btree_resident() || (begin && *begin <= durable_txid_max)) chain.set_btree_row_underneath(true);
    return true;
  });
  return before - settle(chain, lwm, durable_txid_max, passive, reader_floor);
}

Result<uint64_t> MvStore::compute_lwm() const {
  return least_over_live(txs, kAllOnes, [](const Transaction& tx) { return tx.begin_ts; });
}

Result<WalPos> MvStore::compute_min_reader_mark() const {
  return least_over_live(txs, WalPos{~uint32_t{0}, kAllOnes}, [](const Transaction& tx) { return tx.begin_wal_pos; });
}


uint64_t MvStore::next_instance_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void MvStore::collect_written_chains(const Transaction& tx, uint64_t end_ts) {
  // A negative threshold turns automatic collection off, this one too.
  if (experimental_mvcc_passive_checkpoint || gc_version_threshold.load(std::memory_order_relaxed) < 0 ||
      !tx.holds_checkpoint_read_lock.load(std::memory_order_acquire))
    return;
  RetriedChains& retried = t_retried;
  if (retried.store != instance_id) {
    retried.chains.clear();
    retried.earliest_due = kAllOnes;
    retried.store = instance_id;
  }
  // The committing thread is the write set's only writer: read without its
  // mutex (see Transaction).
  const auto& chains = tx.write_set.chains;
  const bool own = !chains.empty() && chains.size() <= kGcWrittenChainsMax;
  if (!own && retried.chains.empty()) return;
  // Past the commit point nothing may fail: without a mark the chains wait
  // for a sweep. The commit's own timestamp bounds the mark instead of the
  // clock (whose lock every begin and commit takes): a version ended at or
  // before it was ended by a commit that took its timestamp no later, and
  // every snapshot older than that timestamp was in txs before, so the
  // walk finds it while it lives. The same holds for any chain, the ones
  // retried from earlier commits too. Read on the first chain with
  // something superseded: a commit that only added rows pays nothing.
  std::optional<uint64_t> bound;
  bool no_bound = false;
  const uint64_t durable = durable_txid_max.load(std::memory_order_acquire);
  // The reader floor only matters to a table whose B-tree a checkpoint
  // made or moved: read once, when such a table comes up. (Before the
  // chain's lock: the floor takes the clock's.)
  std::optional<WalPos> floor;
  auto deferred_now = [&](MVTableId table) {
    const std::optional<RootEntry> e = table_id_to_rootpage.entry_of(table);
    if (!e) return false;
    const WalPos at{e->checkpoint_seq, e->frame};
    if (at == WalPos{}) return false;
    if (!floor) {
      auto f = compute_reader_floor();
      if (!f) return true;
      floor = *f;
    }
    return at > *floor;
  };
  std::optional<std::pair<MVTableId, bool>> deferred;
  size_t removed = 0;
  auto need_bound = [&]() {
    if (!bound && !no_bound) {
      auto lwm = compute_lwm();
      if (lwm) {
        bound = std::min(*lwm, end_ts);
      } else {
        no_bound = true;
      }
    }
    return bound.has_value();
  };
  // Keeps the chain for a later commit when a version it still holds may
  // become collectable once older snapshots end.
  auto retry = [&](MVTableId table, const SharedVersionChain& chain) {
    const auto due = next_due(chain->versions, *bound);
    if (!due || retried.chains.size() >= kGcRetriedChainsMax) return;
    try {
      retried.chains.push_back(RetriedChain{table, chain, *due});
      retried.earliest_due = std::min(retried.earliest_due, *due);
    } catch (const std::bad_alloc&) {
      // Left to the sweep.
    }
  };
  auto collect = [&](MVTableId table, const SharedVersionChain& chain) {
    {
      // A chain of one version has nothing superseded; its only
      // collectable case (a sole version the B-tree holds) needs a
      // checkpoint after it.
      std::shared_lock look(chain->lock);
      if (chain->versions.size() < 2) return;
    }
    if (!deferred || deferred->first != table) deferred.emplace(table, deferred_now(table));
    if (deferred->second) return;
    if (!need_bound()) return;
    std::unique_lock lock(chain->lock);
    removed += gc_version_chain(*chain, table, *bound, durable, false, WalPos{});
    retry(table, chain);
  };
  // The retried chains that are due, first: each collected goes back on
  // the list only while an older snapshot still holds one of its versions.
  // The others stay, in the room the two lists keep between commits.
  if (!retried.chains.empty() && need_bound() && retried.earliest_due <= *bound) {
    auto& visiting = retried.spare;
    visiting.swap(retried.chains);
    retried.earliest_due = kAllOnes;
    for (RetriedChain& r : visiting) {
      if (r.due <= *bound) {
        collect(r.table, r.chain);
        continue;
      }
      try {
        retried.chains.push_back(std::move(r));
        retried.earliest_due = std::min(retried.earliest_due, retried.chains.back().due);
      } catch (const std::bad_alloc&) {
        // Left to the sweep.
      }
    }
    visiting.clear();
  }
  if (own) {
    for (const auto& [id, chain] : chains) collect(id.table_id, chain);
  }
  subtract_live(live_version_count_approx, removed);
}

Result<WalPos> MvStore::compute_reader_floor() const {
  WalPos backfill;
  {
    std::shared_lock lock(backfill_floor->lock);
    backfill = backfill_floor->pos;
  }
  // Transactions take their log position under the clock and publish
  // themselves there: once the clock was taken here, one that is missing
  // from txs below reads a position from after this moment, which holds
  // every checkpoint write finished before it.
  (void)clock.peek();
  return std::min(backfill, QTRY(compute_min_reader_mark()));
}

bool MvStore::gc_deferred(MVTableId id, WalPos reader_floor) const {
  auto e = table_id_to_rootpage.get(id);
  return e && WalPos{e->value().checkpoint_seq, e->value().frame} > reader_floor;
}

bool MvStore::gc_due() const {
  const int64_t threshold = gc_version_threshold.load(std::memory_order_relaxed);
  if (threshold < 0) return false;
  const size_t live = live_version_count_approx.load(std::memory_order_relaxed);
  const size_t at_last = live_versions_at_last_gc.load(std::memory_order_relaxed);
  const size_t added = live > at_last ? live - at_last : 0;
  return added >= static_cast<uint64_t>(threshold);
}

Result<void> MvStore::gc_after_commit(bool checkpoint_requested) {
  if (checkpoint_requested || !gc_due()) return {};
  return gc_incremental();
}

Result<void> MvStore::gc_incremental() {
  const bool passive = experimental_mvcc_passive_checkpoint;
  // A blocking checkpoint rewrites the chains: never beside one.
  const bool read_hold = !passive;
  if (read_hold && !blocking_checkpoint_lock->try_shared()) return {};
  auto release_hold = [&]() -> Result<void> {
    if (read_hold) return blocking_checkpoint_lock->unlock();
    return {};
  };
  bool idle = false;
  if (!gc_in_progress.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return release_hold();

  auto pass = [&]() -> Result<void> {
    uint64_t lwm = 0;
    uint64_t horizon = kAllOnes;
    if (passive) {
      // Under the clock a transaction cannot begin meanwhile with a
      // snapshot below what this pass assumes.
      lwm = QTRY(clock.locked([&](uint64_t& counter) {
        ++counter;
        return compute_lwm();
      }));
    } else {
      horizon = clock.peek();
      lwm = QTRY(compute_lwm());
    }
    const uint64_t bound = std::min(lwm, horizon);
    if (lwm != kAllOnes && lwm == gc_last_lwm.load(std::memory_order_acquire)) {
      live_versions_at_last_gc.store(live_version_count_approx.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
      return {};
    }
    const uint64_t durable = durable_txid_max.load(std::memory_order_acquire);
    WalPos floor = QTRY(compute_reader_floor());
    size_t removed = 0;
    auto collect = [&](VersionChain& chain, MVTableId table) -> Result<void> {
      if (!passive) {
        std::unique_lock lock(chain.lock);
        removed += gc_version_chain(chain, table, bound, durable, false, floor);
        return {};
      }
      return clock.locked([&](uint64_t& counter) -> Result<void> {
        ++counter;
        const uint64_t fresh = QTRY(compute_lwm());
        std::unique_lock lock(chain.lock);
        removed += gc_version_chain(chain, table, fresh, durable, true, floor);
        return {};
      });
    };

    std::optional<RowID> table_start;
    {
      std::lock_guard lock(gc_table_cursor_mutex);
      table_start = gc_table_cursor;
    }
    using RowBound = skiplist::Bound<RowID>;
    auto table_walk = rows.range(table_start ? RowBound::excluded(*table_start) : RowBound::unbounded(), RowBound::unbounded());
    size_t table_visited = 0;
    std::optional<RowID> table_last;
    while (table_visited < kGcChainsPerPass) {
      auto e = table_walk.next();
      if (!e) break;
      ++table_visited;
      table_last = e->key();
      if (!gc_deferred(e->key().table_id, floor)) QTRY_VOID(collect(*e->value(), e->key().table_id));
    }
    const bool table_wrapped = table_visited < kGcChainsPerPass;
    {
      std::lock_guard lock(gc_table_cursor_mutex);
      gc_table_cursor = table_wrapped ? std::nullopt : table_last;
    }

    floor = QTRY(compute_reader_floor());
    std::optional<std::pair<MVTableId, SharedIndexKey>> index_start;
    {
      std::lock_guard lock(gc_index_cursor_mutex);
      index_start = gc_index_cursor;
    }
    using IdBound = skiplist::Bound<MVTableId>;
    using KeyBound = skiplist::Bound<SharedIndexKey>;
    auto index_walk =
        index_start ? index_rows.range(IdBound::included(index_start->first), IdBound::unbounded()) : index_rows.iter();
    size_t index_visited = 0;
    std::optional<std::pair<MVTableId, SharedIndexKey>> index_last;
    while (index_visited < kGcChainsPerPass) {
      auto index = index_walk.next();
      if (!index) break;
      if (gc_deferred(index->key(), floor)) continue;
      const IndexMap& map = index->value();
      auto chains = index_start && index_start->first == index->key()
                        ? map.range(KeyBound::excluded(index_start->second), KeyBound::unbounded())
                        : map.iter();
      while (index_visited < kGcChainsPerPass) {
        auto e = chains.next();
        if (!e) break;
        ++index_visited;
        index_last.emplace(index->key(), e->key());
        QTRY_VOID(collect(*e->value(), index->key()));
      }
    }
    const bool index_wrapped = index_visited < kGcChainsPerPass;
    {
      std::lock_guard lock(gc_index_cursor_mutex);
      gc_index_cursor = index_wrapped ? std::nullopt : index_last;
    }

    subtract_live(live_version_count_approx, removed);
    live_versions_at_last_gc.store(live_version_count_approx.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (table_wrapped && index_wrapped) gc_last_lwm.store(lwm, std::memory_order_release);
    if (removed > 0) {
      QTRACE("gc_incremental: reclaimed {} versions ({} table chains, table_wrapped={}), live~{}", removed,
             table_visited, table_wrapped, live_version_count_approx.load(std::memory_order_relaxed));
    }
    return {};
  };
  auto done = pass();
  gc_in_progress.store(false, std::memory_order_release);
  auto released = release_hold();
  if (!done) return done;
  return released;
}

Result<void> MvStore::drop_unused_row_versions_inner(bool remove_empty_chains) {
  const bool passive = experimental_mvcc_passive_checkpoint;
  const uint64_t horizon = clock.peek();
  const uint64_t lwm = std::min(QTRY(compute_lwm()), horizon);
  const uint64_t durable = durable_txid_max.load(std::memory_order_acquire);
  WalPos floor = QTRY(compute_reader_floor());
  size_t removed = 0;
  std::set<uint64_t> referenced;
  // Collects the chain and, when asked, takes it out of its map once it is
  // empty. The removal happens under the chain's lock: a writer beside the
  // pass (the passive-capable configuration) that holds this chain finds
  // it removed under that lock and goes to a fresh one.
  auto collect = [&](VersionChain& chain, MVTableId table, const auto& entry) -> Result<void> {
    std::unique_lock lock(chain.lock);
    removed += gc_version_chain(chain, table, lwm, durable, passive, floor);
    try {
      for (const RowVersion& v : chain.versions) {
        for (PackedTs p : {v.begin, v.end}) {
          auto who = p.get();
          if (who && who->kind == TxTimestampOrID::Kind::TxID) referenced.insert(who->value);
        }
      }
    } catch (const std::bad_alloc&) {
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    if (remove_empty_chains && chain.versions.empty()) (void)entry.remove();
    return {};
  };

  auto table_walk = rows.iter();
  while (auto e = table_walk.next()) {
    if (gc_deferred(e->key().table_id, floor)) continue;
    QTRY_VOID(collect(*e->value(), e->key().table_id, *e));
  }
  floor = QTRY(compute_reader_floor());
  auto index_walk = index_rows.iter();
  while (auto index = index_walk.next()) {
    if (gc_deferred(index->key(), floor)) continue;
    auto chains = index->value().iter();
    while (auto e = chains.next()) {
      QTRY_VOID(collect(*e->value(), index->key(), *e));
    }
  }
  subtract_live(live_version_count_approx, removed);

  size_t pruned = 0;
  if (!finalized_tx_states.is_empty()) {
    std::vector<uint64_t> unreferenced;
    try {
      auto it = finalized_tx_states.iter();
      while (auto e = it.next()) {
        if (!referenced.contains(e->key())) unreferenced.push_back(e->key());
      }
    } catch (const std::bad_alloc&) {
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    for (uint64_t id : unreferenced) pruned += finalized_tx_states.remove(id) ? 1 : 0;
  }
  QTRACE("drop_unused_row_versions() -> dropped {}, pruned_finalized={}, txs: {}, finalized_tx_states: {}, rows: {}",
         removed, pruned, txs.len(), finalized_tx_states.len(), rows.len());
  return {};
}

}  // namespace quarn_core::mvcc::database
