#pragma once
// The inner equi-join of a view's circuit: which operators can be built,
// the join key of a row, and the joined row of a matching pair. A joined
// row's rowid comes from its values alone, so the same pair always gives
// the same rowid and a later deletion cancels the insertion.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

class JoinOperator {
 public:
  // Only Inner: every other type is a parse error naming it.
  static Result<JoinOperator> create(int64_t operator_id, JoinType join_type, std::vector<size_t> left_key_indices,
                                     std::vector<size_t> right_key_indices, std::vector<std::string> left_columns,
                                     std::vector<std::string> right_columns);

  int64_t operator_id() const { return operator_id_; }
  JoinType join_type() const { return join_type_; }
  const std::vector<size_t>& left_key_indices() const { return left_keys_; }
  const std::vector<size_t>& right_key_indices() const { return right_keys_; }
  int64_t left_store() const { return join_left_store(operator_id_); }
  int64_t right_store() const { return join_right_store(operator_id_); }

  // A row with rowid 0 and the values at `key_indices`, NULL past the end.
  static HashableRow extract_join_key(std::span<const Value> values, std::span<const size_t> key_indices);
  // The key values of two sides match: equal value by value, a NULL
  // matching nothing.
  static bool keys_match(const HashableRow& left_key, const HashableRow& right_key);
  // Appends the row of the left values then the right values, weight
  // left_weight * right_weight.
  static void combine_rows(std::span<const Value> left_values, int64_t left_weight,
                           std::span<const Value> right_values, int64_t right_weight, Delta& output);

 private:
  JoinOperator() = default;

  int64_t operator_id_ = 0;
  JoinType join_type_ = JoinType::Inner;
  std::vector<size_t> left_keys_;
  std::vector<size_t> right_keys_;
  std::vector<std::string> left_columns_;
  std::vector<std::string> right_columns_;
};

}  // namespace quarn_core::incremental
