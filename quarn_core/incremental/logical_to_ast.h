#pragma once
// A view's logical expression turned back into a syntax tree, so that the
// engine's expression compiler can build its program. Every column becomes
// a register reference to its position in the input row; literals are
// written so that the compiler reads back the same value: a text with its
// quotes doubled, a real with its fraction ("2.0", not the integer 2), a
// blob as x'..' hex, a negative number as a minus applied to its magnitude.
//
// Subqueries (IN, EXISTS, scalar) have no such form: they are refused with
// "Cannot convert LogicalExpr to AST Expr: {}".
#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::incremental {

Result<quarn_parser::ast::Expr> logical_to_ast_expr_with_schema(const LogicalExpr& e, const LogicalSchema& schema);

// The literal syntax of one value (no register, no schema).
quarn_parser::ast::Expr value_to_ast_literal(const Value& v);

}  // namespace quarn_core::incremental
