/*
 * Carries a table rename into stored SQL: a statement is parsed, its tree is edited in place and
 * the text is written out again. The rewrite functions call each other along the nesting of the
 * grammar, from selects to FROM clauses to expressions and back to selects inside expressions.
 * rename_table_in_statement picks what to edit by statement kind and reports whether the text has
 * to be replaced. On top of it, one entry point handles raw schema rows and two others update
 * triggers and views already loaded.
 */
#include "quarn_core/table_rename.h"

#include "quarn_common/ascii_case.h"
#include "quarn_core/create_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::util {

namespace {

using X = ast::Expr;
using quarn_common::eq_ignore_ascii_case;

// Old names are compared ignoring ASCII case, so "MyTab" in a statement matches "mytab".
bool same(const ast::Name& n, std::string_view old_name) { return eq_ignore_ascii_case(n.value, old_name); }

void rename(ast::Name& n, std::string_view new_name) { n = ast::Name::bare(std::string(new_name)); }

void rename_if(ast::Name& n, std::string_view old_name, std::string_view new_name) {
  if (same(n, old_name)) rename(n, new_name);
}

// Covers clauses that may be absent, such as WHERE and HAVING; an empty one is left alone.
void rewrite_opt(ast::OptExpr& e, std::string_view o, std::string_view n) {
  if (e) rewrite_check_expr_table_refs(**e, o, n);
}

}  // namespace

// A select nested in EXISTS, in a scalar subquery or on the right of IN goes back to
// rewrite_select_table_refs, which is how the rewrite reaches deeper levels. The qualifier in
// `t.a` and the table in `x IN t` are replaced on the spot.
void rewrite_check_expr_table_refs(ast::Expr& e, std::string_view old_name, std::string_view new_name) {
  schema::detail::walk(e, [&](X& node) {
    if (auto* x = node.as<X::Exists>()) {
      rewrite_select_table_refs(x->select, old_name, new_name);
    } else if (auto* x = node.as<X::Subquery>()) {
      rewrite_select_table_refs(x->select, old_name, new_name);
    } else if (auto* x = node.as<X::InSelect>()) {
      rewrite_select_table_refs(x->rhs, old_name, new_name);
    } else if (auto* x = node.as<X::Qualified>()) {
      rename_if(x->table, old_name, new_name);
    } else if (auto* x = node.as<X::InTable>()) {
      rename_if(x->rhs.name, old_name, new_name);
    }
    return true;
  });
}

// Works through the CTE bodies, the first select, the further arms of a compound such as UNION,
// and the ORDER BY terms, which belong to the compound as a whole.
void rewrite_select_table_refs(ast::Select& s, std::string_view old_name, std::string_view new_name) {
  if (s.with) {
    for (auto& cte : s.with->ctes) rewrite_select_table_refs(cte.select, old_name, new_name);
  }
  rewrite_one_select_table_refs(s.body.select, old_name, new_name);
  for (auto& c : s.body.compounds) rewrite_one_select_table_refs(c.select, old_name, new_name);
  for (auto& o : s.order_by) rewrite_check_expr_table_refs(*o.expr, old_name, new_name);
}

void rewrite_from_clause_table_refs(ast::FromClause& f, std::string_view old_name, std::string_view new_name) {
  rewrite_select_table_entry_table_refs(*f.select, old_name, new_name);
  for (auto& j : f.joins) {
    rewrite_select_table_entry_table_refs(*j.table, old_name, new_name);
    if (j.constraint) {
      // USING lists column names only, so an ON expression is the one constraint that can name a
      // table.
      if (auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) {
        rewrite_check_expr_table_refs(*on->expr, old_name, new_name);
      }
    }
  }
}

