/*
 * Finds the triggers a table rename can touch, checks that the tables they name can still be
 * resolved, and rewrites trigger SQL to the new name. RefCheck walks a trigger's parsed parts and
 * passes table names to table_reference_exists_after_rename, which picks the database and asks its
 * catalog. The lookups run while the catalog still holds the old name. A walk returns the first
 * missing name it meets, or nothing when the names resolve.
 */
#include "quarn_core/translate/alter/alter_trigger_refs.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/create_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
using X = ast::Expr;
using Missing = std::optional<std::string>;

constexpr size_t kTempDb = 1;

// Tables, views and materialized views count, since a trigger's statements can read from any of
// them. An index name does not.
bool names_object(const schema::Schema& s, std::string_view name) {
  const std::string lower = util::normalize_ident(name);
  return s.get_table(schema::Schema::normalize_table_lookup_name(name)).has_value() || s.views.contains(lower) ||
         s.get_materialized_view(lower) != nullptr;
}

// Walks one trigger's text for the first table name that will be gone.
class RefCheck {
 public:
  // old_name must already be normalized, because it is compared as it stands with a normalized
  // name. The name and the resolver are borrowed and have to outlive the object.
  RefCheck(std::string_view old_name, const Resolver& resolver, size_t trigger_db, size_t target_db)
      : old_(old_name), resolver_(resolver), trigger_db_(trigger_db), target_db_(target_db) {}

  // Returns the name as the trigger writes it when it is missing, and nothing when it resolves. An
  // unqualified name is first compared with the CTEs in scope, which hide tables of the same name;
  // a qualified one cannot mean a CTE.
  Missing table(const ast::Name& name, const std::optional<ast::Name>& db) {
    if (!db) {
      for (const auto& scope : ctes_) {
        if (quarn_common::eq_ignore_ascii_case(scope, name.value)) return std::nullopt;
      }
    }
    std::optional<std::string> db_name;
    if (db) db_name = db->value;
    if (table_reference_exists_after_rename(name.value, db_name, old_, resolver_, trigger_db_, target_db_)) {
      return std::nullopt;
    }
    return name.value;
  }

  Missing expr(const X& e) {
    Missing found;
    (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
      // Selects nested in an expression go through select(), where the CTEs of the surrounding
      // selects are still in scope.
      if (const auto* x = n.as<X::Exists>()) found = select(x->select);
      else if (const auto* x = n.as<X::Subquery>()) found = select(x->select);
      else if (const auto* x = n.as<X::InSelect>()) found = select(x->rhs);
      return found ? WalkDecision::Prune : WalkDecision::Descend;
    });
    return found;
  }

  Missing opt(const ast::OptExpr& e) { return e ? expr(**e) : std::nullopt; }

  // CTE names live as long as the select that defines them. With one outer name on the stack and
  // two added inside, the stack goes from 3 back to 1, also when the walk ended early on a missing
  // name.
  Missing select(const ast::Select& s) {
    const size_t scopes = ctes_.size();
    Missing m = select_inner(s);
    ctes_.resize(scopes);
    return m;
  }

  Missing from(const ast::FromClause& f) {
    if (auto m = source(*f.select)) return m;
    for (const auto& j : f.joins) {
      if (auto m = source(*j.table)) return m;
      if (j.constraint) {
        // An ON condition can hold subqueries. A USING list has column names and nothing to look
        // up.
        if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) {
          if (auto m = expr(*on->expr)) return m;
        }
      }
    }
    return std::nullopt;
  }

 private:
  Missing select_inner(const ast::Select& s) {
    if (s.with) {
      for (const auto& cte : s.with->ctes) {
        // A recursive query names itself.
        ctes_.push_back(cte.tbl_name.value);
        if (auto m = select(cte.select)) return m;
      }
    }
    // The CTE names pushed above stay in scope for the compound parts, ORDER BY and LIMIT too, as
    // select() removes them after this method returns.
    if (auto m = one(s.body.select)) return m;
    for (const auto& c : s.body.compounds) {
      if (auto m = one(c.select)) return m;
    }
    for (const auto& o : s.order_by) {
      if (auto m = expr(*o.expr)) return m;
    }
    if (s.limit) {
      if (auto m = expr(*s.limit->expr)) return m;
      if (auto m = opt(s.limit->offset)) return m;
    }
    return std::nullopt;
  }

  Missing one(const ast::OneSelect& s) {
    // Rows of VALUES have no FROM clause, but their expressions may contain subqueries.
    if (const auto* values = std::get_if<ast::OneSelect::Values>(&s.v)) {
      for (const auto& row : values->rows) {
        for (const auto& e : row) {
          if (auto m = expr(*e)) return m;
        }
      }
      return std::nullopt;
    }
    const auto& core = std::get<ast::OneSelect::Select>(s.v);
    if (core.from) {
      if (auto m = from(*core.from)) return m;
    }
    for (const auto& rc : core.columns) {
      // Star columns hold no expression and refer to sources already checked in FROM, so they are
      // passed over.
      if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
        if (auto m = expr(*e->expr)) return m;
      }
    }
    if (auto m = opt(core.where_clause)) return m;
    if (core.group_by) {
      for (const auto& e : core.group_by->exprs) {
        if (auto m = expr(*e)) return m;
      }
      if (auto m = opt(core.group_by->having)) return m;
    }
    for (const auto& w : core.window_clause) {
      for (const auto& e : w.window.partition_by) {
        if (auto m = expr(*e)) return m;
      }
      for (const auto& o : w.window.order_by) {
        if (auto m = expr(*o.expr)) return m;
      }
    }
    return std::nullopt;
  }

  Missing source(const ast::SelectTable& t) {
    return std::visit(
        [&](const auto& item) -> Missing {
          using T = std::remove_cvref_t<decltype(item)>;
          if constexpr (std::is_same_v<T, ast::SelectTable::Table>) {
            // The one kind of source that is itself a table name. The others lead back into
            // expr(), select() or from() until such names are reached.
            return table(item.name.name, item.name.db_name);
          } else if constexpr (std::is_same_v<T, ast::SelectTable::TableCall>) {
            // The name of a table-valued function is not looked up as a table; just its arguments
            // are walked.
            for (const auto& a : item.args) {
              if (auto m = expr(*a)) return m;
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<T, ast::SelectTable::Select>) {
            return select(item.select);
          } else {
            return from(item.from);
          }
        },
        t.v);
  }

  std::string_view old_;
  const Resolver& resolver_;
  // Database the trigger is stored in, where the lookup of its unqualified names starts.
  size_t trigger_db_;
  // Database of the table being renamed. An equal name in another database is a different table.
  size_t target_db_;
  // Stack of the CTE names in scope, the innermost last; select() restores its height.
  std::vector<std::string> ctes_;
};

}  // namespace

