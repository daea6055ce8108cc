#pragma once
// Walks over expressions of the syntax tree, driven by a caller's visitor.
//
// The expression walkers never recurse over expression nodes: they keep an
// explicit stack (four entries inline, on the heap beyond), so a chain of a
// hundred thousand AND terms costs heap, not machine stack. Children are
// visited in pre-order, left to right: Between (operand, low, high), CASE
// (base, each WHEN then THEN, ELSE), function calls (arguments, own ORDER
// BY, WITHIN GROUP, FILTER, then the inline window's PARTITION BY, ORDER
// BY, frame start and end). Nested SELECTs are entered only by the
// *_with_subqueries walkers, which recurse once per nested SELECT.
//
// A visitor returns Descend (push the node's children, as the visitor left
// the node) or Prune (skip them), or an error, which ends the walk.
#include <cstddef>
#include <cstdint>

#include "quarn_common/function_ref.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::ext {
class SymbolTable;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

enum class WalkDecision : uint8_t { Descend, Prune };

using quarn_common::FunctionRef;

using ExprVisitor = FunctionRef<Result<WalkDecision>(const ast::Expr&)>;
using ExprVisitorMut = FunctionRef<Result<WalkDecision>(ast::Expr&)>;

// Pre-order read-only walk; the first visitor error, else Descend.
Result<WalkDecision> walk_expr(const ast::Expr& root, ExprVisitor visitor);
// The same with mutable access: the visitor may change or replace the node;
// the children pushed are those of the node as it left it.
Result<WalkDecision> walk_expr_mut(ast::Expr& root, ExprVisitorMut visitor);

// As walk_expr, also entering the SELECTs of EXISTS, scalar subqueries and
// IN (SELECT ...), right after their node and before its children.
Result<WalkDecision> walk_expr_with_subqueries(const ast::Expr& root, ExprVisitor visitor);
// Every expression of a SELECT tree: CTEs, the first core, compound arms,
// ORDER BY, LIMIT and OFFSET.
Result<WalkDecision> walk_select_expressions_inner(const ast::Select& select, ExprVisitor visitor);
// One core: VALUES rows, or result columns, FROM, WHERE, GROUP BY, HAVING,
// WINDOW definitions.
Result<WalkDecision> walk_one_select_expressions(const ast::OneSelect& one, ExprVisitor visitor);
// The table items and ON conditions of a FROM clause, in order.
Result<WalkDecision> walk_from_clause_expressions(const ast::FromClause& from, ExprVisitor visitor);

// Every expression of a SELECT tree in the order of
// walk_select_expressions_inner, each through walk_expr_mut: the SELECTs
// nested in the expressions are left to the visitor, which may enter them
// with these walkers itself.
Result<void> walk_select_expressions_mut(ast::Select& select, ExprVisitorMut visitor);
Result<void> walk_one_select_expressions_mut(ast::OneSelect& one, ExprVisitorMut visitor);
Result<void> walk_from_clause_expressions_mut(ast::FromClause& from, ExprVisitorMut visitor);

// True when the expression, or a SELECT nested in it, calls a scalar
// function that is not deterministic: a built-in one, or an extension
// function registered without the deterministic mark. A known function
// called with the wrong number of arguments is that error.
Result<bool> expr_contains_nondeterministic_scalar_function(const ast::Expr& e, const ext::SymbolTable* symbols);

// How deep a plain recursion over an expression's children may go on the
// thread's stack; deeper input goes through the walks above, whose stack
// is on the heap.
inline constexpr size_t kDirectWalkDepth = 48;

// Whether some node of `e` (nested SELECTs not entered) may satisfy `pred`:
// a cheap look before a rewriting walk that only acts on rare nodes. Past a
// few dozen levels of nesting it stops looking and answers true, so deep
// input costs no more stack than that and the walk then decides.
bool may_contain(const ast::Expr& e, quarn_common::FunctionRef<bool(const ast::Expr&)> pred);

// True when the expression holds the result node of the given subquery
// (nested SELECTs are not entered).
bool expr_references_subquery_id(const ast::Expr& e, ast::TableInternalId subquery_id);

// True when the expression holds the result node of any subquery.
bool expr_holds_subquery_result(const ast::Expr& e);

}  // namespace quarn_core::translate
