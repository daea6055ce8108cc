/*
 * Decides whether a transaction sees a row version, by testing the version's begin mark and then
 * its end mark against the reader's begin timestamp. A mark that is still a transaction id is
 * resolved through that transaction's state, from the live map first and then from the finalized
 * one. When the writer is preparing with an earlier timestamp, the reader goes ahead as if it had
 * committed and is registered as its dependent, which changes both transactions' records. So a
 * visibility check is not a pure read.
 */
#include "quarn_core/mvcc/database/visibility.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

// Begin and commit timestamps come from one increasing counter, so a tie is reported as an
// internal error and not resolved either way.
TolveError equal_timestamps(const char* which) {
  return TolveError::internal(std::string("begin_ts and ") + which +
                              " cannot be equal: txn timestamps are strictly monotonic");
}

TolveError non_final(uint64_t id, const TransactionState& s) {
  return TolveError::internal("finalized_tx_states contains non-final state for tx " + std::to_string(id) + ": " +
                              s.text());
}

// The state of the transaction `id` and whether it is still live.
struct OtherState {
  TransactionState state;
  bool live = false;
};
Result<std::optional<OtherState>> other_state(const TxMap& txs, const FinalizedTxMap& finalized, uint64_t id) {
  if (auto e = txs.get(id)) return OtherState{QTRY(e->value().state.load()), true};
  if (auto e = finalized.get(id)) {
    const TransactionState& s = e->value();
    // A finalized entry must hold an outcome; Active or Preparing there is an error.
    if (s.kind != Kind::Committed && s.kind != Kind::Aborted && s.kind != Kind::Terminated)
      return Err(non_final(id, s));
    return OtherState{s, false};
  }
  // In neither map: the begin test then hides the version, while the end test leaves it visible.
  return std::optional<OtherState>();
}

Result<bool> is_begin_visible(const RowVersion& v, const Transaction& tx, const TxMap& txs,
                              const FinalizedTxMap& finalized) {
  auto begin = v.begin.get();
  if (!begin) return false;
  // For a reader that began at 7, a version begun at 5 passes, one begun at 9 does not, and 7 is
  // an error.
  if (begin->kind == TxTimestampOrID::Kind::Timestamp) {
    if (begin->value == tx.begin_ts) return Err(equal_timestamps("committed rv_begin_ts"));
    return begin->value < tx.begin_ts;
  }
  const uint64_t id = begin->value;
  auto other = QTRY(other_state(txs, finalized, id));
  if (!other) return false;
  const TransactionState& s = other->state;
  switch (s.kind) {
    case Kind::Active:
      // Uncommitted versions are seen by their own writer only, and only until they get an end
      // mark.
      return id == tx.tx_id && v.end.is_none();
    case Kind::Preparing:
      if (id == tx.tx_id) return Err(TolveError::internal("a txn cannot read its own row versions during prepare"));
      if (s.ts == tx.begin_ts) return Err(equal_timestamps("committed rv_begin_ts"));
      if (s.ts > tx.begin_ts) return false;
      // If the writer has aborted since its state was loaded, this still succeeds but sets the
      // reader's abort_now, so the true below goes to a transaction already told to abort.
      QTRY_VOID(register_commit_dependency(txs, tx, id));
      return true;
    case Kind::Committed:
      if (s.ts == tx.begin_ts) return Err(equal_timestamps("committed rv_begin_ts"));
      return s.ts < tx.begin_ts;
    case Kind::Aborted:
    case Kind::Terminated:
      return false;
  }
  return false;
}

// Whether the version is still visible as far as its end is concerned.
Result<bool> is_end_visible(const RowVersion& v, const Transaction& tx, const TxMap& txs,
                            const FinalizedTxMap& finalized) {
  auto end = v.end.get();
  if (!end) return true;
  if (end->kind == TxTimestampOrID::Kind::Timestamp) {
    if (end->value == tx.begin_ts) return Err(equal_timestamps("committed_ts"));
    return tx.begin_ts < end->value;
  }
  const uint64_t id = end->value;
  auto other = QTRY(other_state(txs, finalized, id));
  if (!other) return true;
  const TransactionState& s = other->state;
  switch (s.kind) {
    case Kind::Active:
      // A transaction's own delete hides the version from it at once; another's unfinished delete
      // does not.
      return id != tx.tx_id;
    case Kind::Preparing:
      if (id == tx.tx_id) return Err(TolveError::internal("a txn is reading itself while preparing"));
      if (s.ts == tx.begin_ts) return Err(equal_timestamps("preparing end_ts"));
      if (tx.begin_ts < s.ts) return true;
      // Ended at 5 for a reader at 7: the version is hidden on the assumption that the ender
      // commits, so the reader must depend on it too.
      QTRY_VOID(register_commit_dependency(txs, tx, id));
      return false;
    case Kind::Committed:
      if (s.ts == tx.begin_ts) return Err(equal_timestamps("committed_ts"));
      return tx.begin_ts < s.ts;
    case Kind::Aborted:
    case Kind::Terminated:
      // An ender that did not commit ended nothing, whatever mark it left.
      return true;
  }
  return true;
}

}  // namespace

Result<std::optional<TransactionState>> lookup_tx_state(const TxMap& txs, const FinalizedTxMap& finalized,
                                                        uint64_t tx_id) {
  if (auto e = txs.get(tx_id)) return std::optional<TransactionState>(QTRY(e->value().state.load()));
  if (auto e = finalized.get(tx_id)) return std::optional<TransactionState>(e->value());
  return std::optional<TransactionState>();
}

Result<bool> is_visible_to(const RowVersion& version, const Transaction& tx, const TxMap& txs,
                           const FinalizedTxMap& finalized) {
  // A failed begin test returns before the end is examined, so no dependency on the ender is
  // registered for a version that is hidden anyway.
  if (!QTRY(is_begin_visible(version, tx, txs, finalized))) return false;
  return is_end_visible(version, tx, txs, finalized);
}

Result<void> register_commit_dependency(const TxMap& txs, const Transaction& dependent, uint64_t dep_id) {
  if (dep_id == dependent.tx_id) return Err(TolveError::internal("transaction cannot depend on itself"));
  auto entry = txs.get(dep_id);
  if (!entry) return {};
  const Transaction& dep = entry->value();
  std::unique_lock lock(dep.commit_dep_mutex);
  // Loaded again under the mutex, because the writer may have moved on since the caller saw it
  // preparing.
  TransactionState s = QTRY(dep.state.load());
  switch (s.kind) {
    case Kind::Aborted:
    case Kind::Terminated:
      lock.unlock();
      dependent.abort_now.store(true, std::memory_order_seq_cst);
      return {};
    case Kind::Active:
      return Err(TolveError::internal("a txn found dependent on active txn"));
    case Kind::Preparing:
      try {
        // The counter goes up only for a new entry, so reading several versions of one writer
        // counts once. If the insert throws, neither the set nor the counter has changed.
        if (dep.commit_dep_set.insert(dependent.tx_id).second)
          dependent.commit_dep_counter.fetch_add(1, std::memory_order_seq_cst);
      } catch (const std::bad_alloc&) {
        return Err(TolveError(TolveError::Kind::OutOfMemory));
      }
      return {};
    case Kind::Committed:
      // The outcome is already what the reader assumed, so there is nothing to wait for.
      return {};
  }
  return {};
}

}  // namespace quarn_core::mvcc::database
