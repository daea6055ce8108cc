#pragma once
// The collation an expression carries: an explicit one from the first
// COLLATE met in pre-order (its operand is not inspected), and the declared
// collation of the first column read that declares one.
#include <optional>
#include <utility>

#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::ext {
class SymbolTable;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
struct TableReferences;

struct CollationParts {
  std::optional<CollationSeq> explicit_collation;
  std::optional<CollationSeq> column_collation;
};

// "table not found" / "column not found" for a column reference out of
// scope. A COLLATE name that resolves to nothing counts as BINARY.
Result<CollationParts> get_collseq_parts_from_expr_with_symbols(const ast::Expr& e, const TableReferences& refs,
                                                                const ext::SymbolTable* symbols);
// The collation a value compares under against another one: the explicit
// one, else the declared one of the column it reads, BINARY for a column
// declaring none (a column always has a collation), none for anything else.
Result<std::optional<CollationSeq>> value_collation(const ast::Expr& e, const TableReferences& refs,
                                                    const ext::SymbolTable* symbols);
// The explicit collation, else the column one, else none.
Result<std::optional<CollationSeq>> get_collseq_from_expr(const ast::Expr& e, const TableReferences& refs);
// The collation a sort or grouping key compares under: an explicit COLLATE
// anywhere in it, function arguments and CASE included, but not inside a
// subquery; else the declared collation of a column read directly (through
// parentheses, unary plus or CAST); none otherwise, so that a || b sorts as
// BINARY.
Result<std::optional<CollationSeq>> key_collation(const ast::Expr& e, const TableReferences& refs,
                                                  const ext::SymbolTable* symbols);
// The collation of the first COLLATE clause in the expression, if any.
std::optional<CollationSeq> explicit_collation(const ast::Expr& e, const ext::SymbolTable* symbols);
// A COLLATE name: a custom collation the symbol table has, else a built-in
// or locale one, else BINARY.
CollationSeq collation_or_binary(std::string_view name, const ext::SymbolTable* symbols);

}  // namespace quarn_core::translate
