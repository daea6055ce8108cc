#pragma once
// Which rows of each table a new materialized view can need. Filling a view
// reads its tables through its circuit; a table that the query only ever
// reads directly in FROM clauses, each time under WHERE terms of its own,
// needs only the rows some of those terms accept, and the rest need not be
// read at all. Everything else is read whole.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_core/result.h"

#include "quarn_parser/src/ast/select.h"

namespace quarn_core::schema {
class Schema;
}

namespace quarn_core::incremental {

// What a view's query reads directly in its FROM and JOIN items, and what
// each read keeps.
struct ViewTables {
  // Lookup names of the stored tables, each once, in the order first met.
  std::vector<std::string> tables;
  // Alias → table (lookup names).
  std::map<std::string, std::string> table_aliases;
  // Table → "db.table" when the query named its database, else the table.
  std::map<std::string, std::string> qualified_table_names;
  // Table → one entry per place the query reads it: the condition, over
  // the table's own column names, that every row that read can use meets;
  // an empty entry where it needs every row (also for a table read through
  // a plain view, a subquery or an outer join).
  std::map<std::string, std::vector<std::optional<quarn_parser::ast::Expr>>> table_conditions;
};

// The analysis of `select`: "Table '{}' not found in schema" when a FROM
// or JOIN item names neither a stored table nor a plain view nor a common
// table expression (a materialized view and a virtual table are no stored
// tables here).
//
// A WHERE term narrows a read only when it is an AND-ed term of columns,
// literals, arithmetic and comparisons naming no other FROM item; a table
// joined to itself under two aliases is two reads.
Result<ViewTables> view_tables(const quarn_parser::ast::Select& select, const schema::Schema& schema);

// The WHERE text of a read with these entries: none when one entry is
// empty (the whole table), the one condition, or each in parentheses
// joined by OR.
std::optional<std::string> condition_text(const std::vector<std::optional<quarn_parser::ast::Expr>>& conditions);

// For each stored table of `select` (named as referenced_tables names them)
// whose population can be narrowed: its condition_text. A table that is
// absent is read whole.
std::unordered_map<std::string, std::string> population_conditions(const quarn_parser::ast::Select& select,
                                                                   const schema::Schema& schema);

// One query filling a view from one table: its rows with the rowid, which
// is the column at `rowid_column` when the table has a rowid alias, else
// the last column added after the table's own.
struct PopulateQuery {
  std::string table;
  std::string sql;
  std::optional<size_t> rowid_column;
};

// "SELECT * FROM t" or "SELECT *, rowid FROM u", with the table's
// condition as its WHERE, for each of `tables` in order; "No tables to
// populate from" for none.
Result<std::vector<PopulateQuery>> generate_populate_queries(const std::vector<std::string>& tables,
                                                             const ViewTables& maps, const schema::Schema& schema);

}  // namespace quarn_core::incremental