void rewrite_one_select_table_refs(ast::OneSelect& s, std::string_view old_name, std::string_view new_name) {
  if (auto* values = std::get_if<ast::OneSelect::Values>(&s.v)) {
    for (auto& row : values->rows) {
      for (auto& e : row) rewrite_check_expr_table_refs(*e, old_name, new_name);
    }
    return;
  }
  // std::get would throw on a VALUES body, which the branch above has already returned for.
  auto& core = std::get<ast::OneSelect::Select>(s.v);
  if (core.from) rewrite_from_clause_table_refs(*core.from, old_name, new_name);
  rewrite_opt(core.where_clause, old_name, new_name);
  for (auto& rc : core.columns) {
    if (auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
      rewrite_check_expr_table_refs(*e->expr, old_name, new_name);
    } else if (auto* ts = std::get_if<ast::ResultColumn::TableStar>(&rc.v)) {
      // `old.*` becomes `new.*`; a bare `*` names no table and falls through both tests.
      rename_if(ts->name, old_name, new_name);
    }
  }
  if (core.group_by) {
    for (auto& e : core.group_by->exprs) rewrite_check_expr_table_refs(*e, old_name, new_name);
    rewrite_opt(core.group_by->having, old_name, new_name);
  }
}

// The last branch takes a parenthesized join, whose content is a FROM clause of its own. Arguments
// of a table function are expressions and can contain subqueries, so they are walked as well.
void rewrite_select_table_entry_table_refs(ast::SelectTable& t, std::string_view old_name, std::string_view new_name) {
  std::visit(
      [&](auto& item) {
        using T = std::remove_cvref_t<decltype(item)>;
        if constexpr (std::is_same_v<T, ast::SelectTable::Table>) {
          rename_if(item.name.name, old_name, new_name);
        } else if constexpr (std::is_same_v<T, ast::SelectTable::TableCall>) {
          rename_if(item.name.name, old_name, new_name);
          for (auto& a : item.args) rewrite_check_expr_table_refs(*a, old_name, new_name);
        } else if constexpr (std::is_same_v<T, ast::SelectTable::Select>) {
          rewrite_select_table_refs(item.select, old_name, new_name);
        } else {
          rewrite_from_clause_table_refs(item.from, old_name, new_name);
        }
      },
      t.v);
}

void rewrite_trigger_cmd_table_refs(ast::TriggerCmd& c, std::string_view old_name, std::string_view new_name) {
  std::visit(
      [&](auto& cmd) {
        using T = std::remove_cvref_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, ast::TriggerCmd::Select>) {
          rewrite_select_table_refs(cmd.select, old_name, new_name);
        } else if constexpr (std::is_same_v<T, ast::TriggerCmd::Delete>) {
          rename_if(cmd.tbl_name, old_name, new_name);
          rewrite_opt(cmd.where_clause, old_name, new_name);
        } else if constexpr (std::is_same_v<T, ast::TriggerCmd::Insert>) {
          rename_if(cmd.tbl_name, old_name, new_name);
          rewrite_select_table_refs(cmd.select, old_name, new_name);
          // Follows the chain of ON CONFLICT clauses through `next`. Each can hold a WHERE on its
          // conflict target, and DO UPDATE adds its assignments and a WHERE; DO NOTHING has no
          // expressions to visit.
          for (ast::Upsert* u = cmd.upsert ? &**cmd.upsert : nullptr; u; u = u->next ? &**u->next : nullptr) {
            if (u->index) rewrite_opt(u->index->where_clause, old_name, new_name);
            if (auto* set = std::get_if<ast::UpsertDo::Set>(&u->do_clause.v)) {
              for (auto& s : set->sets) rewrite_check_expr_table_refs(*s.expr, old_name, new_name);
              rewrite_opt(set->where_clause, old_name, new_name);
            }
          }
        } else {
          // What remains is UPDATE, with a target table, assignments, an optional FROM and a
          // WHERE.
          rename_if(cmd.tbl_name, old_name, new_name);
          for (auto& s : cmd.sets) rewrite_check_expr_table_refs(*s.expr, old_name, new_name);
          if (cmd.from) rewrite_from_clause_table_refs(*cmd.from, old_name, new_name);
          rewrite_opt(cmd.where_clause, old_name, new_name);
        }
      },
      c.v);
}

// The result tells the caller that a table other than the renamed one may need new text, because
// its foreign key points at the renamed table.
bool rewrite_fk_parent_table_if_needed(ast::ForeignKeyClause& fk, std::string_view old_name, std::string_view new_name) {
  if (!same(fk.tbl_name, old_name)) return false;
  rename(fk.tbl_name, new_name);
  return true;
}

