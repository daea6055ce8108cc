#pragma once
// Shapes of WHERE and ON terms the access choice and its rewrites look for:
// an operand under parentheses or COLLATE, a table's own key column, an
// outer-joined table.
#include <cstddef>
#include <optional>
#include <span>

#include "quarn_core/translate/plan.h"

namespace quarn_core::translate {

// Without the single-expression parentheses around it.
const ast::Expr& unwrap(const ast::Expr& e);
// Without the parentheses and COLLATE clauses around it.
const ast::Expr& unwrap_collate(const ast::Expr& e);
// The key column of table `id` the expression reads directly: a column
// (none for the rowid alias, which is the rowid) or the rowid.
std::optional<std::optional<size_t>> key_column_of(const ast::Expr& e, TableInternalId id);
bool is_outer_join(const JoinedTable& jt);
// A parameter or a literal (under parentheses or not): compared with a
// column it brings no affinity nor collation of its own and reads no table,
// so the comparison is the column's.
bool is_plain_value(const ast::Expr& e);
// Whether index `ix` of table `t` keys exactly the table columns
// `columns` (in any order), each collated as its column is, so that
// equalities of those columns with plain values are a seek of that index:
// then `order[k]` is the position in `columns` of the index's k-th column.
bool keys_exactly(const schema::Index& ix, const schema::BTreeTable& t, std::span<const size_t> columns,
                  std::span<size_t> order);

}  // namespace quarn_core::translate
