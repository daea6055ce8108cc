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

AtomicTransactionState::AtomicTransactionState(TransactionState s) : state_(encode(s).value_or(0)) {}

Result<uint64_t> AtomicTransactionState::encode(TransactionState s) {
  switch (s.kind) {
    case TransactionState::Kind::Active: return uint64_t{0};
    case TransactionState::Kind::Aborted: return uint64_t{1};
    case TransactionState::Kind::Terminated: return uint64_t{2};
    case TransactionState::Kind::Preparing:
    case TransactionState::Kind::Committed:
      if (s.ts > TIMESTAMP_MASK)
        return Err(TolveError::internal("transaction timestamp wider than 62 bits: " + std::to_string(s.ts)));
      return s.ts | (s.kind == TransactionState::Kind::Committed ? kTxIdTag : kTimestampTag);
  }
  return Err(TolveError::internal("Invalid transaction state"));
}

Result<TransactionState> AtomicTransactionState::decode(uint64_t word) {
  if ((word & kTxIdTag) != 0) return TransactionState::committed(word & TIMESTAMP_MASK);
  if ((word & kTimestampTag) != 0) return TransactionState::preparing(word & TIMESTAMP_MASK);
  switch (word) {
    case 0: return TransactionState::active();
    case 1: return TransactionState::aborted();
    case 2: return TransactionState::terminated();
    default: return Err(TolveError::internal("Invalid transaction state"));
  }
}

Result<TransactionState> AtomicTransactionState::load() const { return decode(state_.load(std::memory_order_acquire)); }

Result<void> AtomicTransactionState::store(TransactionState s) {
  uint64_t w = QTRY(encode(s));
  state_.store(w, std::memory_order_seq_cst);
  return {};
}

}  // namespace quarn_core::mvcc::database
