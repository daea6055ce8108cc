/*
 * Translates view statements into bytecode that edits sqlite_schema and then brings the
 * connection's catalog into line. Each translation picks the target database, settles the IF [NOT]
 * EXISTS cases with a read transaction, makes its remaining checks, and only then begins a write
 * transaction. The schema version read during translation goes into the begin call and, plus one,
 * into the new cookie. Plain views need just a schema row, while materialized ones also own
 * b-trees that are created, filled and destroyed here. Instruction order matters: storage comes
 * before the rows that record its root pages, and rows before ParseSchema.
 */
#include "quarn_core/translate/schema/view.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/database.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/view_columns.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using schema::Schema;

// Database indexes as sqlite3 numbers them: main is 0 and temp is 1.
constexpr size_t kMainDb = 0;
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A view of any kind by that name, the ones whose SQL did not parse
// included: they stay droppable and their names stay taken.
bool holds_view(const Schema& s, const std::string& lower) {
  // The name must already be lower-cased by the caller. Materialized views are looked up
  // separately from plain ones.
  if (s.get_view(lower) != nullptr || s.is_materialized_view(lower)) return true;
  // Kept as the row wrote them, which sqlite3 does not lower-case.
  for (const auto& n : s.unparseable_views) {
    if (quarn_common::eq_ignore_ascii_case(n, lower)) return true;
  }
  return false;
}

// Called after the paths that have nothing to do, so those still succeed under query_only. A null
// connection skips the test.
Result<void> refuse_if_query_only(const std::shared_ptr<Connection>& connection) {
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  return {};
}

// Returns shared ownership, which keeps this catalog alive while the caller translates against it.
// A lookup that succeeds but gives null becomes an internal error, so callers can dereference the
// result.
Result<std::shared_ptr<const Schema>> target_schema(const Resolver& resolver, size_t db) {
  auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  return target;
}

// Page 1 is the root of sqlite_schema in every SQLite database file, so it can be a literal. The
// cursor stays open for the caller, which emits Close after its last row.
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
  // Root pages come from the catalog as it stands during translation, so this relies on the
  // catalog entries still being there; DropView is emitted later.
  auto destroy = [&](int64_t root) {
    program.emit_insn(insn::Destroy{.db = db, .root = root, .former_root_reg = 0, .is_temp = 0});
  };
  if (auto t = target.get_btree_table(view)) destroy(t->root_page);
  const std::string state = schema::dbsp_state_table_name(view);
  // The state table's indexes are b-trees of their own. Destroying only the table would leave
  // their pages allocated with no schema row pointing at them.
  for (const auto& ix : target.get_indices(state)) destroy(ix->root_page);
  if (auto t = target.get_btree_table(state)) destroy(t->root_page);
}

// The number of columns the query gives, from its plan: planning it also
// refuses, before anything is written, a query that names what does not
// exist. The plan's instructions go into a builder of their own.
Result<size_t> planned_column_count(const ast::Select& select, Resolver& resolver,
                                    const std::shared_ptr<Connection>& connection) {
  // Takes the planning instructions and is thrown away on return, so nothing from planning reaches
  // the real program. The resolver is shared, however, and what it consulted is used later by the
  // caller.
  vdbe::ProgramBuilder scratch(vdbe::QueryMode::Normal, {}, nullptr, false);
  const Plan plan = QTRY(prepare_select_plan(select, resolver, scratch, {},
                                             QueryDestination{QueryDestination::ResultRows{}}, connection));
  const SelectPlan* naming = plan.select();
  // A compound query has the columns of its leftmost SELECT. For SELECT a, b UNION SELECT c, d
  // that is the first entry of left, giving 2; right_most serves only when left is empty.
  if (!naming && plan.compound()) {
    const auto* c = plan.compound();
    naming = c->left.empty() ? &c->right_most : &c->left.front().first;
  }
  if (!naming) return Err(TolveError::internal("unexpected plan type for a materialized view"));
  return naming->result_columns.size();
}

}  // namespace

Result<std::string> create_materialized_view_to_str(const ast::Name& name,
                                                    const std::vector<ast::IndexedColumn>& columns,
                                                    const ast::Select& select) {
  // The insertion point is the length of "CREATE ", seven characters, so it lands just before
  // VIEW. A change to how create_view_to_str begins its text has to be matched here.
  auto text = QTRY(create_view_to_str(name, columns, select));
  // "CREATE VIEW" -> "CREATE MATERIALIZED VIEW"
  return text.insert(7, "MATERIALIZED ");
}

