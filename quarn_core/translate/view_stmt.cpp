/*
 * Compiles CREATE VIEW and DROP VIEW into program instructions that edit a database's
 * sqlite_schema table. Both settle on one database, take that database's schema and decide from it
 * whether the statement creates or drops a view, has nothing to do, or is an error. A statement
 * with nothing to do only opens a read; otherwise the query_only guard runs first and a write is
 * opened. The schema version read at the start goes into that opening call, and on the write path
 * version + 1 goes into the closing SetCookie, so both must come from the same schema object.
 */
#include "quarn_core/translate/view_stmt.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/view_columns.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using schema::Schema;

// Index of the temporary database, as in SQLite, where 0 is main and 1 is temp.
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A view of any kind by that name, the ones whose SQL did not parse
// included: they stay droppable and their names stay taken.
bool holds_view(const Schema& s, const std::string& lower) {
  // `lower` has to be normalized already; both callers pass the result of normalize_ident.
  if (s.get_view(lower) != nullptr || s.is_materialized_view(lower)) return true;
  // Kept as the row wrote them, which sqlite3 does not lower-case.
  for (const auto& n : s.unparseable_views) {
    if (quarn_common::eq_ignore_ascii_case(n, lower)) return true;
  }
  return false;
}

// Called only once a statement is known to write, so a CREATE with IF NOT EXISTS or a DROP with IF
// EXISTS that finds nothing to do still succeeds under query_only. A null connection counts as not
// restricted.
Result<void> refuse_if_query_only(const std::shared_ptr<Connection>& connection) {
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  return {};
}

// Turns a null schema into an internal error, so callers can dereference the result unchecked. The
// shared pointer they hold keeps that schema alive while they compile.
Result<std::shared_ptr<const Schema>> target_schema(const Resolver& resolver, size_t db) {
  auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  return target;
}

// Emits the write cursor on page 1, where the schema table is rooted in every SQLite database, and
// returns its id. Closing the cursor is left to the caller.
Result<size_t> open_schema_table(vdbe::ProgramBuilder& program, const Schema& target, size_t db) {
  auto schema_table = target.get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});
  return cur;
}

// A materialized view's storage: its own rows, its state table and that
// table's indexes.
void emit_destroy_materialized_storage(vdbe::ProgramBuilder& program, const Schema& target, size_t db,
                                       const std::string& view) {
  auto destroy = [&](int64_t root) {
    program.emit_insn(insn::Destroy{.db = db, .root = root, .former_root_reg = 0, .is_temp = 0});
  };
  // Root pages are looked up now and written into the program as constants, so they hold only for
  // the schema version it was compiled against. A table absent from the catalog is skipped.
  if (auto t = target.get_btree_table(view)) destroy(t->root_page);
  const std::string state = schema::dbsp_state_table_name(view);
  for (const auto& ix : target.get_indices(state)) destroy(ix->root_page);
  if (auto t = target.get_btree_table(state)) destroy(t->root_page);
}

}  // namespace

// Builds the stored text from the parsed statement, not from the user's input. TEMP, IF NOT EXISTS
// and a database qualifier are left out: `CREATE TEMP VIEW IF NOT EXISTS v(a,b) AS ...` is kept as
// `CREATE VIEW v (a, b) AS ...`. Which database the view belongs to follows from whose
// sqlite_schema holds the row.
Result<std::string> create_view_to_str(const ast::Name& name, const std::vector<ast::IndexedColumn>& columns,
                                       const ast::Select& select) {
  auto text = ast::to_sql(select);
  if (!text) return Err(TolveError::internal(text.error().message));
  if (columns.empty()) return fmt::format("CREATE VIEW {} AS {}", name.as_ident(), *text);
  std::string list;
  for (const auto& c : columns) {
    if (!list.empty()) list += ", ";
    list += c.col_name.as_ident();
  }
  return fmt::format("CREATE VIEW {} ({}) AS {}", name.as_ident(), list, *text);
}

