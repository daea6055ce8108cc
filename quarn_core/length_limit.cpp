/*
 * Refuses values longer than kMaxValueLength, by length alone or by looking into a finished value.
 */
#include "quarn_core/length_limit.h"

namespace quarn_core {

Result<void> check_length(uint64_t bytes) {
  if (bytes > kMaxValueLength) return Err(TolveError(TolveError::Kind::TooBig));
  return {};
}

Result<void> check_length(uint64_t a, uint64_t b) {
  // Subtracting avoids overflow in a + b: 600,000,000 and 400,000,001 fail because 400,000,001
  // exceeds the 400,000,000 left.
  if (a > kMaxValueLength || b > kMaxValueLength - a) return Err(TolveError(TolveError::Kind::TooBig));
  return {};
}

Result<Value> check_value_length(Value v) {
  if (v.is_text()) QTRY_VOID(check_length(v.as_text().as_str().size()));
  else if (v.is_blob()) QTRY_VOID(check_length(v.as_blob().size()));
  return v;
}

}  // namespace quarn_core
