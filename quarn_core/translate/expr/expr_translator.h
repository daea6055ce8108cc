#pragma once
// The expression compiler: one bound expression into instructions that
// leave its value in a caller-chosen register, and predicates into
// conditional jumps.
//
// Around the dispatch over the expression kinds, translate_expr does three
// things callers rely on:
//  - constant hoisting: a constant expression is emitted inside a constant
//    span of the builder, which the epilogue moves to the run-once section
//    before the main body (SELECT x+1 hoists only the 1); code that must
//    stay where it is goes through translate_expr_no_constant_opt;
//  - reuse of values already computed, through the resolver's
//    expression-to-register cache when it is enabled;
//  - the collation context: after a value is translated, the builder holds
//    the collation it carries (a column's, or an explicit COLLATE's), which
//    the comparison that consumes it reads. Explicit COLLATE wins over a
//    column's collation, the left operand first within each rank.
//
// Comparisons follow SQLite's rules: the comparison affinity is numeric when
// either side's is numeric, integer or real, the one known affinity when
// only one side has one, else none; NULL makes a comparison NULL except
// under IS / IS NOT; row values compare component by component.
#include <cstddef>
#include <cstdint>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
struct TableReferences;
class Resolver;

enum class NoConstantOptReason : uint8_t { RegisterReuse, CustomTypeEncode, InListEphemeral };

Result<size_t> translate_expr(vdbe::ProgramBuilder& program, const TableReferences* refs, const ast::Expr& e,
                              size_t target, const Resolver& resolver);
// As translate_expr, but nothing it emits is hoisted.
Result<size_t> translate_expr_no_constant_opt(vdbe::ProgramBuilder& program, const TableReferences* refs,
                                              const ast::Expr& e, size_t target, const Resolver& resolver,
                                              NoConstantOptReason reason);
Result<size_t> emit_literal(vdbe::ProgramBuilder& program, const ast::Literal& literal, size_t target);

// Whether the expression's value is the same for every row of an
// execution: literals, parameters and deterministic functions of them.
bool is_constant(const ast::Expr& e, const Resolver& resolver);

// Where a compiled predicate goes: the true, false and NULL targets, and
// which outcome is taken by jumping (the other falls through).
struct ConditionMetadata {
  bool jump_if_condition_is_true = false;
  vdbe::BranchOffset jump_target_when_true;
  vdbe::BranchOffset jump_target_when_false;
  vdbe::BranchOffset jump_target_when_null;
  std::string debug() const;
};

Result<void> translate_condition_expr(vdbe::ProgramBuilder& program, const TableReferences* refs, const ast::Expr& e,
                                      ConditionMetadata meta, const Resolver& resolver);
// One jump testing the register's truth.
void emit_cond_jump(vdbe::ProgramBuilder& program, ConditionMetadata meta, size_t reg);
// lhs IN (list) as a chain of comparison jumps with SQL's NULL rules.
Result<void> translate_in_list(vdbe::ProgramBuilder& program, const TableReferences* refs, const ast::Expr& lhs,
                               const ast::ExprList& rhs, ConditionMetadata meta, const Resolver& resolver);
// BETWEEN evaluating its operand once; 1, 0 or NULL in `target`.
Result<size_t> translate_between_expr(vdbe::ProgramBuilder& program, const TableReferences* refs,
                                      const ast::Expr& between, size_t target, const Resolver& resolver);
Result<void> assert_register_range_allocated(size_t next_free, size_t start, size_t count);

// The binary operator `op` over lhs and rhs: the value into `target`, or,
// with `meta`, the jumps it describes.
Result<size_t> binary_expr_shared(vdbe::ProgramBuilder& program, const TableReferences* refs, const ast::Expr& lhs,
                                  const ast::Expr& rhs, ast::Operator op, size_t target, const Resolver& resolver,
                                  const ConditionMetadata* meta);

// Whether the expression yields an array, and of how many dimensions.
bool expr_is_array(const ast::Expr& e, const TableReferences* refs);
size_t expr_array_dimensions(const ast::Expr& e, const TableReferences* refs);

// LIKE, GLOB, MATCH and REGEXP without their NOT: the operator's value.
Result<size_t> translate_like_base(vdbe::ProgramBuilder& program, const TableReferences* refs, const ast::Expr& like,
                                   size_t target, const Resolver& resolver);

}  // namespace quarn_core::translate