Result<void> translate_create_materialized_view(ast::Stmt::CreateMaterializedView stmt, Resolver& resolver,
                                                vdbe::ProgramBuilder& program,
                                                const std::shared_ptr<Connection>& connection) {
  const size_t db = QTRY(resolver.resolve_database_id(stmt.view_name));
  const auto target = QTRY(target_schema(resolver, db));
  const uint32_t version = target->schema_version;
  const std::string name = util::normalize_ident(stmt.view_name.name.value);
  // Settled before the feature test, so IF NOT EXISTS on a present view succeeds even where
  // experimental views are off.
  if (holds_view(*target, name) && stmt.if_not_exists) {
    program.begin_read_on_database(db, version);
    return {};
  }
  // Each pointer is tested before the next is followed, so a missing connection or database counts
  // as the feature being off.
  const bool enabled = connection && connection->database() && connection->database()->opts.enable_views != 0;
  if (!enabled) {
    return Err(parse_error("CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag"));
  }
  if (db != kMainDb) return Err(parse_error("materialized views are not supported on attached databases"));
  if (is_reserved_name(name)) return Err(parse_error("Object name reserved for internal use: " + name));
  // With IF NOT EXISTS this case has already returned, so what is left is a plain duplicate. It
  // comes after the feature, database and reserved name tests, whose messages win.
  if (holds_view(*target, name)) return Err(parse_error(fmt::format("View {} already exists", name)));
  // One name, one schema row: a table or an index of that name is refused
  // as CREATE VIEW refuses it.
  if (auto kind = target->get_object_type(name)) {
    // IF NOT EXISTS excuses a table of that name, but not another kind of object such as an index.
    if (*kind == schema::SchemaObjectType::Table && stmt.if_not_exists) {
      program.begin_read_on_database(db, version);
      return {};
    }
    return Err(parse_error(fmt::format("{} {} already exists", schema::to_string(*kind), name)));
  }
  QTRY_VOID(util::validate_select_for_views(stmt.select, stmt.view_name.db_name));
  QTRY_VOID(util::validate_select_for_unsupported_features(stmt.select));
  // Gives a reason when the query's source cannot be kept up to date incrementally, and that
  // reason becomes the error text.
  if (auto why = incremental::unmaintainable_source(stmt.select, *target)) return Err(parse_error(*why));
  // Two independent counts: this one is read from the syntax tree and the catalog, the next one
  // from the real plan. They are compared because reopening the database has only the first to go
  // by.
  const util::ViewColumnSchema derived = util::extract_view_columns(stmt.select, *target);
  const size_t planned = QTRY(planned_column_count(stmt.select, resolver, connection));
  // The columns are derived again from the stored text whenever the
  // database opens; a query whose columns that derivation cannot see (a
  // star over a view or a subquery) would not read back as it was written.
  if (derived.columns.size() != planned) {
    return Err(parse_error(fmt::format(
        "cannot derive the columns of materialized view {}: name them instead of using * over a view or subquery",
        name)));
  }
  // An explicit column list must cover the whole result: names (a, b) over a three-column query
  // give "expected 2 columns for 'v' but got 3".
  if (!stmt.columns.empty() && stmt.columns.size() != planned) {
    return Err(parse_error(fmt::format("expected {} columns for '{}' but got {}", stmt.columns.size(), name, planned)));
  }
  QTRY_VOID(refuse_if_query_only(connection));
  // Begun only now, after the checks above, so a refused statement has not asked for a write
  // transaction.
  program.begin_write_on_database(db, version);
  // The query's tables are read in the same transaction.
  for (const auto& [id, cookie] : resolver.consulted_databases()) program.begin_read_on_database(id, cookie);

  const std::string sql = QTRY(create_materialized_view_to_str(stmt.view_name.name, stmt.columns, stmt.select));
  const std::string state = schema::dbsp_state_table_name(name);
  // SQLite's naming for the index behind a table's first PRIMARY KEY or UNIQUE constraint. The
  // composite key below needs such an index, as it cannot be an alias of the rowid.
  const std::string state_index = "sqlite_autoindex_" + state + "_1";
  const std::string state_sql =
      "CREATE TABLE " + ast::Name::bare(state).as_ident() +
      " (operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER "
      "NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id))";

  // An empty database gets schema format 4 and UTF-8, as CREATE TABLE
  // gives it.
  const vdbe::BranchOffset formatted = program.allocate_label();
  // The cookie is 0 in a database that has never held a schema. If jumps on a non-zero value, so
  // an existing format such as 4 skips both SetCookie instructions and is left as it was.
  const size_t format = program.alloc_register();
  program.emit_insn(insn::ReadCookie{.db = db, .dest = format, .cookie = vdbe::Cookie::DatabaseFormat});
  program.emit_insn(insn::If{.reg = format, .target_pc = formatted, .jump_if_null = false});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::DatabaseFormat, .value = 4, .p5 = 0});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::DatabaseTextEncoding, .value = 1, .p5 = 0});
  QTRY_VOID(program.preassign_label_to_next_insn(formatted));

  // CreateBtree chooses the page at run time, so later instructions refer to the root through this
  // register.
  const size_t view_root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = db, .root = view_root, .flags = storage::CreateBTreeFlags::kTable});
  const size_t state_root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = db, .root = state_root, .flags = storage::CreateBTreeFlags::kTable});

  // Describes the columns for the cursor only. Its root of 0 is not used to open the tree:
  // OpenWrite takes the page from view_root.
  auto view_table = std::make_shared<schema::BTreeTable>(schema::BTreeTable::new_(
      0, name, {}, derived.flat_columns(), true, false, false, {}, {}, {}, std::nullopt));
  // Stays open past the schema work, because PopulateMaterializedViews at the end writes through
  // it.
  const size_t view_cursor = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(view_table)));
  program.emit_insn(
      insn::OpenWrite{.cursor_id = view_cursor, .root_page = vdbe::RegisterOrLiteral::reg(view_root), .db = db});
  {
    // Empties the tree row by row. Rewind jumps straight to end when there are no rows, and
    // otherwise Next returns to top until the cursor runs out, so filling starts from an empty
    // table.
    const vdbe::BranchOffset end = program.allocate_label(), top = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = view_cursor, .pc_if_empty = end});
    QTRY_VOID(program.preassign_label_to_next_insn(top));
    program.emit_insn(insn::Delete{.cursor_id = view_cursor, .table_name = name, .is_part_of_update = false});
    program.emit_insn(insn::Next{.cursor_id = view_cursor, .pc_if_next = top});
    QTRY_VOID(program.preassign_label_to_next_insn(end));
  }

  const size_t cur = QTRY(open_schema_table(program, *target, db));
  // Unlike a plain view's row, this one records a real root page, since the view has stored rows.
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::View, name, name, view_root, sql));
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Table, state, state, state_root, state_sql));
  const size_t index_root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = db, .root = index_root, .flags = storage::CreateBTreeFlags::kIndex});
  // The row carries no SQL: SQLite keeps a null there for automatic indexes, whose definition
  // follows from the table's own text. Its table name is the state table, which ties the two
  // together.
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Index, state_index, state, index_root, std::nullopt));
  program.emit_insn(insn::Close{.cursor_id = cur});
  // The three rows are loaded in one pass, so the catalog does not get the state table without its
  // index. Names are escaped because a quote inside one would end the string literal early.
  program.emit_insn(insn::ParseSchema{
      .db = db,
      .where_clause = fmt::format("name = '{}' OR name = '{}' OR name = '{}'", escape_sql_string(name),
                                  escape_sql_string(state), escape_sql_string(state_index))});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Comes last because it looks the view up by name, which needs the catalog entry made by
  // ParseSchema, and uses the cursor opened above.
  program.emit_insn(insn::PopulateMaterializedViews{.cursors = {{name, view_cursor}}});
  return {};
}

