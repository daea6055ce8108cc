/*
 * Turns transaction states into text for messages and builds the errors that the header's inline
 * encode and decode return for a timestamp above 62 bits or a word or kind they do not know.
 */
#include "quarn_core/mvcc/database/tx_state.h"

namespace quarn_core::mvcc::database {

std::string TransactionState::text() const {
  switch (kind) {
    case Kind::Active: return "Active";
    case Kind::Preparing: return "Preparing(" + std::to_string(ts) + ")";
    case Kind::Aborted: return "Aborted";
    case Kind::Terminated: return "Terminated";
    case Kind::Committed: return "Committed(" + std::to_string(ts) + ")";
  }
  return "";
}

TolveError AtomicTransactionState::too_wide(uint64_t ts) {
  return TolveError::internal("transaction timestamp wider than 62 bits: " + std::to_string(ts));
}

TolveError AtomicTransactionState::invalid() { return TolveError::internal("Invalid transaction state"); }

}  // namespace quarn_core::mvcc::database
