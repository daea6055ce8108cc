/*
 * Unions two input deltas into one by giving each row a new rowid and leaving its weight alone.
 * Both eval and commit go through merged, which runs transform_delta on the left input and then on
 * the right; that function picks one of two hash schemes from the union mode. No rows are stored
 * between batches, so a deletion can match an earlier insertion only because hashing the same key
 * gives the same rowid again.
 */
#include "quarn_core/incremental/merge_operator.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "quarn_common/debug_quote.h"
#include "quarn_common/siphash.h"

namespace quarn_core::incremental {

namespace {

uint64_t siphash13(const uint8_t* data, size_t len) { return quarn_common::siphash(1, 3, 0, 0, data, len); }

void put_le64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The form under which SQL-equal values hash alike: a real that holds an
// integer exactly is that integer.
Value union_key_value(const Value& v) {
  if (!v.is_float()) return v;
  // NaN fails the trunc comparison and the infinities fail the range test, so they stay reals;
  // 2^63 itself is left out because casting it to int64_t would overflow. So 3.0 becomes 3, -0.0
  // becomes 0 and 2.5 is unchanged.
  const double d = v.as_float();
  // [-2^63, 2^63): every such integral double converts exactly.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return Value::integer(static_cast<int64_t>(d));
  }
  return v;
}

}  // namespace

int64_t MergeOperator::union_all_rowid(const std::string& table, int64_t rowid) {
  std::vector<uint8_t> name(table.begin(), table.end());
  // The byte 0xFF cannot occur in UTF-8 text, so it marks the end of the name.
  name.push_back(0xFF);
  const uint64_t t = siphash13(name.data(), name.size());
  uint8_t buf[16];
  put_le64(buf, t);
  put_le64(buf + 8, static_cast<uint64_t>(rowid));
  return static_cast<int64_t>(siphash13(buf, sizeof buf));
}

int64_t MergeOperator::union_rowid(std::span<const Value> values) {
  std::vector<Value> key;
  key.reserve(values.size() + 1);
  key.push_back(Value::integer(0));
  for (const auto& v : values) key.push_back(union_key_value(v));
  return Hash128::hash_values(key).low_i64();
}

Delta MergeOperator::transform_delta(const Delta& changes, bool from_left) const {
  Delta out;
  out.changes.reserve(changes.changes.size());
  const auto* all = std::get_if<UnionMode::All>(&mode_.v);
  for (const auto& [row, weight] : changes.changes) {
    const int64_t rowid = all ? union_all_rowid(from_left ? all->left_table : all->right_table, row.rowid())
                              : union_rowid(row.values());
    out.insert(HashableRow(rowid, row.values()), weight);
  }
  return out;
}

Delta MergeOperator::merged(const DeltaPair& deltas) const {
  Delta out = transform_delta(deltas.left, true);
  Delta right = transform_delta(deltas.right, false);
  for (auto& change : right.changes) out.changes.push_back(std::move(change));
  return out;
}

io::IOStep<Delta> MergeOperator::eval(EvalState& state, DbspStateCursors&) {
  if (std::holds_alternative<EvalState::Done>(state.v)) return io::IOResult<Delta>::done(Delta{});
  auto* init = std::get_if<EvalState::Init>(&state.v);
  if (!init) return Err(TolveError::internal("internal error: entered unreachable code: MergeOperator only handles Init state"));
  Delta out = merged(init->deltas);
  // init points into state.v, so the output must be computed before this assignment destroys it; a
  // further call then gets an empty delta.
  state.v = EvalState::Done{};
  return io::IOResult<Delta>::done(std::move(out));
}

io::IOStep<Delta> MergeOperator::commit(DeltaPair& deltas, DbspStateCursors&) {
  return io::IOResult<Delta>::done(merged(deltas));
}

std::string MergeOperator::debug() const {
  const auto* all = std::get_if<UnionMode::All>(&mode_.v);
  return "MergeOperator { operator_id: " + std::to_string(operator_id_) + ", union_mode: " +
         (all ? "All { left_table: " + quarn_common::debug_quote(all->left_table) +
                    ", right_table: " + quarn_common::debug_quote(all->right_table) + " }"
              : std::string("Distinct")) +
         " }";
}

}  // namespace quarn_core::incremental
