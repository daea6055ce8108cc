/*
 * Compiles the creation and removal of a trigger into bytecode; nothing is changed while
 * translating, only when the emitted program runs. Creation first settles two database indexes,
 * the trigger's and its table's, then walks the body for foreign tables, then tests the catalog,
 * and only after that opens a write and emits the schema row. Removal looks the trigger up the
 * same way and emits the reverse. Both take the schema version from the catalog snapshot they
 * checked against and write that version plus one as the new cookie, so checks, transaction and
 * cookie must all use the same snapshot.
 */
#include "quarn_core/translate/schema/trigger.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/view.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using ast::Stmt;
using schema::Schema;

// Database indexes are ordered: 0 is main, 1 is temp, and anything above 1 is attached.
// trigger_databases relies on that order when it tests for an index greater than kTempDb.
constexpr size_t kMainDb = 0;
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Turns a syntax node back into SQL text. A writer failure becomes an internal error, since the
// node came from a parsed statement and the user's SQL is not at fault.
template <class T>
Result<std::string> written(const T& node) {
  auto text = ast::to_sql(node);
  if (!text) return Err(TolveError::internal(text.error().message));
  return std::move(*text);
}

// What a trigger outside temp may read: its own database's tables only.
// Every FROM item of every query in the WHEN clause and the body is
// checked, subqueries at any depth included; the body's target tables are
// plain names and need no check.
class CrossDbCheck {
 public:
  CrossDbCheck(const Resolver& resolver, std::string trigger, size_t db)
      : resolver_(resolver), trigger_(std::move(trigger)), db_(db) {}

  // Compares resolved indexes, not spellings, so a qualifier naming the trigger's own database
  // passes. An unqualified name passes without any lookup. With db_ 0, "main.t" is accepted and a
  // name in an attached database with index 2 is refused.
  Result<void> table(const ast::QualifiedName& n) const {
    if (!n.db_name) return {};
    const size_t id = QTRY(resolver_.resolve_database_id(n.db_name));
    if (id == db_) return {};
    return Err(parse_error(
        fmt::format("trigger {} cannot reference objects in database {}", trigger_, n.db_name->as_ident())));
  }

  // Runs select on each subquery node met in the walk, which makes expr and select mutually
  // recursive; this is how nested queries are reached at any depth. The visitor keeps descending
  // after a subquery, so other operands, such as the left side of IN, are still visited.
  Result<void> expr(const ast::Expr& e) const {
    auto r = walk_expr(e, [&](const ast::Expr& n) -> Result<WalkDecision> {
      if (const auto* x = n.as<ast::Expr::Exists>()) QTRY_VOID(select(x->select));
      if (const auto* x = n.as<ast::Expr::Subquery>()) QTRY_VOID(select(x->select));
      if (const auto* x = n.as<ast::Expr::InSelect>()) QTRY_VOID(select(x->rhs));
      return WalkDecision::Descend;
    });
    // The walk yields a WalkDecision on success, which has no use here; only its error is carried
    // over.
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  Result<void> opt_expr(const ast::OptExpr& e) const { return e ? expr(**e) : Result<void>{}; }

  // Covers the parts of a query that can hold a table or a subquery: CTE bodies, the first SELECT,
  // each compound arm, ORDER BY, and LIMIT with its OFFSET. A reference to a CTE by name is
  // unqualified, so it passes table without special treatment.
  Result<void> select(const ast::Select& s) const {
    if (s.with) {
      for (const auto& cte : s.with->ctes) QTRY_VOID(select(cte.select));
    }
    QTRY_VOID(one(s.body.select));
    for (const auto& c : s.body.compounds) QTRY_VOID(one(c.select));
    for (const auto& o : s.order_by) QTRY_VOID(expr(*o.expr));
    if (s.limit) {
      QTRY_VOID(expr(*s.limit->expr));
      if (s.limit->offset) QTRY_VOID(expr(**s.limit->offset));
    }
    return {};
  }

  Result<void> from(const ast::FromClause& f) const {
    QTRY_VOID(item(*f.select));
    for (const auto& j : f.joins) {
      QTRY_VOID(item(*j.table));
      if (j.constraint) {
        // Only an ON constraint carries an expression to walk.
        if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) QTRY_VOID(expr(*on->expr));
      }
    }
    return {};
  }

