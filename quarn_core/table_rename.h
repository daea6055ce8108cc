#pragma once
// Renaming a table inside stored SQL: the syntax-tree rewriters that make
// every reference to the old name (qualifiers, FROM items, trigger targets,
// foreign-key parents) name the new one, and the rewrite of one schema-table
// row that ALTER TABLE ... RENAME TO applies to every row.
//
// Names compare ignoring ASCII case; a replaced name carries the new text
// without a quote character, so the SQL writer quotes it only where it must.
// A schema qualifier is neither compared nor changed, and a reference
// written schema.table.column is left alone.
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_parser::ast {
struct Expr;
struct Select;
struct OneSelect;
struct SelectTable;
struct FromClause;
struct TriggerCmd;
struct ForeignKeyClause;
struct Stmt;
}  // namespace quarn_parser::ast

namespace quarn_core::schema {
struct Trigger;
struct View;
}

namespace quarn_core::util {

namespace ast = quarn_parser::ast;

// Qualifiers and x IN table; subqueries go through rewrite_select_table_refs.
void rewrite_check_expr_table_refs(ast::Expr& e, std::string_view old_name, std::string_view new_name);
// Common table expressions' queries, every core and the ORDER BY terms
// (LIMIT and OFFSET name no table).
void rewrite_select_table_refs(ast::Select& s, std::string_view old_name, std::string_view new_name);
void rewrite_one_select_table_refs(ast::OneSelect& s, std::string_view old_name, std::string_view new_name);
// One FROM item: a table or table function named old, the arguments, a
// subquery, a parenthesised join. Aliases stay.
void rewrite_select_table_entry_table_refs(ast::SelectTable& t, std::string_view old_name, std::string_view new_name);
void rewrite_from_clause_table_refs(ast::FromClause& f, std::string_view old_name, std::string_view new_name);
// The command's target and everything it evaluates; an INSERT's column and
// RETURNING lists and ON CONFLICT target terms name columns only.
void rewrite_trigger_cmd_table_refs(ast::TriggerCmd& c, std::string_view old_name, std::string_view new_name);
// True when the clause's parent table was the old name and now is the new.
bool rewrite_fk_parent_table_if_needed(ast::ForeignKeyClause& fk, std::string_view old_name, std::string_view new_name);

// Renames old to new throughout one parsed statement as it is stored in
// the schema table: CREATE TABLE (its own name and CHECKs when it is the
// renamed table, foreign-key parents in any table), CREATE INDEX and CREATE
// VIRTUAL TABLE of the table, every CREATE TRIGGER (its table and body),
// and the queries of views.
// Returns whether the statement changed and must be written again. A table
// made by CREATE TABLE ... AS SELECT cannot be altered.
Result<bool> rename_table_in_statement(ast::Stmt& stmt, std::string_view old_name, std::string_view new_name);

// One schema-table row after RENAME TO: name and tbl_name matching the old
// name (ASCII case ignored) become the lower-cased new name, automatic index
// names follow ("sqlite_autoindex_t_1" -> "sqlite_autoindex_u_1"), and `sql`
// is set only when the statement was rewritten.
struct RenamedSchemaRow {
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
};
Result<RenamedSchemaRow> rename_table_in_schema_row(std::string_view name, std::string_view tbl_name,
                                                    std::optional<std::string_view> sql, std::string_view old_name,
                                                    std::string_view new_name);

// A catalog trigger after its table references were renamed: commands and
// WHEN rewritten, and its text written again from its parsed form when that
// changed. With `own_table` also the table it watches, when that is the
// old name.
Result<void> rewrite_trigger_for_table_rename(schema::Trigger& trigger, std::string_view old_name,
                                              std::string_view new_name, bool own_table);

// A catalog view whose query names the old table, rewritten to the new.
Result<void> rewrite_view_for_table_rename(schema::View& view, std::string_view old_name, std::string_view new_name);

// The first statement of stored SQL text.
Result<ast::Stmt> parse_statement(std::string_view sql);

// The statement's SQL text as the writer prints it.
Result<std::string> statement_sql(const ast::Stmt& stmt);

}  // namespace quarn_core::util