// Edits stmt in place and returns whether its text should be written again. Statement kinds not
// handled here return false.
Result<bool> rename_table_in_statement(ast::Stmt& stmt, std::string_view old_name, std::string_view new_name) {
  if (auto* trigger = stmt.as<ast::Stmt::CreateTrigger>()) {
    rename_if(trigger->tbl_name.name, old_name, new_name);
    if (trigger->when_clause) rewrite_check_expr_table_refs(**trigger->when_clause, old_name, new_name);
    for (auto& c : trigger->commands) rewrite_trigger_cmd_table_refs(c, old_name, new_name);
    // Reported as changed without a comparison, so a trigger's text is written again even if no
    // name in it matched.
    return true;
  }
  if (auto* view = stmt.as<ast::Stmt::CreateView>()) {
    // A view follows the table as sqlite3's do; left alone it would stop
    // working the moment the table is renamed.
    const ast::Select before = view->select;
    rewrite_select_table_refs(view->select, old_name, new_name);
    // The rewrite functions return nothing, so the change is found by comparing with the copy
    // taken before.
    return !(before == view->select);
  }
  if (auto* index = stmt.as<ast::Stmt::CreateIndex>()) {
    if (!same(index->tbl_name, old_name)) return false;
    rename(index->tbl_name, new_name);
    return true;
  }
  if (auto* vt = stmt.as<ast::CreateVirtualTable>()) {
    if (!same(vt->tbl_name.name, old_name)) return false;
    rename(vt->tbl_name.name, new_name);
    return true;
  }
  auto* table = stmt.as<ast::Stmt::CreateTable>();
  if (!table) return false;
  auto* body = std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&table->body.v);
  if (!body) return Err(TolveError::internal("CREATE TABLE AS SELECT schemas cannot be altered"));
  // CHECK expressions belong to the table that declares them and are rewritten only when that
  // table is the renamed one. Foreign keys are looked at in any table. Renaming t to u turns
  // `CREATE TABLE c(p REFERENCES t)` into `REFERENCES u`: own is false, changed is true, and c
  // keeps its name.
  const bool own = same(table->tbl_name.name, old_name);
  bool changed = own;
  for (auto& c : body->constraints) {
    if (auto* fk = std::get_if<ast::TableConstraint::ForeignKey>(&c.constraint.v)) {
      // The call has to stand left of `||`. With `changed` first, short-circuiting would skip the
      // rewrite of each foreign key after the first change.
      changed = rewrite_fk_parent_table_if_needed(fk->clause, old_name, new_name) || changed;
    } else if (auto* ck = std::get_if<ast::TableConstraint::Check>(&c.constraint.v); ck && own) {
      rewrite_check_expr_table_refs(*ck->expr, old_name, new_name);
    }
  }
  for (auto& col : body->columns) {
    for (auto& c : col.constraints) {
      if (auto* fk = std::get_if<ast::ColumnConstraint::ForeignKey>(&c.constraint.v)) {
        // The same operand order as for table constraints, for the same reason. In a
        // self-referencing table `changed` is already true here, and the reference must still be
        // rewritten.
        changed = rewrite_fk_parent_table_if_needed(fk->clause, old_name, new_name) || changed;
      } else if (auto* ck = std::get_if<ast::ColumnConstraint::Check>(&c.constraint.v); ck && own) {
        rewrite_check_expr_table_refs(*ck->expr, old_name, new_name);
      }
    }
  }
  if (own) rename(table->tbl_name.name, new_name);
  return changed;
}

Result<std::string> statement_sql(const ast::Stmt& stmt) {
  auto text = ast::to_sql(stmt);
  if (!text) return Err(TolveError::internal(text.error().message));
  return std::move(*text);
}