// Each trigger is returned with the database that stores it, because the caller treats temporary
// ones differently. When the altered database is temp itself, it is visited once, so no trigger
// appears twice.
Result<std::vector<SchemaTriggerEntry>> collect_triggers_for_alter_target(const Resolver& resolver, size_t db) {
  std::vector<SchemaTriggerEntry> out;
  std::vector<size_t> dbs{db};
  if (db != kTempDb) dbs.push_back(kTempDb);
  for (size_t d : dbs) {
    auto s = resolver.schema_of(d);
    if (!s) {
      // No temporary database yet: no temporary triggers.
      if (d == kTempDb) continue;
      // For the altered database itself, a schema that cannot be read is an error and ends the
      // collection.
      return std::unexpected(std::move(s).error());
    }
    if (!*s) continue;
    for (const auto& [table, list] : (*s)->triggers) {
      for (const auto& t : list) out.push_back(SchemaTriggerEntry{t, d});
    }
  }
  return out;
}

bool table_reference_exists_after_rename(std::string_view name, const std::optional<std::string>& db_name,
                                         std::string_view old_name, const Resolver& resolver, size_t trigger_db,
                                         size_t target_db) {
  // Unqualified names are looked up in the trigger's own database unless that is temp.
  size_t t = trigger_db;
  if (db_name) {
    auto id = resolver.resolve_database_id(std::optional<ast::Name>(ast::Name::from_string(*db_name)));
    // A qualifier that names no known database makes the reference count as missing.
    if (!id) return false;
    t = *id;
  } else if (trigger_db == kTempDb) {
    auto temp = resolver.schema_of(kTempDb);
    // A temporary trigger sees temp's objects first and then main's. If main.t is renamed and temp
    // has its own t, an unqualified t resolves to database 1, which is not the target 0, and is
    // then found in temp; without temp's t it resolves to 0 and matches the renamed table.
    t = temp && *temp && names_object(**temp, name) ? kTempDb : 0;
  }
  if (util::normalize_ident(name) == old_name && t == target_db) return true;
  auto s = resolver.schema_of(t);
  // A schema that cannot be read, or is null, also makes the reference count as missing.
  return s && *s && names_object(**s, name);
}

