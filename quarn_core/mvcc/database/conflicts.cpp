// Commit-time validation of a transaction's writes against concurrent
// writers, and the release of transactions that read from it.
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/database/visibility.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

TolveError conflict() { return TolveError(TolveError::Kind::WriteWriteConflict); }

TolveError equal_timestamps() {
  return TolveError::internal("committed end_ts and begin_ts cannot be equal: txn timestamps are strictly monotonic");
}

}  // namespace

Result<void> check_version_conflicts(uint64_t end_ts, const Transaction& tx, const TxMap& txs,
                                     const FinalizedTxMap& finalized, std::span<const RowVersion> versions) {
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    const auto begin = v->begin.get();
    const auto end = v->end.get();
    // 1. Deleted or replaced by a commit after T began.
    if (end && end->kind == TxTimestampOrID::Kind::Timestamp) {
      if (end->value == tx.begin_ts) return Err(equal_timestamps());
      if (end->value > tx.begin_ts) return Err(conflict());
    }
    // 2. A tombstone over a B-tree row.
    if (!begin) {
      if (!end || end->kind != TxTimestampOrID::Kind::TxID || end->value == tx.tx_id) continue;
      auto other = txs.get(end->value);
      if (!other) return Err(TolveError::internal("check_version_conflicts: tombstone end TxID not found in txn map"));
      const TransactionState s = QTRY(other->value().state.load());
      if (s.kind == Kind::Committed) return Err(conflict());
      if (s.kind == Kind::Preparing && s.ts < end_ts) return Err(conflict());
      continue;
    }
    // 3. The end decides when T or an earlier commit ended the version.
    if (end) {
      if (end->kind == TxTimestampOrID::Kind::Timestamp) continue;  // below T's begin (step 1)
      if (end->value == tx.tx_id) continue;
      auto s = QTRY(lookup_tx_state(txs, finalized, end->value));
      if (s && s->kind == Kind::Committed) {
        if (s->ts == tx.begin_ts) return Err(equal_timestamps());
        if (s->ts < tx.begin_ts) continue;
        return Err(conflict());
      }
    }
    // 4. Who created it.
    if (begin->kind == TxTimestampOrID::Kind::Timestamp) return Err(conflict());
    if (begin->value == tx.tx_id) continue;
    auto s = QTRY(lookup_tx_state(txs, finalized, begin->value));
    if (!s) return Err(conflict());  // outcome unknown: conservatively a conflict
    switch (s->kind) {
      case Kind::Active:
      case Kind::Aborted:
      case Kind::Terminated:
        continue;
      case Kind::Preparing:
        if (s->ts < end_ts) return Err(conflict());
        continue;
      case Kind::Committed:
        return Err(conflict());
    }
  }
  return {};
}

Result<void> MvStore::validate_write_set_entry(uint64_t end_ts, const Transaction& tx, const RowID& entry) const {
  if (entry.row_id.index() == 0) {
    auto e = rows.get(entry);
    if (!e) return {};
    const VersionChain& chain = *e->value();
    std::shared_lock lock(chain.lock);
    return check_version_conflicts(end_ts, tx, txs, finalized_tx_states, chain.versions);
  }
  const SharedIndexKey& key = std::get<1>(entry.row_id);
  const IndexInfo& info = key->metadata();
  if (!info.is_unique) return {};
  const size_t n = info.num_cols;
  const size_t prefix = n == 0 ? 0 : n - 1;
  // Keys with a NULL in the unique columns never collide.
  if (QTRY(key->contains_null(prefix))) return {};
  if (!info.has_rowid) return Err(TolveError::internal("not supported yet without rowid"));
  // The same record compared by its first n - 1 columns: every entry of the
  // same unique value, whatever its rowid, T's own included.
  auto prefix_info = std::make_shared<IndexInfo>(info);
  prefix_info->num_cols = prefix;
  prefix_info->has_rowid = true;
  const SortableIndexKey prefix_key(key->key(), std::move(prefix_info));
  auto index = index_rows.get(entry.table_id);
  if (!index) return Err(TolveError::internal("expected index " + std::to_string(entry.table_id.value)));
  auto range = index->value().range(skiplist::Bound<SortableIndexKey>::included(prefix_key),
                                    skiplist::Bound<SortableIndexKey>::unbounded());
  while (auto e = range.next()) {
    if (!QTRY(key->matches_prefix(*e->key(), prefix))) break;
    const VersionChain& chain = *e->value();
    std::shared_lock lock(chain.lock);
    QTRY_VOID(check_version_conflicts(end_ts, tx, txs, finalized_tx_states, chain.versions));
  }
  return {};
}

Result<void> MvStore::validate_write_set(uint64_t end_ts, const Transaction& tx) const {
  // Called by the committing thread, the write set's only writer: no lock
  // (see Transaction).
  for (const auto& [id, chain] : tx.write_set.chains) {
    if (id.row_id.index() != 0) {
      QTRY_VOID(validate_write_set_entry(end_ts, tx, id));
      continue;
    }
    // A table row's chain in the write set is the one the rows map holds
    // under its id while a version of this transaction is in it: a chain
    // leaves the map only once empty, and a version is never put into a
    // chain that left. So the chain is checked without searching the map
    // for it again; one that left holds nothing this transaction wrote.
    std::shared_lock chain_lock(chain->lock);
    QTRY_VOID(check_version_conflicts(end_ts, tx, txs, finalized_tx_states, chain->versions));
  }
  return {};
}

void MvStore::resolve_commit_dependents(const Transaction& tx, bool aborted) {
  std::set<uint64_t> dependents;
  {
    std::lock_guard lock(tx.commit_dep_mutex);
    // Nearly every commit: nobody read its rows while it prepared.
    if (tx.commit_dep_set.empty()) return;
    dependents.swap(tx.commit_dep_set);
  }
  for (uint64_t d : dependents) {
    auto e = txs.get(d);
    if (!e) continue;
    if (aborted) e->value().abort_now.store(true, std::memory_order_release);
    e->value().commit_dep_counter.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace quarn_core::mvcc::database
