/*
 * Splits a WHERE condition into parts that a direct value comparison answers correctly and parts
 * that must be computed first. predicate_needs_projection makes that decision,
 * replace_complex_with_temp swaps the computed parts for comparisons on temporary columns, and
 * compile_filter_predicate turns the resulting condition into a FilterPredicate. The rewritten
 * condition has to be compiled against a schema that contains the temporary columns, because
 * compilation looks every column up by name. All three walk through AND and OR and treat whatever
 * lies below as one part.
 */
#include "quarn_core/incremental/filter_compiler.h"

#include <fmt/format.h>

#include "quarn_parser/src/ast/ast_debug.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

using E = LogicalExpr;
using O = ast::Operator;
using P = FilterPredicate;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// The empty result doubles as the test for "not a comparison". IS and IS NOT fall there too, since
// they treat NULL differently from = and <>.
std::optional<P::Op> comparison(O op) {
  switch (op) {
    case O::Equals: return P::Op::Equals;
    case O::NotEquals: return P::Op::NotEquals;
    case O::Greater: return P::Op::GreaterThan;
    case O::GreaterEquals: return P::Op::GreaterThanOrEqual;
    case O::Less: return P::Op::LessThan;
    case O::LessEquals: return P::Op::LessThanOrEqual;
    default: return std::nullopt;
  }
}


// The filter's lookup: by name alone, byte for byte, the first match.
std::optional<size_t> position(const LogicalSchema& schema, const std::string& name) {
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return std::nullopt;
}

bool is_and_or(O op) { return op == O::And || op == O::Or; }

// The affinity class of a column's type: what SQL converts a compared
// operand to.
enum class Class : uint8_t { Numeric, Text, None };
// Integer, Real and Numeric share one class because comparing numbers of these kinds needs no
// conversion. A column with no known affinity is treated like Blob: it converts nothing.
Class class_of(const ColumnInfo& c) {
  if (!c.affinity) return Class::None;
  switch (*c.affinity) {
    case quarn_core::Affinity::Integer:
    case quarn_core::Affinity::Real:
    case quarn_core::Affinity::Numeric: return Class::Numeric;
    case quarn_core::Affinity::Text: return Class::Text;
    case quarn_core::Affinity::Blob: return Class::None;
  }
  return Class::None;
}

// Texts compare byte for byte.
bool binary_collation(const ColumnInfo& c) {
  return !c.collation || c.collation->kind == CollationSeq::Kind::Binary ||
         c.collation->kind == CollationSeq::Kind::Unset;
}

// Comparing the stored values directly gives SQL's answer: no affinity
// converts either side, no collation orders the texts.
bool compares_as_stored(const ColumnInfo& column, const Value& literal) {
  // Every comparison with NULL fails the filter whatever the affinity or collation, so nothing can
  // differ.
  if (literal.is_null()) return true;
  // Under a collation that ignores case, 'a' equals 'A', which a byte comparison would miss.
  if (literal.is_text() && !binary_collation(column)) return false;
  switch (class_of(column)) {
    // An integer column compared with the text '5' needs the text converted to 5 first, so it is
    // not simple; compared with the number 5 it is. A text column is the mirror case.
    case Class::Numeric: return literal.is_integer() || literal.is_float();
    case Class::Text: return literal.is_text();
    case Class::None: return true;
  }
  return false;
}