// The result has two layers: an error of the call itself, and inside a success either the missing
// table's name or nothing. The watched table is checked first, then WHEN, then the commands in
// order.
Result<std::optional<std::string>> validate_trigger_table_refs_after_rename(const schema::Trigger& trigger,
                                                                            std::string_view old_name,
                                                                            const Resolver& resolver,
                                                                            size_t trigger_db, size_t target_db) {
  RefCheck check(old_name, resolver, trigger_db, target_db);
  // A temporary trigger may watch a table of another database.
  std::optional<ast::Name> watched_db;
  if (trigger.target_database_id) {
    if (auto name = resolver.get_database_name_by_index(*trigger.target_database_id)) {
      watched_db = ast::Name::from_string(*name);
    }
  }
  if (auto m = check.table(ast::Name::from_string(trigger.table_name), watched_db)) return m;
  if (trigger.when_clause) {
    if (auto m = check.expr(**trigger.when_clause)) return m;
  }
  for (const auto& cmd : trigger.commands) {
    Missing m = std::visit(
        [&](const auto& c) -> Missing {
          using T = std::remove_cvref_t<decltype(c)>;
          if constexpr (std::is_same_v<T, ast::TriggerCmd::Update>) {
            // The table a command writes to is given without a qualifier, so it resolves from the
            // trigger's database.
            if (auto m = check.table(c.tbl_name, std::nullopt)) return m;
            if (c.from) {
              if (auto m = check.from(*c.from)) return m;
            }
            for (const auto& s : c.sets) {
              if (auto m = check.expr(*s.expr)) return m;
            }
            return check.opt(c.where_clause);
          } else if constexpr (std::is_same_v<T, ast::TriggerCmd::Insert>) {
            if (auto m = check.table(c.tbl_name, std::nullopt)) return m;
            if (auto m = check.select(c.select)) return m;
            // Several ON CONFLICT clauses form a chain through `next`. The loop follows it to the
            // end and does not run at all when the INSERT has none. Conflict targets, their WHERE
            // and the DO UPDATE parts can all contain subqueries.
            for (const ast::Upsert* u = c.upsert ? &**c.upsert : nullptr; u; u = u->next ? &**u->next : nullptr) {
              if (u->index) {
                for (const auto& t : u->index->targets) {
                  if (auto m = check.expr(*t.expr)) return m;
                }
                if (auto m = check.opt(u->index->where_clause)) return m;
              }
              if (const auto* set = std::get_if<ast::UpsertDo::Set>(&u->do_clause.v)) {
                for (const auto& s : set->sets) {
                  if (auto m = check.expr(*s.expr)) return m;
                }
                if (auto m = check.opt(set->where_clause)) return m;
              }
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<T, ast::TriggerCmd::Delete>) {
            if (auto m = check.table(c.tbl_name, std::nullopt)) return m;
            return check.opt(c.where_clause);
          } else {
            return check.select(c.select);
          }
        },
        cmd.v);
    if (m) return m;
  }
  return Missing();
}

// Parses the stored text, renames inside the tree and prints the tree again. Text that is not a
// CREATE TRIGGER statement is an error.
Result<std::string> rewrite_trigger_sql_for_table_rename(std::string_view sql, std::string_view old_name,
                                                         std::string_view new_name, std::string_view db_name) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) {
    return Err(TolveError::parse(fmt::format("failed to parse trigger SQL: {}", schema::from_parser_error(cmd.error()).text())));
  }
  auto* ct = *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt ? (*cmd)->stmt.as<ast::Stmt::CreateTrigger>() : nullptr;
  if (!ct) return Err(TolveError::parse(fmt::format("failed to parse trigger SQL: {}", sql)));
  const auto& qualifier = ct->tbl_name.db_name;
  // Tells whether the trigger's ON table is in the database of the rename. No qualifier counts as
  // yes; otherwise the qualifier must equal db_name, ignoring ASCII case.
  const bool own = !qualifier || quarn_common::eq_ignore_ascii_case(qualifier->value, db_name);
  // A copy, taken before the tree is changed in place. The rename gets no database name, so for
  // main.t renamed to u, a trigger ON aux.t could be changed as well; the copy then puts t back.
  const ast::Name watched = ct->tbl_name.name;
  QTRY(util::rename_table_in_statement((*cmd)->stmt, old_name, new_name));
  if (!own) ct->tbl_name.name = watched;
  return util::statement_sql((*cmd)->stmt);
}

}  // namespace quarn_core::translate
