/*
 * Splits a parsed WHERE tree between the store and a filter run on the grains it returns.
 * apply_where_clause walks the tree and writes store parameters and warnings, while
 * build_post_filter gathers from the same tree the conjuncts to test on each grain.
 * PostFilter::keeps then runs them through the evaluators at the end, where comparisons and lists
 * share field_equals. Both halves depend on the same division of fields, made by is_common_field
 * and store_lists_in, so a change to what one half handles must be matched in the other.
 */
#include "orrindb-cal/src/where_clause.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orrindb-cal/src/grain_type_meta.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline_fields.h"
#include "orrindb-cal/src/relations.h"

namespace orrindb_cal {

using K = Condition::Kind;
using nlohmann::json;

// ---- Conversions

CalResult<std::string> value_to_string(const Value& value) {
  // A parameter that reaches this point was never replaced by a value, so it gets its own error
  // instead of the type mismatch.
  switch (value.kind) {
    case Value::Kind::String:
    case Value::Kind::Hash:
      return value.text;
    case Value::Kind::Parameter:
      return std::unexpected(CalError::unbound_parameter(value.text));
    default:
      return std::unexpected(CalError::incompatible_types("expected a quoted string value", "string", value.debug()));
  }
}

CalResult<double> value_to_f64(const Value& value) {
  if (value.kind == Value::Kind::Number) return value.number;
  return std::unexpected(CalError::incompatible_types("expected a numeric value", "number", value.debug()));
}

bool is_known_type_specific_field(std::string_view field) { return is_type_specific_field(field); }

// ---- Translation

namespace {

constexpr std::string_view kOrWarning =
    "OR conditions are partially supported in Phase 1: only the left branch is applied. Use separate queries "
    "with UNION for full OR semantics.";

// Elements of other kinds are left out without an error: ("a", 3, "b") gives {"a", "b"}, and a
// list with no strings gives an empty vector.
std::vector<std::string> string_values(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values)
    if (v.kind == Value::Kind::String) out.push_back(v.text);
  return out;
}

// Each branch matches a field together with a comparator, so a known field with another comparator
// falls through to the check at the end. Slots are overwritten, not merged: subject = "a" AND
// subject = "b" leaves p.subject as "b".
CalResult<void> translate_comparison(const std::optional<std::string>& namespace_override,
                                     const std::optional<std::string>& user_override, const Condition& c,
                                     RecallParams& p, std::vector<std::string>& warnings) {
  const std::string_view f = c.field;
  const Comparator op = c.comparator;
  const bool eq = op == Comparator::Eq;
  const bool at_least = op == Comparator::Gte || op == Comparator::Gt;
  auto set_text = [&](std::optional<std::string>& slot) -> CalResult<void> {
    slot = CTRY(value_to_string(c.value));
    return {};
  };
  if (eq && f == "subject") return set_text(p.subject);
  if (eq && f == "relation") return set_text(p.relation);
  if (eq && f == "object") return set_text(p.object);
  if (eq && f == "entity") return set_text(p.entity);
  // With an override present the condition succeeds without its value being looked at, so even an
  // unbound parameter raises no error here.
  if (eq && f == "namespace") return namespace_override ? CalResult<void>{} : set_text(p.namespace_);
  if (eq && f == "user_id") return user_override ? CalResult<void>{} : set_text(p.user_id);
  if (eq && (f == "scope" || f == "scope_path")) return set_text(p.scope);
  if (eq && f == "time") return set_text(p.time);
  if (eq && f == "query") return set_text(p.query_text);
  if (at_least && f == "confidence") {
    p.min_confidence = CTRY(value_to_f64(c.value));
    return {};
  }
  if (at_least && f == "importance") {
    p.min_importance = CTRY(value_to_f64(c.value));
    return {};
  }
  if (eq && f == "contradicted") {
    if (c.value.kind == Value::Kind::Boolean) p.contradicted = c.value.boolean;
    return {};
  }
  // The executor's own wording: the catalogue's says the field "was
  // ignored", but a type-specific field is filtered after the store answers.
  if (!is_known_type_specific_field(f))
    warnings.push_back(fmt::format("CAL-W010: WHERE field '{}' is not a recognized filter field. Check field name.", f));
  return {};
}

void translate_category(const Condition& c, RecallParams& p, std::vector<std::string>& warnings) {
  if (c.field != "relation") {
    warnings.push_back(fmt::format(
        "CAL-W008: IS {} used on field '{}' \u2014 IS CATEGORY is only meaningful on the 'relation' field; this "
        "condition was ignored.",
        c.text, c.field));
    return;
  }
  // An unparsable category and one that expands to nothing end the same way: a warning, with
  // p.relations left as it was. Otherwise the expansion replaces any relation list set by an
  // earlier conjunct.
  std::vector<std::string_view> names;
  if (auto category = parse_relation_category(c.text)) names = expand_category_enum(*category);
  if (names.empty()) {
    warnings.push_back(fmt::format("Unknown relation category '{}'; no relations expanded.", c.text));
    return;
  }
  p.relations = std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

// Uses an explicit stack, so deeply nested conditions do not deepen the call stack. Parameters are
// written as leaves are met; after an error, p and warnings still hold what earlier leaves put
// there.
CalResult<void> apply_where_clause(const std::optional<std::string>& namespace_override,
                                   const std::optional<std::string>& user_override, const Condition& condition,
                                   RecallParams& p, std::vector<std::string>& warnings) {
  // A null entry stands for the OR warning, due once the left branch is done.
  std::vector<const Condition*> stack{&condition};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (!c) {
      warnings.emplace_back(kOrWarning);
      continue;
    }
    switch (c->kind) {
      case K::And:
        // The right side is pushed first so that the left is popped first. Source order matters
        // because later conditions overwrite earlier ones and warnings are appended as they arise.
        if (c->right) stack.push_back(c->right.get());
        if (c->left) stack.push_back(c->left.get());
        break;
      case K::Or:
        // The marker goes below the left branch, so it surfaces only after everything in that
        // branch. Nested ORs warn once each: (a OR b) OR c applies a and then adds two warnings.
        stack.push_back(nullptr);
        if (c->left) stack.push_back(c->left.get());
        break;
      case K::Comparison:
        CTRY(translate_comparison(namespace_override, user_override, *c, p, warnings));
        break;
      case K::In: {
        std::vector<std::string> texts = string_values(c->values);
        if (c->field == "subject") p.subjects = std::move(texts);
        else if (c->field == "relation") p.relations = std::move(texts);
        else if (c->field == "object") p.objects = std::move(texts);
        else if (c->field == "tags") p.tags = std::move(texts);
        else if (c->field == "namespace") {
          // The first name is copied before the list is moved away; in the other order it would be
          // read from a moved-from vector. An empty list leaves p.namespace_ alone but still sets
          // p.namespaces.
          if (!texts.empty()) p.namespace_ = texts.front();
          p.namespaces = std::move(texts);
        }
        break;
      }
      case K::NotIn:
        if (c->field == "tags") p.exclude_tags = string_values(c->values);
        break;
      case K::Contains:
        // The text query is filled only when still unset, so content CONTAINS "a" AND summary
        // CONTAINS "b" keeps "a". A later query = "c" still replaces it, as set_text does not
        // check.
        if (c->field == "subject") p.subject_contains = c->text;
        else if (c->field == "object") p.object_contains = c->text;
        else if ((c->field == "content" || c->field == "summary") && !p.query_text) p.query_text = c->text;
        break;
      case K::IsCategory:
        translate_category(*c, p, warnings);
        break;
      // NOT is not descended into: applying the inside of NOT subject = "a" would set p.subject to
      // "a" and select exactly what the condition excludes.
      case K::IsNull:
      case K::IsNotNull:
      case K::StartsWith:
      case K::Not:
        break;
    }
  }
  return {};
}

// ---- Extraction

void extract_type_specific_conditions_inner(const Condition& condition, std::vector<ExtractedComparison>& out) {
  // The result is a flat list appended to out, with no record of whether a comparison stood under
  // an OR or a NOT. build_post_filter is the one that keeps that structure.
  for_each_condition(condition, [&](const Condition& c) {
    if (c.kind == K::Comparison && !is_common_field(c.field)) out.push_back({c.field, c.comparator, c.value});
    return true;
  });
}

namespace {

// These are the fields the IN case of apply_where_clause turns into parameters, and the two lists
// must stay in step. A field named only here would be filtered by neither side.
bool store_lists_in(std::string_view field) {
  return field == "tags" || field == "object" || field == "subject" || field == "relation" || field == "namespace";
}

bool is_structural(std::string_view field) { return field == "subject" || field == "relation" || field == "object"; }

// Whether every leaf under `c` names a field the store does not filter on.
bool all_leaves_type_specific(const Condition& c) {
  bool all = true;
  for_each_condition(c, [&](const Condition& n) {
    const bool leaf = n.kind != K::And && n.kind != K::Or && n.kind != K::Not;
    if (leaf && is_common_field(n.field)) all = false;
    return all;
  });
  return all;
}

}  // namespace

void extract_type_specific_set_conditions_inner(const Condition& condition,
                                                std::vector<TypeSpecificSetCondition>& out) {
  for_each_condition(condition, [&](const Condition& c) {
    if (c.kind == K::In && !store_lists_in(c.field)) out.push_back({c.field, c.values, false});
    // NOT IN has a narrower exception than IN because tags is the only field with an exclusion
    // parameter. So subject IN (...) is left to the store, while subject NOT IN (...) is collected
    // here.
    if (c.kind == K::NotIn && c.field != "tags") out.push_back({c.field, c.values, true});
    return true;
  });
}

// ---- Post-filter

PostFilter build_post_filter(const Condition& condition, bool structural) {
  // The trees entries are pointers into condition, so the condition must outlive the returned
  // filter and stay unmodified. With structural set, equality and IN on subject, relation and
  // object are tested on the grains as well.
  PostFilter out;
  // The conjuncts of the top-level AND chain, left to right.
  std::vector<const Condition*> stack{&condition};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    switch (c->kind) {
      case K::And:
        if (c->right) stack.push_back(c->right.get());
        if (c->left) stack.push_back(c->left.get());
        break;
      case K::Comparison:
        if (!is_common_field(c->field) || (structural && c->comparator == Comparator::Eq && is_structural(c->field)))
          out.comparisons.push_back({c->field, c->comparator, c->value});
        break;
      case K::In:
        if (!store_lists_in(c->field) || (structural && is_structural(c->field)))
          out.sets.push_back({c->field, c->values, false});
        break;
      case K::NotIn:
        if (c->field != "tags") out.sets.push_back({c->field, c->values, true});
        break;
      case K::Or:
      case K::Not:
        // An OR or NOT is kept whole because its parts are not independent conjuncts: splitting x
        // = 1 OR y = 2 into two comparisons would demand both.
        if (all_leaves_type_specific(*c)) out.trees.push_back(c);
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {

const json* field_of(const CalGrainResult& grain, std::string_view name) {
  if (!grain.fields.is_object()) return nullptr;
  auto it = grain.fields.find(name);
  return it == grain.fields.end() ? nullptr : &*it;
}

bool any_equal(const json* field, const std::vector<Value>& values) {
  return std::ranges::any_of(values, [&](const Value& v) { return field_equals(field, v); });
}

// Only A to Z are folded, independent of locale; other bytes must match exactly, and texts of
// different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

// A missing field gives a null f, which any_equal treats as matching nothing: IN fails, NOT IN
// holds, and IS NULL holds just as for a stored JSON null. AND, OR and NOT are resolved by
// grain_matches_condition_tree before it calls this.
bool leaf_holds(const CalGrainResult& grain, const Condition& c) {
  const json* f = field_of(grain, c.field);
  switch (c.kind) {
    case K::Comparison:
      return grain_matches_condition(grain, c.field, c.comparator, c.value);
    case K::In:
      return any_equal(f, c.values);
    case K::NotIn:
      return !any_equal(f, c.values);
    case K::IsNull:
      return !f || f->is_null();
    case K::IsNotNull:
      return f && !f->is_null();
    case K::Contains:
      return f && f->is_string() && f->get_ref<const std::string&>().find(c.text) != std::string::npos;
    case K::StartsWith:
      return f && f->is_string() && f->get_ref<const std::string&>().starts_with(c.text);
    case K::IsCategory:
      return f && f->is_string() && ascii_iequals(f->get_ref<const std::string&>(), c.text);
    default:
      return false;
  }
}

}  // namespace

bool PostFilter::keeps(const CalGrainResult& grain) const {
  for (const auto& c : comparisons)
    if (!grain_matches_condition(grain, c.field, c.comparator, c.value)) return false;
  // A grain is dropped when the match result equals the negated flag: IN without a match (false ==
  // false) or NOT IN with one (true == true). Hence an empty IN list drops every grain and an
  // empty NOT IN list drops none.
  for (const auto& s : sets)
    if (any_equal(field_of(grain, s.field), s.values) == s.negated) return false;
  for (const Condition* t : trees)
    if (!grain_matches_condition_tree(grain, *t)) return false;
  return true;
}

// ---- Evaluators

bool field_equals(const json* field, const Value& value) {
  if (!field) return false;
  switch (value.kind) {
    case Value::Kind::String:
      return field->is_string() && field->get_ref<const std::string&>() == value.text;
    case Value::Kind::Number:
      // The tolerance is absolute. A stored 0.30000000000000004 equals 0.3, being about 5.6e-17
      // away, but two different doubles that are both 1 or more lie too far apart to match, so
      // there it amounts to exact equality.
      return field->is_number() && std::fabs(field->get<double>() - value.number) < 2.220446049250313e-16;
    case Value::Kind::Boolean:
      return field->is_boolean() && field->get<bool>() == value.boolean;
    default:
      return false;
  }
}

bool grain_matches_condition(const CalGrainResult& grain, std::string_view field, Comparator comparator,
                             const Value& value) {
  // Inequality is the exact negation of field_equals, so a missing field or a value of another
  // type satisfies it. Grains without an object of fields follow the same rule.
  if (!grain.fields.is_object()) return comparator == Comparator::NotEq;
  const json* f = field_of(grain, field);
  switch (comparator) {
    case Comparator::Eq:
      return field_equals(f, value);
    case Comparator::NotEq:
      return !field_equals(f, value);
    default:
      break;
  }
  // Ordering is defined for numbers only; a text field is never less or greater than anything, and
  // a missing field fails all four comparators.
  if (!f || !f->is_number() || value.kind != Value::Kind::Number) return false;
  const double x = f->get<double>();
  const double y = value.number;
  switch (comparator) {
    case Comparator::Gte: return x >= y;
    case Comparator::Lte: return x <= y;
    case Comparator::Gt: return x > y;
    default: return x < y;
  }
}

bool grain_matches_condition_tree(const CalGrainResult& grain, const Condition& condition) {
  // One frame per node under evaluation; `left_done` marks an AND or OR
  // whose left side has given `last`.
  struct Frame {
    const Condition* c;
    bool negated;
    bool left_done;
  };
  // For NOT (a OR b) the NOT frame becomes the OR frame with negated set, and a is pushed
  // un-negated because the OR needs its plain value. If a holds, the result is true != true, so
  // false; otherwise the frame becomes b with negated set and yields the opposite of b.
  std::vector<Frame> stack{{&condition, false, false}};
  bool last = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Condition& c = *f.c;
    if (c.kind == K::And || c.kind == K::Or) {
      if (!c.left || !c.right) {  // the parser never builds one half empty
        last = f.negated;
        stack.pop_back();
        continue;
      }
      if (!f.left_done) {
        // The flag must be set before the push, which may reallocate the stack and leave f
        // dangling.
        f.left_done = true;
        stack.push_back({c.left.get(), false, false});
        continue;
      }
      const bool decided = c.kind == K::And ? !last : last;
      if (decided) {
        last = (c.kind == K::Or) != f.negated;
        stack.pop_back();
      } else {
        // Once the left side has not decided, the result is simply that of the right side, so its
        // frame replaces this one and inherits the negation. Long right-leaning chains therefore
        // do not grow the stack.
        f = Frame{c.right.get(), f.negated, false};
      }
      continue;
    }
    if (c.kind == K::Not) {
      if (!c.inner) {
        last = f.negated;
        stack.pop_back();
        continue;
      }
      f = Frame{c.inner.get(), !f.negated, false};
      continue;
    }
    last = leaf_holds(grain, c) != f.negated;
    stack.pop_back();
  }
  return last;
}

}  // namespace orrindb_cal
