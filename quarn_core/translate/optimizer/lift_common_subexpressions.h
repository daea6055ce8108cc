#pragma once
// A conjunct that every branch of an OR term contains is taken out of the
// OR and becomes a WHERE term of its own, where it can drive a seek and
// narrow the row estimate: (a = 1 AND b = 2) OR (a = 1 AND c = 3) becomes
// (b = 2) OR (c = 3) and a = 1.
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

struct WhereTerm;

// The operands of a chain of ORs (of ANDs), left ones first; anything
// else, a parenthesized OR (AND) included, is one operand.
std::vector<ast::Expr> flatten_or_expr_owned(ast::Expr e);
std::vector<ast::Expr> flatten_and_expr_owned(ast::Expr e);

// Rewrites every OR term of `where` in place, appending the lifted terms
// (which are visited in turn).
Result<void> lift_common_subexpressions_from_binary_or_terms(std::vector<WhereTerm>& where);

}  // namespace quarn_core::translate
