// Removing a finished transaction from the store.
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

Result<void> MvStore::remove_tx(uint64_t tx_id) {
  {
    std::lock_guard lock(sequence_allocations_mutex);
    for (auto it = sequence_allocations.begin(); it != sequence_allocations.end();) {
      it->second.erase(tx_id);
      it = it->second.empty() ? sequence_allocations.erase(it) : std::next(it);
    }
  }
  auto entry = txs.get(tx_id);
  if (!entry) return {};
  const Transaction& tx = entry->value();
  const bool read_hold = tx.holds_checkpoint_read_lock.load(std::memory_order_acquire);
  const TransactionState state = QTRY(tx.state.load());
  if (state.kind == TransactionState::Kind::Committed) {
    bool wrote = false;
    {
      std::lock_guard lock(tx.write_set_mutex);
      wrote = !tx.write_set.chains.empty();
    }
    // Versions of a writer still carry its id until they are rewritten or
    // collected; readers then find its outcome here.
    if (wrote && !finalized_tx_states.insert(tx_id, state))
      return Err(TolveError::internal("remove_tx(" + std::to_string(tx_id) + "): no memory to record the final state"));
  }
  {
    std::lock_guard lock(tx.commit_dep_mutex);
    if (!tx.commit_dep_set.empty())
      return Err(TolveError::internal("remove_tx(" + std::to_string(tx_id) + "): commit_dep_set is not empty"));
  }
  (void)entry->remove();
  if (read_hold) QTRY_VOID(blocking_checkpoint_lock->unlock());
  return {};
}

}  // namespace quarn_core::mvcc::database
