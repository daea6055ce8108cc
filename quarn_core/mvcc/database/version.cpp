/*
 * Packs version marks and transaction states into single tagged words and unpacks them, orders and
 * compares row ids, and builds and reads rows. A packed word keeps its number in the low 62 bits
 * and its kind in the two above, so pack and encode refuse a wider number before tagging it, and
 * get and decode test the top bit first. Failures return as Result errors, which load, store and
 * payload pass on.
 */
#include "quarn_core/mvcc/database/version.h"

#include <new>

namespace quarn_core::mvcc::database {

std::string TxTimestampOrID::debug() const {
  return std::string(kind == Kind::Timestamp ? "Timestamp(" : "TxID(") + std::to_string(value) + ")";
}

Result<PackedTs> PackedTs::pack(std::optional<TxTimestampOrID> v) {
  if (!v) return PackedTs();
  // A wider number would run into the tags: TxID 2^62 would read back as TxID 0.
  if (v->value > TIMESTAMP_MASK)
    return Err(TolveError::internal("timestamp or transaction id wider than 62 bits: " + std::to_string(v->value)));
  return PackedTs(v->value | (v->kind == TxTimestampOrID::Kind::TxID ? kTxIdTag : kTimestampTag));
}

std::optional<TxTimestampOrID> PackedTs::get() const {
  if (word_ == 0) return std::nullopt;
  if ((word_ & kTxIdTag) != 0) return TxTimestampOrID::tx_id(word_ & TIMESTAMP_MASK);
  return TxTimestampOrID::timestamp(word_ & TIMESTAMP_MASK);
}

std::string PackedTs::debug() const {
  auto v = get();
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}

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

// A constructor has no Result to return, so a state that does not encode starts as word 0, which
// is Active; store reports the same failure to its caller.
AtomicTransactionState::AtomicTransactionState(TransactionState s) : state_(encode(s).value_or(0)) {}

Result<uint64_t> AtomicTransactionState::encode(TransactionState s) {
  switch (s.kind) {
    case TransactionState::Kind::Active: return uint64_t{0};
    case TransactionState::Kind::Aborted: return uint64_t{1};
    case TransactionState::Kind::Terminated: return uint64_t{2};
    case TransactionState::Kind::Preparing:
    case TransactionState::Kind::Committed:
      // Unchecked, Preparing(2^63) would have both top bits set and decode as Committed(0).
      if (s.ts > TIMESTAMP_MASK)
        return Err(TolveError::internal("transaction timestamp wider than 62 bits: " + std::to_string(s.ts)));
      return s.ts | (s.kind == TransactionState::Kind::Committed ? kTxIdTag : kTimestampTag);
  }
  return Err(TolveError::internal("Invalid transaction state"));
}

// For example, 2^63 + 9 gives Committed(9) and 2^62 + 7 gives Preparing(7), while an untagged 3 is
// an error.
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

std::string MVTableId::debug() const { return "MVTableId(" + std::to_string(value) + ")"; }

std::weak_ordering operator<=>(const RowID& a, const RowID& b) {
  if (auto c = a.table_id <=> b.table_id; c != 0) return c;
  if (auto c = a.row_id.index() <=> b.row_id.index(); c != 0) return c;
  // Both variants hold the same alternative from here on, so neither std::get can throw.
  if (a.row_id.index() == 0) return std::get<0>(a.row_id) <=> std::get<0>(b.row_id);
  return IndexKeyComparator::order(*std::get<1>(a.row_id), *std::get<1>(b.row_id));
}

bool operator==(const RowID& a, const RowID& b) {
  if (a.table_id != b.table_id || a.row_id.index() != b.row_id.index()) return false;
  if (a.row_id.index() == 0) return std::get<0>(a.row_id) == std::get<0>(b.row_id);
  const auto& ka = std::get<1>(a.row_id);
  const auto& kb = std::get<1>(b.row_id);
  // Ids that share one key object are equal without a comparison; separate objects are compared by
  // content, so both pointers must then be non-null.
  return ka == kb || IndexKeyComparator::same(*ka, *kb);
}

std::string RowID::debug() const {
  std::string key = row_id.index() == 0 ? std::to_string(std::get<0>(row_id)) : std::get<1>(row_id)->debug();
  return "RowID { table_id: " + table_id.debug() + ", row_id: " + key + " }";
}

Result<Row> Row::new_table_row_in(RowID id, std::span<const uint8_t> record, size_t column_count) {
  try {
    // The bytes are const and shared, so copying a Row copies a pointer and not the record.
    auto data = std::make_shared<const std::vector<uint8_t>>(record.begin(), record.end());
    return Row{std::move(id), std::move(data), column_count};
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
}

Result<std::span<const uint8_t>> Row::payload() const {
  if (id.row_id.index() == 1) return std::get<1>(id.row_id)->payload();
  // Only a missing record is an error; an empty one gives an empty span.
  if (!data) return Err(TolveError::internal("table rows should have data"));
  // The span borrows the record: it is valid only while some owner of data keeps the vector alive.
  return std::span<const uint8_t>(*data);
}

}  // namespace quarn_core::mvcc::database
