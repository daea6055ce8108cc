#pragma once
// The state of a transaction of the version store, and its one-word atomic
// form.
#include <atomic>
#include <cstdint>
#include <string>

#include "quarn_core/mvcc/database/packed_ts.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

struct TransactionState {
  enum class Kind : uint8_t { Active, Preparing, Aborted, Terminated, Committed };
  Kind kind = Kind::Active;
  uint64_t ts = 0;  // Preparing and Committed only

  static TransactionState active() { return {}; }
  static TransactionState preparing(uint64_t ts) { return {Kind::Preparing, ts}; }
  static TransactionState aborted() { return {Kind::Aborted, 0}; }
  static TransactionState terminated() { return {Kind::Terminated, 0}; }
  static TransactionState committed(uint64_t ts) { return {Kind::Committed, ts}; }
  friend bool operator==(const TransactionState&, const TransactionState&) = default;
  // Active, Preparing(7), Committed(9), ...
  std::string text() const;
};

// A TransactionState in one atomic word: Active 0, Aborted 1, Terminated 2,
// Committed ts | 2^63, Preparing ts | 2^62. Stores are sequentially
// consistent, loads acquire.
class AtomicTransactionState {
 public:
  explicit AtomicTransactionState(TransactionState s = TransactionState::active());
  // InternalError "Invalid transaction state" for a word no state encodes.
  Result<TransactionState> load() const;
  // InternalError when a timestamp does not fit in 62 bits; nothing stored.
  Result<void> store(TransactionState s);
  static Result<uint64_t> encode(TransactionState s);
  static Result<TransactionState> decode(uint64_t word);
  // The raw word (tests of the encoding).
  std::atomic<uint64_t>& word() { return state_; }

 private:
  std::atomic<uint64_t> state_;
};

}  // namespace quarn_core::mvcc::database
