#pragma once
// The records of the version store: packed timestamps, transaction states,
// table ids, row ids and their order, rows, row versions and version chains.
//
// Timestamps and transaction ids are 64-bit numbers limited to 62 bits: the
// two top bits tag them when they are stored packed.
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/mvcc/database/sortable_index_key.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

inline constexpr uint64_t TIMESTAMP_MASK = 0x3FFF'FFFF'FFFF'FFFFull;
inline constexpr uint64_t kTxIdTag = uint64_t{1} << 63;
inline constexpr uint64_t kTimestampTag = uint64_t{1} << 62;

// Who created or ended a version: a commit timestamp, or the id of the
// transaction that wrote it and has not yet rewritten it to its timestamp.
struct TxTimestampOrID {
  enum class Kind : uint8_t { Timestamp, TxID };
  Kind kind = Kind::Timestamp;
  uint64_t value = 0;

  static TxTimestampOrID timestamp(uint64_t ts) { return {Kind::Timestamp, ts}; }
  static TxTimestampOrID tx_id(uint64_t id) { return {Kind::TxID, id}; }
  friend bool operator==(const TxTimestampOrID&, const TxTimestampOrID&) = default;
  // Timestamp(5), TxID(3)
  std::string debug() const;
};

// An optional TxTimestampOrID in one word: 0 for none, id | 2^63 for a TxID,
// ts | 2^62 for a Timestamp, so Timestamp 0 differs from none.
class PackedTs {
 public:
  PackedTs() = default;
  // InternalError when the value does not fit in 62 bits.
  static Result<PackedTs> pack(std::optional<TxTimestampOrID> v);
  static PackedTs none() { return {}; }
  static PackedTs from_word(uint64_t word) { return PackedTs(word); }

  std::optional<TxTimestampOrID> get() const;
  uint64_t word() const { return word_; }
  bool is_none() const { return word_ == 0; }
  friend bool operator==(const PackedTs&, const PackedTs&) = default;
  // None, Some(Timestamp(5)), Some(TxID(3))
  std::string debug() const;

 private:
  explicit PackedTs(uint64_t w) : word_(w) {}
  uint64_t word_ = 0;
};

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

// A table or index: -root page for one with a B-tree, a value handed out
// from next_table_id (-2 downwards) for one created in this mode.
struct MVTableId {
  int64_t value = 0;
  friend auto operator<=>(const MVTableId&, const MVTableId&) = default;
  // MVTableId(-3)
  std::string debug() const;
};

// A table row's rowid or an index entry's full key.
using RowKey = std::variant<int64_t, SharedIndexKey>;

struct RowID {
  MVTableId table_id;
  RowKey row_id;

  // Table id, then integer keys before record keys, integers by value,
  // records by the index-key order.
  friend std::weak_ordering operator<=>(const RowID& a, const RowID& b);
  // Same table, same kind, equal integers or equivalent keys.
  friend bool operator==(const RowID& a, const RowID& b);
  std::string debug() const;
};

// A write-ahead-log position.
struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t frame = 0;
  friend bool operator==(const WalPos&, const WalPos&) = default;
};

struct Row {
  RowID id;
  // The table row's record; index entries carry none (their key is the content).
  std::shared_ptr<const std::vector<uint8_t>> data;
  size_t column_count = 0;

  // A table row with a fresh copy of `record`; OutOfMemory when it cannot be had.
  static Result<Row> new_table_row_in(RowID id, std::span<const uint8_t> record, size_t column_count);
  // The index entry's key record, or the table row's record.
  Result<std::span<const uint8_t>> payload() const;
};

struct RowVersion {
  uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  Row row;
  bool btree_resident = false;
  WalPos materialized_at;
};

// The versions of one row, oldest first, under their own lock.
struct VersionChain {
  mutable std::shared_mutex lock;
  std::vector<RowVersion> versions;
};
using SharedVersionChain = std::shared_ptr<VersionChain>;

// The order of the rows map.
struct RowIdComparator {
  std::weak_ordering compare(const RowID& key, const RowID& query) const { return key <=> query; }
  bool equivalent(const RowID& key, const RowID& query) const { return key == query; }
};

}  // namespace quarn_core::mvcc::database