// Reads the first command only. A syntax error, an empty text and a command that is not a plain
// statement each give an error.
Result<ast::Stmt> parse_statement(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  if (!*cmd) return Err(TolveError::internal("parser should have next item"));
  if ((*cmd)->kind != ast::Cmd::Kind::Stmt) {
    return Err(TolveError::internal("Unexpected command during ALTER TABLE RENAME processing"));
  }
  return std::move((*cmd)->stmt);
}

namespace {

constexpr std::string_view kAutoindex = "sqlite_autoindex_";

}  // namespace

Result<RenamedSchemaRow> rename_table_in_schema_row(std::string_view name, std::string_view tbl_name,
                                                    std::optional<std::string_view> sql, std::string_view old_name,
                                                    std::string_view new_name) {
  const std::string from = normalize_ident(old_name);
  const std::string to = normalize_ident(new_name);
  RenamedSchemaRow row{std::string(name), std::string(tbl_name), std::nullopt};
  // Stored names are compared ignoring case: sqlite3 keeps them as written
  // ("MyTab", "sqlite_autoindex_MyTab_1"), and a name left behind would no
  // longer agree with the row's own SQL.
  const std::string prefix = std::string(kAutoindex) + from + "_";
  // For "sqlite_autoindex_MyTab_1" and the old name "mytab", prefix is "sqlite_autoindex_mytab_",
  // 23 characters long. The name is longer and its start matches ignoring case, so the rest, "1",
  // is kept: a rename to "orders" gives "sqlite_autoindex_orders_1". The size test also asks for
  // at least one character after the prefix.
  if (name.size() > prefix.size() && eq_ignore_ascii_case(name.substr(0, prefix.size()), prefix)) {
    row.name = std::string(kAutoindex) + to + "_" + std::string(name.substr(prefix.size()));
  } else if (eq_ignore_ascii_case(name, from)) {
    row.name = to;
  }
  if (eq_ignore_ascii_case(tbl_name, from)) row.tbl_name = to;
  if (!sql) return row;
  ast::Stmt stmt = QTRY(parse_statement(*sql));
  if (QTRY(rename_table_in_statement(stmt, from, new_name))) row.sql = QTRY(statement_sql(stmt));
  return row;
}

// Steps that can fail come before the first assignment to trigger, so an error leaves it
// unchanged.
Result<void> rewrite_trigger_for_table_rename(schema::Trigger& trigger, std::string_view old_name,
                                              std::string_view new_name, bool own_table) {
  ast::Stmt stmt = QTRY(parse_statement(trigger.sql));
  auto* ct = stmt.as<ast::Stmt::CreateTrigger>();
  if (!ct) return Err(TolveError::internal("trigger text is not a CREATE TRIGGER: " + trigger.sql));
  const ast::Name watched = ct->tbl_name.name;
  QTRY(rename_table_in_statement(stmt, old_name, new_name));
  // rename_table_in_statement also renames the table after ON. When own_table is false that name
  // is put back, while references in the WHEN clause and the commands stay rewritten.
  if (!own_table) ct->tbl_name.name = watched;
  // The text must be written before when_clause and commands are moved out of the tree below, or
  // it would be rendered from a gutted statement.
  std::string sql = QTRY(statement_sql(stmt));
  if (sql != trigger.sql) trigger.sql = std::move(sql);
  // Taken from the tree after the possible restore, so table_name agrees with the table in the new
  // text.
  trigger.table_name = normalize_ident(ct->tbl_name.name.value);
  trigger.when_clause = std::move(ct->when_clause);
  trigger.commands = std::move(ct->commands);
  return {};
}

// A view that does not mention the table returns early with its text and tree untouched.
Result<void> rewrite_view_for_table_rename(schema::View& view, std::string_view old_name, std::string_view new_name) {
  ast::Stmt stmt = QTRY(parse_statement(view.sql));
  if (!QTRY(rename_table_in_statement(stmt, old_name, new_name))) return {};
  auto* cv = stmt.as<ast::Stmt::CreateView>();
  if (!cv) return {};
  // Text first, then the move of the select, since rendering needs the whole tree. Both are
  // replaced together so that they keep describing the same query.
  view.sql = QTRY(statement_sql(stmt));
  view.select = std::move(cv->select);
  return {};
}

}  // namespace quarn_core::util
