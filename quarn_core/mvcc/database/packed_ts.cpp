#include "quarn_core/mvcc/database/packed_ts.h"

namespace quarn_core::mvcc::database {

std::string TxTimestampOrID::debug() const {
  return std::string(kind == Kind::Timestamp ? "Timestamp(" : "TxID(") + std::to_string(value) + ")";
}

Result<PackedTs> PackedTs::pack(std::optional<TxTimestampOrID> v) {
  if (!v) return PackedTs();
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

}  // namespace quarn_core::mvcc::database