Result<void> translate_create_view(ast::Stmt::CreateView stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const std::shared_ptr<Connection>& connection) {
  const auto& qualifier = stmt.view_name.db_name;
  size_t db = kTempDb;
  if (stmt.temporary) {
    // The temporary database is the only one a TEMP view can go to.
    if (qualifier && !quarn_common::eq_ignore_ascii_case(qualifier->value, "temp")) {
      // `CREATE TEMP VIEW main.v` ends here, while `TEMP.v` passes because the comparison ignores
      // case.
      return Err(parse_error("temporary table name must be unqualified"));
    }
  } else {
    db = QTRY(resolver.resolve_database_id(stmt.view_name));
  }
  const auto target = QTRY(target_schema(resolver, db));
  const uint32_t version = target->schema_version;
  const std::string name = util::normalize_ident(stmt.view_name.name.value);

  // What the statement finds already there is all it reads.
  auto nothing_to_do = [&]() -> Result<void> {
    program.begin_read_on_database(db, version);
    return {};
  };
  // Views are tested before the reserved-name and general checks, so IF NOT EXISTS on an existing
  // view succeeds whatever its name.
  if (holds_view(*target, name)) {
    if (stmt.if_not_exists) return nothing_to_do();
    return Err(parse_error(fmt::format("View {} already exists", name)));
  }
  if (is_reserved_name(name)) return Err(parse_error("Object name reserved for internal use: " + name));
  // With a table t present, `CREATE VIEW IF NOT EXISTS t` succeeds and creates nothing; an object
  // of another kind under that name is an error even with IF NOT EXISTS.
  if (auto kind = target->get_object_type(name)) {
    if (*kind == schema::SchemaObjectType::Table && stmt.if_not_exists) return nothing_to_do();
    return Err(parse_error(fmt::format("{} {} already exists", schema::to_string(*kind), name)));
  }
  // A TEMP view may read every database, as a TEMP trigger may.
  if (db == kTempDb) {
    // The choice depends on the resolved database, not on the TEMP keyword, so a view qualified
    // with the temporary database's name gets this check too.
    QTRY_VOID(util::validate_select_for_unsupported_features(stmt.select));
  } else {
    QTRY_VOID(util::validate_select_for_views(stmt.select, qualifier));
  }
  QTRY_VOID(refuse_if_query_only(connection));
  program.begin_write_on_database(db, version);

  const std::string sql = QTRY(create_view_to_str(stmt.view_name.name, stmt.columns, stmt.select));
  const size_t cur = QTRY(open_schema_table(program, *target, db));
  // The view's own name fills both name columns, and the root page is 0 because a view has no
  // b-tree.
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::View, name, name, 0, sql));
  program.emit_insn(insn::Close{.cursor_id = cur});
  // Has to follow the insert, since it loads the row just written. The name is escaped because a
  // quote inside it, as in `it's`, would end the literal early.
  program.emit_insn(insn::ParseSchema{.db = db, .where_clause = "name = '" + escape_sql_string(name) + "'"});
  // Version 7 becomes 8, which is how statements prepared against the old schema notice the
  // change. The sum is unsigned, so it wraps instead of overflowing, and the cast keeps its 32
  // bits.
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

Result<void> translate_drop_view(const ast::Stmt::DropView& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                 const std::shared_ptr<Connection>& connection) {
  const std::string name = util::normalize_ident(stmt.view_name.name.value);
  // An unqualified name means the first view of that name in the search
  // order: a TEMP view hides a main one, as it does when queried.
  const size_t db = stmt.view_name.db_name
                        ? QTRY(resolver.resolve_database_id(stmt.view_name))
                        : QTRY(resolver.find_database([&](const Schema& s) { return holds_view(s, name); }));
  const auto target = QTRY(target_schema(resolver, db));
  const uint32_t version = target->schema_version;
  // Needed even after the search above: a qualified name was only resolved to a database, not
  // looked up in it.
  if (!holds_view(*target, name)) {
    if (!stmt.if_exists) return Err(parse_error("no such view: " + name));
    program.begin_read_on_database(db, version);
    return {};
  }
  QTRY_VOID(refuse_if_query_only(connection));
  program.begin_write_on_database(db, version);

  const bool materialized = target->is_materialized_view(name);
  if (materialized) emit_destroy_materialized_storage(program, *target, db, name);
  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // sqlite3 stores the name as written ("MyView"): the row is matched
  // ignoring ASCII case, or the view would come back at the next open.
  emit_delete_rows_named(program, schema_table, 1, db, 1, name, "sqlite_schema", std::string("view"));
  // Destroy frees pages but leaves the catalog rows, so the rows of the state table and its
  // automatic index are deleted here; left behind, they would name freed root pages.
  if (materialized) {
    const std::string state = schema::dbsp_state_table_name(name);
    emit_delete_rows_named(program, schema_table, 1, db, 1, state, "sqlite_schema", std::string("table"));
    emit_delete_rows_named(program, schema_table, 1, db, 1, "sqlite_autoindex_" + state + "_1", "sqlite_schema",
                           std::string("index"));
  }
  program.emit_insn(insn::DropView{.db = db, .view_name = name});
  // Reached only when a view is dropped: the IF EXISTS return above leaves the version unchanged,
  // so a drop that did nothing makes no prepared statement stale.
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

}  // namespace quarn_core::translate
