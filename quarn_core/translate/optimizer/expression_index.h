#pragma once
// Which columns an index expression reads. Index expressions are stored as
// written, over the indexed table's column names; the optimizer and
// UPDATE's choice of the indexes to maintain need them as column sets of
// the table a query names (possibly under an alias). The matching of a
// query's expressions against index expressions is in table_references
// (normalize_expr_for_index_matching, single_table_column_usage).
#include <optional>
#include <utility>

#include "quarn_core/bit_set.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

class JoinedTable;
class Resolver;

// The table `table` and the positions of its columns that the index
// expression `expr` reads; nothing when it reads none. Binding errors (a
// name the table lacks) are returned as they are.
Result<std::optional<std::pair<ast::TableInternalId, BitSet>>> expression_index_column_usage(
    const ast::Expr& expr, const JoinedTable& table, const Resolver& resolver);

}  // namespace quarn_core::translate