 private:
  Result<void> one(const ast::OneSelect& o) const {
    if (const auto* v = std::get_if<ast::OneSelect::Values>(&o.v)) {
      for (const auto& row : v->rows) {
        for (const auto& e : row) QTRY_VOID(expr(*e));
      }
      return {};
    }
    const auto& s = std::get<ast::OneSelect::Select>(o.v);
    for (const auto& rc : s.columns) {
      // Star columns hold no expression; the tables they expand to are checked through FROM.
      if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) QTRY_VOID(expr(*e->expr));
    }
    if (s.from) QTRY_VOID(from(*s.from));
    QTRY_VOID(opt_expr(s.where_clause));
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) QTRY_VOID(expr(*e));
      QTRY_VOID(opt_expr(s.group_by->having));
    }
    return {};
  }

  Result<void> item(const ast::SelectTable& t) const {
    if (const auto* x = std::get_if<ast::SelectTable::Table>(&t.v)) return table(x->name);
    if (const auto* x = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
      QTRY_VOID(table(x->name));
      for (const auto& a : x->args) QTRY_VOID(expr(*a));
      return {};
    }
    if (const auto* x = std::get_if<ast::SelectTable::Select>(&t.v)) return select(x->select);
    // The remaining alternative is a parenthesized join, handled as a nested FROM. A new
    // SelectTable alternative needs its own branch above, or std::get throws here.
    return from(std::get<ast::SelectTable::Sub>(t.v).from);
  }

  const Resolver& resolver_;
  std::string trigger_;
  size_t db_;
};

Result<void> check_body(const CrossDbCheck& check, const Stmt::CreateTrigger& stmt) {
  QTRY_VOID(check.opt_expr(stmt.when_clause));
  for (const auto& cmd : stmt.commands) {
    if (const auto* u = std::get_if<ast::TriggerCmd::Update>(&cmd.v)) {
      for (const auto& set : u->sets) QTRY_VOID(check.expr(*set.expr));
      if (u->from) QTRY_VOID(check.from(*u->from));
      QTRY_VOID(check.opt_expr(u->where_clause));
    } else if (const auto* i = std::get_if<ast::TriggerCmd::Insert>(&cmd.v)) {
      QTRY_VOID(check.select(i->select));
    } else if (const auto* d = std::get_if<ast::TriggerCmd::Delete>(&cmd.v)) {
      QTRY_VOID(check.opt_expr(d->where_clause));
    } else {
      QTRY_VOID(check.select(std::get<ast::TriggerCmd::Select>(cmd.v).select));
    }
  }
  return {};
}

// Returns a shared pointer, so the caller keeps this schema snapshot alive for as long as it holds
// pointers obtained from it.
Result<std::shared_ptr<const Schema>> target_schema(const Resolver& resolver, size_t db) {
  auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  return target;
}

// Callers run this after their IF [NOT] EXISTS exits, so a statement that finds nothing to do
// still succeeds in query_only mode. A null connection counts as writable.
Result<void> refuse_if_query_only(const std::shared_ptr<Connection>& connection) {
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  return {};
}

