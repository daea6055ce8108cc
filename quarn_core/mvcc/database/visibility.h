#pragma once
// Whether a row version is visible to a transaction, and the commit
// dependencies that speculative reads of preparing transactions create.
//
// A version is visible when its begin is visible and its end is not. A
// begin or end that names a transaction by id is judged by that
// transaction's state at the moment of the check (txs first, then
// finalized_tx_states); a reader that relies on a Preparing transaction
// registers a commit dependency on it, which its own commit then waits for.
// The caller holds the version chain's lock, so begin and end are stable.
#include <cstdint>
#include <optional>

#include "quarn_core/mvcc/database/transaction.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

// The live transaction's state, else its recorded final state, else none.
Result<std::optional<TransactionState>> lookup_tx_state(const TxMap& txs, const FinalizedTxMap& finalized,
                                                        uint64_t tx_id);

// Errors are broken invariants (equal timestamps, a transaction reading its
// own versions while preparing, a non-final recorded state, an undecodable
// state word): internal errors.
Result<bool> is_visible_to(const RowVersion& version, const Transaction& tx, const TxMap& txs,
                           const FinalizedTxMap& finalized);

// Makes `dependent` wait for the commit of `dep_id`: counted once per
// preparing transaction; sets abort_now when that one has already aborted;
// nothing when it has committed or left txs.
Result<void> register_commit_dependency(const TxMap& txs, const Transaction& dependent, uint64_t dep_id);

}  // namespace quarn_core::mvcc::database
