#pragma once
// What a WHERE clause does to a recall, in three uses:
//  - the translation folds the conditions the store can answer (subject,
//    relation, namespace, confidence and the like) into a RecallParams
//    request, warning about the ones it cannot use;
//  - the post-filter applies, after the store has answered, the conditions
//    on fields the store does not index (role, goal_state, ...);
//  - the evaluators test one comparison, or a whole condition tree with its
//    full boolean meaning, against one result grain (the pipeline's filter
//    stage).
// All of it is pure computation over values already in memory.
//
// Conditions can nest thousands of levels deep (AND chains nest to the
// left), so every walk here runs on an explicit stack.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/grain_result.h"
#include "orrindb-cal/src/store_types.h"

namespace orrindb_cal {

// The text of a string or hash literal; CAL-E008 for an unbound parameter,
// CAL-E020 naming "string" for any other kind.
CalResult<std::string> value_to_string(const Value& value);
// The number of a number literal; CAL-E020 naming "number" otherwise.
CalResult<double> value_to_f64(const Value& value);

// A CAL field of some grain type (61 names, compared exactly).
bool is_known_type_specific_field(std::string_view field);

// Folds the condition into `params`. A session namespace or user makes the
// WHERE's own namespace or user_id condition moot (not even converted). The
// first conversion error ends the translation with `params` half updated.
CalResult<void> apply_where_clause(const std::optional<std::string>& namespace_override,
                                   const std::optional<std::string>& user_override, const Condition& condition,
                                   RecallParams& params, std::vector<std::string>& warnings);

// ---- Type-specific extraction

struct ExtractedComparison {
  std::string field;
  Comparator comparator = Comparator::Eq;
  Value value;
  friend bool operator==(const ExtractedComparison&, const ExtractedComparison&) = default;
};

struct TypeSpecificSetCondition {
  std::string field;
  std::vector<Value> values;
  bool negated = false;  // NOT IN
  friend bool operator==(const TypeSpecificSetCondition&, const TypeSpecificSetCondition&) = default;
};

// Every comparison on a field outside the 26 common ones, anywhere in the
// tree and whatever its comparator (a NOT above it is not recorded), left to
// right.
void extract_type_specific_conditions_inner(const Condition& condition, std::vector<ExtractedComparison>& out);
// Every IN on a field other than tags, object, subject, relation and
// namespace, and every NOT IN on a field other than tags, left to right.
void extract_type_specific_set_conditions_inner(const Condition& condition,
                                                std::vector<TypeSpecificSetCondition>& out);

// ---- The post-filter
//
// The tests the executor applies to a recall's hits, built from the WHERE's
// top-level AND chain so that each keeps its boolean meaning:
//  - a comparison on a type-specific field, and the type-specific IN and
//    NOT IN lists, hold on their own;
//  - an OR or NOT whose every leaf names a type-specific field is tested
//    whole with the tree evaluator (NOT (role = "user") keeps the other
//    roles); one that mixes in a common field drops nothing, since the store
//    has answered only part of it;
//  - with `structural` set, equality and IN on subject, relation and object
//    hold too: the store applies these on some roads only.
struct PostFilter {
  std::vector<ExtractedComparison> comparisons;
  std::vector<TypeSpecificSetCondition> sets;
  std::vector<const Condition*> trees;  // point into the condition the filter was built from

  bool empty() const { return comparisons.empty() && sets.empty() && trees.empty(); }
  // Comparisons first, then sets, then trees, each in order; the first
  // failure drops the grain.
  bool keeps(const CalGrainResult& grain) const;
};

PostFilter build_post_filter(const Condition& condition, bool structural);

// ---- Evaluators

// Whether the grain's field equals the literal: the same text, the same
// boolean, or a number within the double epsilon (a stored integer 1 equals
// 1.0). Arrays, hashes and parameters never match; a missing field never does.
bool field_equals(const nlohmann::json* field, const Value& value);

// One comparison: eq and not_eq by equality (not_eq holds on a missing
// field); the orderings only between a present number field and a number.
bool grain_matches_condition(const CalGrainResult& grain, std::string_view field, Comparator comparator,
                             const Value& value);

// The whole tree with its boolean meaning: IS NULL holds on a missing field
// and on JSON null, CONTAINS and STARTS WITH compare bytes, IS CATEGORY
// compares the text ignoring ASCII case.
bool grain_matches_condition_tree(const CalGrainResult& grain, const Condition& condition);

}  // namespace orrindb_cal
