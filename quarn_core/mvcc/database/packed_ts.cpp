/*
 * Builds the text forms and the out-of-range error for packed version stamps; a packed word is
 * decoded through get() first, so its text shows no tag bits.
 */
#include "quarn_core/mvcc/database/packed_ts.h"

namespace quarn_core::mvcc::database {

std::string TxTimestampOrID::debug() const {
  return std::string(kind == Kind::Timestamp ? "Timestamp(" : "TxID(") + std::to_string(value) + ")";
}

TolveError PackedTs::too_wide(uint64_t value) {
  return TolveError::internal("timestamp or transaction id wider than 62 bits: " + std::to_string(value));
}

std::string PackedTs::debug() const {
  auto v = get();
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}

}  // namespace quarn_core::mvcc::database
