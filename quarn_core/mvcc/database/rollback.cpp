// The store's side of rolling a whole transaction back.
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

Result<void> MvStore::rollback_tx_versions(uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (!entry) return Err(TolveError::internal("transaction should exist in txs map"));
  const Transaction& tx = entry->value();
  const TransactionState state = QTRY(tx.state.load());
  if (state.kind != TransactionState::Kind::Active && state.kind != TransactionState::Kind::Preparing)
    return Err(TolveError::internal("rollback of a transaction that is " + state.text()));
  QTRY_VOID(tx.state.store(TransactionState::aborted()));
  QTRACE("abort(tx_id={})", tx_id);
  QTRY_VOID(unlock_commit_lock_if_held(tx));
  {
    std::lock_guard lock(tx.commit_dep_mutex);
    if (tx.commit_dep_set.contains(tx_id))
      return Err(TolveError::internal("rollback_tx: transaction has itself in its own commit_dep_set"));
  }
  // Aborted is stored first: a reader registering from now on sees it and
  // aborts by itself, so every edge is resolved exactly once.
  resolve_commit_dependents(tx, true);
  if (exclusive_tx.load(std::memory_order_acquire) == tx_id) QTRY_VOID(release_exclusive_tx(tx_id));
  std::vector<std::pair<RowID, SharedVersionChain>> written;
  {
    std::lock_guard lock(tx.write_set_mutex);
    written = tx.write_set.chains;
  }
  const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
  for (const auto& [id, chain] : written) {
    std::unique_lock lock(chain->lock);
    for (RowVersion& v : chain->versions) {
      if (v.begin == mine) {
        // Invisible to all from now on; garbage collection drops it.
        v.begin = PackedTs::none();
        v.end = PackedTs::none();
        v.materialized_at = WalPos{};
      } else if (v.end == mine) {
        v.end = PackedTs::none();
        v.materialized_at = WalPos{};
      }
    }
  }
  // Nothing of the transaction is visible any more: its rowids go back.
  give_back_rowid_draws(tx, 0);
  QTRY_VOID(tx.state.store(TransactionState::terminated()));
  QTRACE("terminate(tx_id={})", tx_id);
  return remove_tx(tx_id);
}

bool MvStore::is_tx_rollbackable(uint64_t tx_id) const {
  auto entry = txs.get(tx_id);
  if (!entry) return false;
  auto state = entry->value().state.load();
  return state && (state->kind == TransactionState::Kind::Active || state->kind == TransactionState::Kind::Preparing);
}

}  // namespace quarn_core::mvcc::database
