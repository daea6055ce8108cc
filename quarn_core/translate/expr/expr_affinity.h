#pragma once
// Questions about an expression that emit no code: its type affinity, the
// kinds of value it may yield, how many values it yields (the row-value
// arity check that rejects misused row values), the value of a string
// literal and the removal of redundant parentheses.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_core/affinity.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
struct TableReferences;
class Resolver;

struct ExprAffinityInfo {
  bool has_affinity = false;
  Affinity affinity = Affinity::Blob;

  static constexpr ExprAffinityInfo none() { return {}; }
  static constexpr ExprAffinityInfo of(Affinity a) { return {true, a}; }
  friend bool operator==(const ExprAffinityInfo&, const ExprAffinityInfo&) = default;
};

// The affinity a comparison applies: numeric when either side is numeric,
// integer or real; the one side's when only one is known; else blob.
Affinity comparison_affinity(ExprAffinityInfo lhs, ExprAffinityInfo rhs);

ExprAffinityInfo get_expr_affinity_info(const ast::Expr& e, const TableReferences* refs, const Resolver* resolver);

// Value kinds as a mask: 1 number, 2 text, 4 blob; 0 only NULL.
uint8_t expr_data_type(const ast::Expr& e, const TableReferences* refs);

// The number of values the expression yields; the arity errors of row
// values used where one value is needed.
Result<size_t> expr_vector_size(const ast::Expr& e);

// The value of a string literal token: quotes dropped, '' read as '.
std::string sanitize_string(std::string_view literal);

// The innermost expression under parentheses holding one expression, and
// how many levels were removed.
Result<std::pair<ast::Expr, size_t>> unwrap_parens_owned(ast::Expr e);

}  // namespace quarn_core::translate