// A comparison the filter operator computes as SQL does.
bool is_simple_comparison(const E::BinaryExpr& b, const LogicalSchema& schema) {
  if (!comparison(b.op)) return false;
  const auto* left = b.left->as<E::Column>();
  if (!left) return false;
  const auto lpos = position(schema, left->name);
  if (const auto* lit = b.right->as<E::Literal>()) {
    // An unknown column is reported by compile_filter_predicate.
    return !lpos || compares_as_stored(schema.columns[*lpos], lit->value);
  }
  if (const auto* right = b.right->as<E::Column>()) {
    const auto rpos = position(schema, right->name);
    // An unknown column counts as simple so that the condition reaches compile_filter_predicate,
    // which reports it by name.
    if (!lpos || !rpos) return true;
    const ColumnInfo& l = schema.columns[*lpos];
    const ColumnInfo& r = schema.columns[*rpos];
    // With equal classes neither side converts the other, as for an integer and a real column. A
    // text column against an integer one would need a conversion and is projected.
    return class_of(l) == class_of(r) && binary_collation(l) && binary_collation(r);
  }
  return false;
}

// Forms whose value is already 1, 0 or NULL.
bool is_truth_valued(const E& e) {
  if (const auto* b = e.as<E::BinaryExpr>()) return comparison(b->op) || is_and_or(b->op) || b->op == O::Is || b->op == O::IsNot;
  if (const auto* u = e.as<E::UnaryExpr>()) return u->op == ast::UnaryOperator::Not;
  return e.is<E::IsNull>() || e.is<E::Like>() || e.is<E::InList>() || e.is<E::Between>();
}

// Tries the plain name, then the suffixes _1, _2 and so on, until neither the schema nor an
// earlier part uses it. If the input already has __temp_filter_expr, the first part gets
// __temp_filter_expr_1. Both lists are finite, so the search ends.
std::string fresh_name(const LogicalSchema& schema, const std::vector<std::string>& taken) {
  for (size_t i = 0;; ++i) {
    std::string name = i == 0 ? std::string(kTempFilterColumn) : fmt::format("{}_{}", kTempFilterColumn, i);
    bool used = position(schema, name).has_value();
    for (const auto& t : taken) used = used || t == name;
    if (!used) return name;
  }
}

}  // namespace

// Recurses through AND and OR, and an error on either side fails the whole predicate. It checks
// only the shape, not whether a direct comparison matches SQL; affinity and collation are judged
// by predicate_needs_projection, so callers should consult that first.
Result<FilterPredicate> compile_filter_predicate(const LogicalExpr& expr, const LogicalSchema& schema) {
  const E& e = strip_alias(expr);
  auto lookup = [&](const std::string& name, const char* what) -> Result<size_t> {
    auto pos = position(schema, name);
    if (!pos) return Err(parse_error(fmt::format("Column '{}' not found in schema for {}", name, what)));
    return *pos;
  };
  if (const auto* b = e.as<E::BinaryExpr>()) {
    if (is_and_or(b->op)) {
      auto left = QTRY(compile_filter_predicate(*b->left, schema));
      auto right = QTRY(compile_filter_predicate(*b->right, schema));
      if (b->op == O::And) return P{P::And{std::move(left), std::move(right)}};
      return P{P::Or{std::move(left), std::move(right)}};
    }
    const auto* left = b->left->as<E::Column>();
    const auto* lit = b->right->as<E::Literal>();
    const auto* right = b->right->as<E::Column>();
    if (!left || (!lit && !right)) {
      return Err(parse_error("Filter predicate must be column op value or column op column"));
    }
    // Columns are looked up before the operator is checked, so an unknown column is reported ahead
    // of an unsupported operator.
    const size_t l = QTRY(lookup(left->name, "filter"));
    if (lit) {
      const auto op = comparison(b->op);
      if (!op) return Err(parse_error(fmt::format("Unsupported operator in filter: {}", quarn_parser::ast::debug(b->op))));
      return P{P::CompareValue{*op, l, lit->value}};
    }
    const size_t r = QTRY(lookup(right->name, "filter"));
    const auto op = comparison(b->op);
    if (!op) return Err(parse_error(fmt::format("Unsupported operator in filter: {}", quarn_parser::ast::debug(b->op))));
    return P{P::CompareColumns{*op, l, r}};
  }
  if (const auto* n = e.as<E::IsNull>()) {
    const auto* c = n->expr->as<E::Column>();
    if (!c) return Err(parse_error("IS NULL/IS NOT NULL expects a column reference"));
    const size_t i = QTRY(lookup(c->name, "IS NULL filter"));
    if (n->negated) return P{P::IsNotNull{i}};
    return P{P::IsNull{i}};
  }
  return Err(parse_error("Unsupported filter expression: " + e.debug()));
}

