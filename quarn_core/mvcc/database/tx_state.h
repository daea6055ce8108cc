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
// consistent, loads acquire. Inline: every visibility check of a version a
// transaction wrote loads its writer's state, and a commit changes its own
// a few times.
class AtomicTransactionState {
 public:
  explicit AtomicTransactionState(TransactionState s = TransactionState::active())
      : state_(encode(s).value_or(0)) {}
  // InternalError "Invalid transaction state" for a word no state encodes.
  Result<TransactionState> load() const { return decode(state_.load(std::memory_order_acquire)); }
  // InternalError when a timestamp does not fit in 62 bits; nothing stored.
  Result<void> store(TransactionState s) {
    uint64_t w = QTRY(encode(s));
    state_.store(w, std::memory_order_seq_cst);
    return {};
  }
  static Result<uint64_t> encode(TransactionState s) {
    switch (s.kind) {
      case TransactionState::Kind::Active: return uint64_t{0};
      case TransactionState::Kind::Aborted: return uint64_t{1};
      case TransactionState::Kind::Terminated: return uint64_t{2};
      case TransactionState::Kind::Preparing:
      case TransactionState::Kind::Committed:
        if (s.ts > TIMESTAMP_MASK) [[unlikely]]
          return Err(too_wide(s.ts));
        return s.ts | (s.kind == TransactionState::Kind::Committed ? kTxIdTag : kTimestampTag);
    }
    return Err(invalid());
  }
  static Result<TransactionState> decode(uint64_t word) {
    if ((word & kTxIdTag) != 0) return TransactionState::committed(word & TIMESTAMP_MASK);
    if ((word & kTimestampTag) != 0) return TransactionState::preparing(word & TIMESTAMP_MASK);
    switch (word) {
      case 0: return TransactionState::active();
      case 1: return TransactionState::aborted();
      case 2: return TransactionState::terminated();
      default: return Err(invalid());
    }
  }
  // The raw word (tests of the encoding).
  std::atomic<uint64_t>& word() { return state_; }

 private:
  static TolveError too_wide(uint64_t ts);
  static TolveError invalid();
  std::atomic<uint64_t> state_;
};

}  // namespace quarn_core::mvcc::database
