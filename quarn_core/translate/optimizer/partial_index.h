#pragma once
// When a partial index may serve a query: its predicate, stored with column
// names, is bound to the query's reference to the table and split at AND;
// every piece must equal (as an equivalent expression) a WHERE term that
// may constrain the table. Purely syntactic: WHERE a > 10 does not imply
// an index's WHERE a > 5.
#include <cstddef>
#include <optional>
#include <vector>

#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

class JoinedTable;
struct WhereTerm;

// Rewrites the names of a copy of a predicate into column and rowid
// references of `jt`; names that resolve to nothing stay as they are.
void bind_partial_index_columns(ast::Expr& e, const JoinedTable& jt);

// The positions of the WHERE terms that imply `predicate` for `jt`, each
// once, in the order of the pieces they match; nothing when not implied.
std::optional<std::vector<size_t>> partial_index_predicate_terms(const ast::Expr& predicate, const JoinedTable& jt,
                                                                 const std::vector<WhereTerm>& where);

}  // namespace quarn_core::translate
