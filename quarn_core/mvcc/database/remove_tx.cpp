// Removing a finished transaction from the store.
#include "quarn_core/mvcc/database/rowid_draws.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

namespace {

// The sequence values the transaction drew stop counting, whether or not
// it is still in txs.
void forget_sequence_allocations(MvStore& store, uint64_t tx_id) {
  if (!store.sequence_allocations_held.load(std::memory_order_acquire)) return;
  std::lock_guard lock(store.sequence_allocations_mutex);
  auto& all = store.sequence_allocations;
  for (auto it = all.begin(); it != all.end();) {
    it->second.erase(tx_id);
    it = it->second.empty() ? all.erase(it) : std::next(it);
  }
  store.sequence_allocations_held.store(!all.empty(), std::memory_order_release);
}

}  // namespace

Result<void> MvStore::remove_tx(uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (entry) return remove_tx(*entry);
  forget_sequence_allocations(*this, tx_id);
  return {};
}

Result<void> MvStore::remove_tx(const TxMap::Entry& entry, bool finished_commit) {
  const uint64_t tx_id = entry.key();
  forget_sequence_allocations(*this, tx_id);
  if (entry.is_removed()) return {};
  const Transaction& tx = entry.value();
  const bool read_hold = tx.holds_checkpoint_read_lock.load(std::memory_order_acquire);
  const TransactionState state = QTRY(tx.state.load());
  if (state.kind == TransactionState::Kind::Committed) {
    // A version that still carries the writer's id after it left txs is
    // resolved through its final state here. The commit rewrites every
    // version it wrote to its timestamp before the removal, and a reader
    // resolves an id while it holds the chain's lock, which that rewrite
    // waits for; only a checkpoint resolves ids again in copies it took
    // under the lock. So once no chain of the write set names the id and no
    // checkpoint runs (one that copied a version before the rewrite had
    // raised its flag before), nothing ever looks the id up again, and a
    // record kept until the next full collection would only cost memory,
    // one per commit.
    bool named = checkpoint_in_progress.load(std::memory_order_acquire);
    if (!named && !finished_commit) {
      std::lock_guard lock(tx.write_set_mutex);
      const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
      for (const auto& [id, chain] : tx.write_set.chains) {
        std::shared_lock chain_lock(chain->lock);
        for (const RowVersion& v : chain->versions) named = named || v.begin == mine || v.end == mine;
        if (named) break;
      }
    }
    if (named && !finalized_tx_states.insert(tx_id, state))
      return Err(TolveError::internal("remove_tx(" + std::to_string(tx_id) + "): no memory to record the final state"));
  }
  if (!finished_commit) {
    std::lock_guard lock(tx.commit_dep_mutex);
    if (!tx.commit_dep_set.empty())
      return Err(TolveError::internal("remove_tx(" + std::to_string(tx_id) + "): commit_dep_set is not empty"));
  }
  // Read without the lock by the connection's thread, their only writer: a
  // transaction that opened no savepoint and drew no rowid has no room to
  // give.
  if (tx.savepoint_stack.capacity() != 0 || tx.rowid_draws.capacity() != 0) {
    // The stack's room goes to the thread's next transaction, and the
    // draws' room with it.
    std::unique_lock lock(tx.savepoint_stack_lock);
    give_back_savepoint_stack(std::move(tx.savepoint_stack));
    give_back_rowid_draw_room(tx.rowid_draws);
  }
  {
    // So does the write set's, once nothing reads it any more: the
    // finished transaction's own commit or rollback was its last reader.
    std::lock_guard lock(tx.write_set_mutex);
    give_back_write_set(tx.write_set);
  }
  (void)entry.remove();
  if (read_hold) QTRY_VOID(blocking_checkpoint_lock->unlock());
  return {};
}

}  // namespace quarn_core::mvcc::database