Result<std::string> create_view_to_str(const ast::Name& name, const std::vector<ast::IndexedColumn>& columns,
                                       const ast::Select& select) {
  // Written from the tree, so the spacing and comments of the original statement are not kept. The
  // name arrives without its database qualifier, and temp.v is stored as just v.
  auto text = ast::to_sql(select);
  if (!text) return Err(TolveError::internal(text.error().message));
  if (columns.empty()) return fmt::format("CREATE VIEW {} AS {}", name.as_ident(), *text);
  std::string list;
  // Only the column names are written; whatever else an IndexedColumn carries is left out. Columns
  // a and b give (a, b).
  for (const auto& c : columns) {
    if (!list.empty()) list += ", ";
    list += c.col_name.as_ident();
  }
  return fmt::format("CREATE VIEW {} ({}) AS {}", name.as_ident(), list, *text);
}

Result<void> translate_create_view(ast::Stmt::CreateView stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const std::shared_ptr<Connection>& connection) {
  const auto& qualifier = stmt.view_name.db_name;
  // Used as it is for CREATE TEMP VIEW, where the qualifier may be absent or temp in whatever
  // case: temp.v passes and main.v is refused. Without TEMP the resolver decides.
  size_t db = kTempDb;
  if (stmt.temporary) {
    // The temporary database is the only one a TEMP view can go to.
    if (qualifier && !quarn_common::eq_ignore_ascii_case(qualifier->value, "temp")) {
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
  // Checked ahead of the reserved names, so IF NOT EXISTS can still succeed quietly for a view
  // that is already there.
  if (holds_view(*target, name)) {
    if (stmt.if_not_exists) return nothing_to_do();
    return Err(parse_error(fmt::format("View {} already exists", name)));
  }
  if (is_reserved_name(name)) return Err(parse_error("Object name reserved for internal use: " + name));
  if (auto kind = target->get_object_type(name)) {
    // As for materialized views, only an existing table is excused by IF NOT EXISTS.
    if (*kind == schema::SchemaObjectType::Table && stmt.if_not_exists) return nothing_to_do();
    return Err(parse_error(fmt::format("{} {} already exists", schema::to_string(*kind), name)));
  }
  // A TEMP view may read every database, as a TEMP trigger may.
  if (db == kTempDb) {
    QTRY_VOID(util::validate_select_for_unsupported_features(stmt.select));
  } else {
    // The choice rests on the resolved database, not on the TEMP keyword, so CREATE VIEW temp.v
    // takes the branch above. Here the qualifier is passed along for checking the query against
    // it.
    QTRY_VOID(util::validate_select_for_views(stmt.select, qualifier));
  }
  QTRY_VOID(refuse_if_query_only(connection));
  program.begin_write_on_database(db, version);

  const std::string sql = QTRY(create_view_to_str(stmt.view_name.name, stmt.columns, stmt.select));
  const size_t cur = QTRY(open_schema_table(program, *target, db));
  // A plain view has no storage, so its root page is 0. The row holds the lower-cased name, while
  // the SQL keeps the spelling of the statement.
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::View, name, name, 0, sql));
  program.emit_insn(insn::Close{.cursor_id = cur});
  // Reads back the row just inserted, so it has to follow the insert. The filter is by name alone.
  program.emit_insn(insn::ParseSchema{.db = db, .where_clause = "name = '" + escape_sql_string(name) + "'"});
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
  // Asked again whichever way the database was chosen, since a qualified name says nothing about
  // whether the view exists there.
  if (!holds_view(*target, name)) {
    if (!stmt.if_exists) return Err(parse_error("no such view: " + name));
    program.begin_read_on_database(db, version);
    return {};
  }
  QTRY_VOID(refuse_if_query_only(connection));
  program.begin_write_on_database(db, version);

  // Decided from the catalog during translation, and used twice: for the storage, then for the
  // extra schema rows.
  const bool materialized = target->is_materialized_view(name);
  if (materialized) emit_destroy_materialized_storage(program, *target, db, name);
  // Rows are deleted from this table through root page 1. In the calls below, the 1 after db is
  // the name column, counted from 0: type, name, tbl_name.
  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // sqlite3 stores the name as written ("MyView"): the row is matched
  // ignoring ASCII case, or the view would come back at the next open.
  emit_delete_rows_named(program, schema_table, 1, db, 1, name, "sqlite_schema", std::string("view"));
  // Removes the other two rows that creation wrote, so their names are built the same way here.
  // Left behind, they would point at root pages already destroyed. The type filter limits each
  // deletion to the intended kind of object.
  if (materialized) {
    const std::string state = schema::dbsp_state_table_name(name);
    emit_delete_rows_named(program, schema_table, 1, db, 1, state, "sqlite_schema", std::string("table"));
    emit_delete_rows_named(program, schema_table, 1, db, 1, "sqlite_autoindex_" + state + "_1", "sqlite_schema",
                           std::string("index"));
  }
  // Takes the view out of this connection's catalog; deleting the rows changes only what is
  // stored. The cookie then tells other connections to reload theirs.
  program.emit_insn(insn::DropView{.db = db, .view_name = name});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

}  // namespace quarn_core::translate
