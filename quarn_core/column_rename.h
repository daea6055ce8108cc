#pragma once
// Renaming a column inside stored SQL.
//
// Two kinds of text name a column. The table's own CREATE TABLE, its
// indexes and the foreign keys that point at it can only mean the table's
// column, so every bare or table-qualified reference is renamed
// (schema.table.column is left alone). Views and triggers can name many
// tables: there a reference is renamed only when the scope it stands in
// resolves it to the altered table, directly or through a subquery, a
// common table expression or another view that passes the column on under
// its own name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_parser::ast {
struct Expr;
struct ColumnDefinition;
}  // namespace quarn_parser::ast

namespace quarn_core::util {

namespace ast = quarn_parser::ast;

// Every Id, bare Name and Qualified reference whose column is `old_name`
// (ASCII case ignored) becomes `new_name`; subqueries are not entered.
void rename_identifiers(ast::Expr& e, std::string_view old_name, std::string_view new_name);

// One schema-table row after a column of `table` was renamed or redefined.
// `def_sql` is the column's new definition as SQL text; with `rename_only`
// only its name is used. Returns the new SQL when the row's statement changed: the table's
// own CREATE TABLE, its indexes, and foreign keys of any table whose parent
// it is.
Result<std::optional<std::string>> alter_column_in_schema_sql(std::string_view type, std::string_view tbl_name,
                                                              std::string_view sql, std::string_view table,
                                                              std::string_view old_name,
                                                              std::string_view def_sql, bool rename_only);

// What a name in a FROM clause denotes, as the catalog sees it.
struct RenameCatalogEntry {
  bool is_view = false;
  std::string view_sql;              // views
  std::vector<std::string> columns;  // stored tables: lower-cased column names
  bool is_target = false;            // the table whose column is renamed
};
using RenameCatalogLookup = std::function<std::optional<RenameCatalogEntry>(std::string_view lower_name)>;

struct ColumnRename {
  std::string table;     // lower-cased
  std::string old_name;  // lower-cased
  std::string new_name;  // as written
};

// The view's new CREATE VIEW text when its query changed, none when it did
// not. Fails when the view or a view it reads does not parse, or when views
// read each other ("view {} is circularly defined").
Result<std::optional<std::string>> rewrite_view_sql_for_column_rename(std::string_view sql, const ColumnRename& rename,
                                                                      const RenameCatalogLookup& lookup);

// The trigger's new CREATE TRIGGER text when anything changed (UPDATE OF
// list, WHEN, body), none otherwise. A reference to the old column that no
// scope explains, in a trigger that touches the altered table, refuses the
// rename: the trigger could not run afterwards.
Result<std::optional<std::string>> rewrite_trigger_sql_for_column_rename(std::string_view sql,
                                                                         std::string_view trigger_name,
                                                                         const ColumnRename& rename,
                                                                         const RenameCatalogLookup& lookup);

}  // namespace quarn_core::util