bool predicate_needs_projection(const LogicalExpr& expr, const LogicalSchema& schema) {
  const E& e = strip_alias(expr);
  if (const auto* b = e.as<E::BinaryExpr>()) {
    // AND and OR need no projection themselves; one complex part on either side is enough to
    // answer yes.
    if (is_and_or(b->op)) {
      return predicate_needs_projection(*b->left, schema) || predicate_needs_projection(*b->right, schema);
    }
    return !is_simple_comparison(*b, schema);
  }
  // IS NULL, a bare column (its truth), a function call, ...: the program
  // computes them.
  return true;
}

// With columns a and b, a > 5 AND b + 1 = 3 becomes a > 5 AND __temp_filter_expr = 3, and parts
// receives b + 1. The left side is rewritten before the right, which fixes the order of the
// temporary columns. Entries are appended to parts and names, so both should arrive with matching
// lengths.
LogicalExpr replace_complex_with_temp(const LogicalExpr& expr, const LogicalSchema& schema,
                                      std::vector<LogicalExpr>& parts, std::vector<std::string>& names) {
  const E& e = strip_alias(expr);
  if (const auto* b = e.as<E::BinaryExpr>()) {
    if (is_and_or(b->op)) {
      auto left = replace_complex_with_temp(*b->left, schema, parts, names);
      auto right = replace_complex_with_temp(*b->right, schema, parts, names);
      return E::BinaryExpr{std::move(left), b->op, std::move(right)};
    }
  }
  if (!predicate_needs_projection(e, schema)) return e;
  // Adds one entry to each list, keeping parts[i] and names[i] together. Recording the name at
  // once lets fresh_name avoid it for the next part.
  auto temp = [&](LogicalExpr part) {
    names.push_back(fresh_name(schema, names));
    parts.push_back(std::move(part));
    return LogicalExpr::column(names.back());
  };
  if (const auto* b = e.as<E::BinaryExpr>()) {
    // computed op literal: the computed value, compared as it is. Only
    // forms without an affinity or collation of their own (a CAST has its
    // type's affinity, a column its own).
    const bool plain_value = b->left->is<E::ScalarFunction>() ||
                             (b->left->is<E::BinaryExpr>() && !is_truth_valued(*b->left)) ||
                             (b->left->is<E::UnaryExpr>() && b->left->as<E::UnaryExpr>()->op == ast::UnaryOperator::Negative);
    if (comparison(b->op) && b->right->is<E::Literal>() && plain_value) {
      auto column = temp(*b->left);
      return E::BinaryExpr{std::move(column), b->op, *b->right};
    }
  }
  // The part's truth, 1 or 0 (or NULL), tested against 1.
  LogicalExpr truth = e;
  // CASE WHEN e THEN 1 ELSE 0 reduces any value to its truth: 5 becomes 1, and 0 becomes 0. NULL
  // also takes the ELSE branch and becomes 0.
  if (!is_truth_valued(e)) {
    E::Case c;
    c.when_then.emplace_back(e, LogicalExpr::literal(Value::integer(1)));
    c.else_expr = LogicalExpr::literal(Value::integer(0));
    truth = std::move(c);
  }
  auto column = temp(std::move(truth));
  // NULL = 1 is false in the filter, so a part of unknown truth rejects like a false one. That
  // agrees with WHERE because only AND and OR are built above the parts; a NOT stays inside its
  // part.
  return E::BinaryExpr{std::move(column), O::Equals, LogicalExpr::literal(Value::integer(1))};
}

}  // namespace quarn_core::incremental
