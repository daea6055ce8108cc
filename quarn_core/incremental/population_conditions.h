#pragma once
// Which rows of each table a new materialized view can need. Filling a view
// reads its tables through its circuit; a table that the query only ever
// reads directly in FROM clauses, each time under WHERE terms of its own,
// needs only the rows some of those terms accept, and the rest need not be
// read at all. Everything else is read whole.
#include <string>
#include <unordered_map>

#include "quarn_parser/src/ast/select.h"

namespace quarn_core::schema {
class Schema;
}

namespace quarn_core::incremental {

// For each stored table of `select` (named as referenced_tables names them)
// whose population can be narrowed: the condition, as SQL text over the
// table's own column names, that every row the view can need meets. A table
// that is absent is read whole.
//
// Each place the query reads the table counts on its own: a table joined to
// itself under two aliases takes the OR of what each alias keeps, and a
// table also read through a plain view, a subquery, or an outer join is read
// whole. A WHERE term narrows a read only when it is an AND-ed term of
// columns, literals, arithmetic and comparisons naming no other FROM item.
std::unordered_map<std::string, std::string> population_conditions(const quarn_parser::ast::Select& select,
                                                                   const schema::Schema& schema);

}  // namespace quarn_core::incremental