// (trigger's database, table's database).
Result<std::pair<size_t, size_t>> trigger_databases(const Stmt::CreateTrigger& stmt, const Resolver& resolver,
                                                    const std::string& trigger) {
  const auto& table = stmt.tbl_name;
  auto table_db = [&]() -> Result<size_t> {
    if (table.db_name) return resolver.resolve_database_id(table.db_name);
    return resolver.resolve_existing_table_database_id(table.name.value);
  };
  // Dereferences the table's qualifier, so it may be called only on paths where that qualifier is
  // present.
  auto cross = [&]() {
    return parse_error(
        fmt::format("trigger {} cannot reference objects in database {}", trigger, table.db_name->value));
  };
  // For example, CREATE TEMP TRIGGER t ON main.x gives (1, 0): stored in temp, watching main.
  if (stmt.temporary) return std::pair{kTempDb, QTRY(table_db())};
  if (stmt.trigger_name.db_name) {
    const size_t db = QTRY(resolver.resolve_database_id(stmt.trigger_name.db_name));
    // An unqualified table is taken from the trigger's database alone: "aux.t ON x" means x in
    // aux, even if main also has an x.
    if (!table.db_name) return std::pair{db, db};
    const size_t on = QTRY(resolver.resolve_database_id(table.db_name));
    if (on != db && db != kTempDb) return Err(cross());
    return std::pair{db, on};
  }
  const size_t on = QTRY(table_db());
  // With no qualifier on the trigger name, the table decides: a temp table pulls the trigger into
  // temp, anything else puts it in main. So "t ON aux.x" is refused below, and has to be written
  // as "aux.t ON aux.x" or as a TEMP trigger.
  const size_t db = on == kTempDb ? kTempDb : kMainDb;
  if (!table.db_name) return std::pair{db, db};
  if (on > kTempDb) return Err(cross());
  return std::pair{db, on};
}

}  // namespace

Result<std::string> create_trigger_to_sql(const Stmt::CreateTrigger& stmt) {
  std::string out = "CREATE";
  if (stmt.temporary) out += " TEMP";
  out += " TRIGGER";
  if (stmt.if_not_exists) out += " IF NOT EXISTS";
  // Uses the identifier as written, not the normalized form, so the stored text keeps the user's
  // spelling. The trailing space separates the name from either the time keyword or the event when
  // no time was given.
  out += " " + stmt.trigger_name.name.as_ident() + " ";
  if (stmt.time) {
    switch (*stmt.time) {
      case ast::TriggerTime::Before: out += "BEFORE "; break;
      case ast::TriggerTime::After: out += "AFTER "; break;
      case ast::TriggerTime::InsteadOf: out += "INSTEAD OF "; break;
    }
  }
  if (std::holds_alternative<ast::TriggerEvent::Delete>(stmt.event.v)) {
    out += "DELETE";
  } else if (std::holds_alternative<ast::TriggerEvent::Insert>(stmt.event.v)) {
    out += "INSERT";
  } else if (std::holds_alternative<ast::TriggerEvent::Update>(stmt.event.v)) {
    out += "UPDATE";
  } else {
    out += "UPDATE OF ";
    const auto& columns = std::get<ast::TriggerEvent::UpdateOf>(stmt.event.v).columns;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i].as_ident();
  }
  out += " ON ";
  if (stmt.tbl_name.db_name) out += stmt.tbl_name.db_name->as_ident() + ".";
  out += stmt.tbl_name.name.as_ident();
  if (stmt.for_each_row) out += " FOR EACH ROW";
  if (stmt.when_clause) out += " WHEN " + QTRY(written(**stmt.when_clause));
  out += " BEGIN";
  // Every command gets its own semicolon, the last included, as the trigger grammar requires
  // before END.
  for (const auto& cmd : stmt.commands) out += " " + QTRY(written(cmd)) + ";";
  out += " END";
  return out;
}

