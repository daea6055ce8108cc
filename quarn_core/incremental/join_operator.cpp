#include "quarn_core/incremental/join_operator.h"

namespace quarn_core::incremental {

Result<JoinOperator> JoinOperator::create(int64_t operator_id, JoinType join_type,
                                          std::vector<size_t> left_key_indices,
                                          std::vector<size_t> right_key_indices,
                                          std::vector<std::string> left_columns,
                                          std::vector<std::string> right_columns) {
  switch (join_type) {
    case JoinType::Inner: break;
    case JoinType::Left:
      return Err(TolveError::parse("LEFT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Right:
      return Err(TolveError::parse("RIGHT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Full:
      return Err(TolveError::parse("FULL OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Cross:
      return Err(TolveError::parse("CROSS JOIN is not yet supported in incremental views"));
  }
  JoinOperator op;
  op.operator_id_ = operator_id;
  op.join_type_ = join_type;
  op.left_keys_ = std::move(left_key_indices);
  op.right_keys_ = std::move(right_key_indices);
  op.left_columns_ = std::move(left_columns);
  op.right_columns_ = std::move(right_columns);
  return op;
}

HashableRow JoinOperator::extract_join_key(std::span<const Value> values, std::span<const size_t> key_indices) {
  std::vector<Value> key;
  key.reserve(key_indices.size());
  for (size_t i : key_indices) key.push_back(i < values.size() ? values[i] : Value::null());
  return HashableRow(0, std::move(key));
}

bool JoinOperator::keys_match(const HashableRow& left_key, const HashableRow& right_key) {
  const auto& l = left_key.values();
  const auto& r = right_key.values();
  if (l.size() != r.size()) return false;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].is_null() || r[i].is_null() || !(l[i] == r[i])) return false;
  }
  return true;
}

void JoinOperator::combine_rows(std::span<const Value> left_values, int64_t left_weight,
                                std::span<const Value> right_values, int64_t right_weight, Delta& output) {
  std::vector<Value> joined;
  joined.reserve(left_values.size() + right_values.size());
  joined.insert(joined.end(), left_values.begin(), left_values.end());
  joined.insert(joined.end(), right_values.begin(), right_values.end());
  std::vector<Value> keyed;
  keyed.reserve(joined.size() + 1);
  keyed.push_back(Value::integer(0));
  keyed.insert(keyed.end(), joined.begin(), joined.end());
  const int64_t rowid = Hash128::hash_values(keyed).low_i64();
  // A plain machine-word product, wrapping as the weights of a change list do.
  const int64_t weight = static_cast<int64_t>(static_cast<uint64_t>(left_weight) * static_cast<uint64_t>(right_weight));
  output.insert(HashableRow(rowid, std::move(joined)), weight);
}

}  // namespace quarn_core::incremental