Result<void> translate_create_trigger(const Stmt::CreateTrigger& stmt, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  // The normalized names serve the catalog lookups, the schema row and the ParseSchema filter
  // alike; row and filter must agree or the new row would not be found.
  const std::string trigger = util::normalize_ident(stmt.trigger_name.name.value);
  const std::string table = util::normalize_ident(stmt.tbl_name.name.value);
  const auto [db, table_db] = QTRY(trigger_databases(stmt, resolver, trigger));
  const auto target = QTRY(target_schema(resolver, db));
  const auto table_schema = QTRY(target_schema(resolver, table_db));
  const uint32_t version = target->schema_version;
  // The table's database is consulted, and written for nothing.
  if (table_db != db) program.begin_read_on_database(table_db, table_schema->schema_version);

  // Runs before the existence test, so a body that reads another database is an error even under
  // IF NOT EXISTS. Temp triggers are exempt.
  if (db != kTempDb) QTRY_VOID(check_body(CrossDbCheck(resolver, trigger, db), stmt));
  if (schema::is_system_table(table)) return Err(parse_error("cannot create trigger on system table"));
  if (target->get_trigger(trigger)) {
    if (!stmt.if_not_exists) return Err(parse_error(fmt::format("Trigger {} already exists", trigger)));
    program.begin_read_on_database(db, version);
    return {};
  }
  const auto found = table_schema->get_table(Schema::normalize_table_lookup_name(table));
  if (!found) return Err(parse_error("no such table: " + table));
  // It is never written, and DROP VIEW would leave the trigger behind.
  if (table_schema->is_materialized_view(table)) return Err(parse_error("cannot create triggers on materialized views"));
  if (found->virtual_table()) return Err(parse_error("cannot create triggers on virtual tables"));
  if (stmt.time == ast::TriggerTime::InsteadOf) return Err(parse_error("INSTEAD OF triggers are not supported yet"));
  QTRY_VOID(refuse_if_query_only(connection));
  // The refusals above come first, so a rejected statement never asks for a write transaction.
  program.begin_write_on_database(db, version);

  const std::string sql = QTRY(create_trigger_to_sql(stmt));
  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});
  // The root page is 0 because a trigger has no B-tree of its own.
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Trigger, trigger, table, 0, sql));
  program.emit_insn(insn::Close{.cursor_id = cur});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Must follow the insert, since it reads that row back. The type is part of the filter because a
  // table may bear the same name, and the name is escaped because a quoted identifier can contain
  // an apostrophe.
  program.emit_insn(insn::ParseSchema{
      .db = db, .where_clause = "name = '" + escape_sql_string(trigger) + "' AND type = 'trigger'"});
  return {};
}

Result<void> translate_drop_trigger(const Stmt::DropTrigger& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const std::shared_ptr<Connection>& connection) {
  const std::string name = util::normalize_ident(stmt.trigger_name.name.value);
  // A qualified name is looked for in that database only; otherwise the search picks a database
  // whose catalog holds the trigger. The get_trigger test below still decides whether it exists.
  const size_t db = stmt.trigger_name.db_name
                        ? QTRY(resolver.resolve_database_id(stmt.trigger_name.db_name))
                        : QTRY(resolver.find_database([&](const Schema& s) { return s.get_trigger(name) != nullptr; }));
  const auto target = QTRY(target_schema(resolver, db));
  const uint32_t version = target->schema_version;
  if (!target->get_trigger(name)) {
    if (!stmt.if_exists) return Err(parse_error("no such trigger: " + name));
    program.begin_read_on_database(db, version);
    return {};
  }
  QTRY_VOID(refuse_if_query_only(connection));
  program.begin_write_on_database(db, version);
  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // sqlite3 stores the name as written ("MyTrig"): the row is matched
  // ignoring ASCII case, or the trigger would come back at the next open.
  emit_delete_rows_named(program, schema_table, 1, db, 1, name, "sqlite_schema", std::string("trigger"));
  // With a snapshot at version 7 the cookie becomes 8, which tells other connections that their
  // cached schema is stale.
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Takes the trigger out of the in-memory catalog directly, as no row is left for ParseSchema to
  // read.
  program.emit_insn(insn::DropTrigger{.db = db, .trigger_name = name});
  return {};
}

}  // namespace quarn_core::translate
