/*
 * Turns a parsed CREATE INDEX into bytecode. The statement is tested against the in-memory catalog
 * of its target database, and the resolved key columns are put into a schema::Index that describes
 * the cursor and drives the fill. Nothing here adds that object to the catalog: the running
 * program writes the schema row, and ParseSchema reads it back. The new tree's root page is known
 * only at run time, so it travels in one register from the instruction that sets it to the schema
 * row and the refill.
 */
#include "quarn_core/translate/schema/create_index.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/table.h"
#include "quarn_core/translate/schema/index_build.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using ast::Expr;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Key columns of a custom type must be comparable by the type's own order.
Result<void> check_custom_type_columns(const schema::Schema& catalog, const schema::BTreeTable& table,
                                       const std::vector<schema::IndexColumn>& columns) {
  for (const auto& ic : columns) {
    // An expression key has no table column behind it, so its pos_in_table must not be used to
    // index table.columns.
    if (ic.pos_in_table == schema::IndexColumn::kExpression || ic.expr) continue;
    const auto& col = table.columns[ic.pos_in_table];
    auto def = catalog.get_type_def(col.ty_str(), table.is_strict);
    // No definition means an ordinary type name, whose values compare by the engine's built-in
    // order.
    if (!def) continue;
    if (!std::holds_alternative<schema::TypeDef::Custom>(def->kind)) {
      return Err(parse_error(fmt::format("cannot create index on STRUCT/UNION column '{}'", ic.name)));
    }
    const auto& custom = std::get<schema::TypeDef::Custom>(def->kind);
    // Only custom types with a decode step must declare an order; without one the column is
    // accepted as it is.
    if (!custom.decode) continue;
    bool has_less = false;
    // One '<' among the declared operators is enough: a type declaring '=' and '<' passes, one
    // declaring only '=' is refused below.
    for (const auto& op : custom.operators) has_less = has_less || op.op == "<";
    if (!has_less) {
      return Err(parse_error(fmt::format(
          "cannot create index on column '{}' of type '{}': type does not declare OPERATOR '<'", ic.name, def->name)));
    }
  }
  return {};
}

// The option is chosen by a pointer to member, so one helper can serve different flags. A null
// connection or database counts as the option being off.
bool option_on(const std::shared_ptr<Connection>& c, uint8_t DatabaseOptions::*field) {
  return c && c->database() && c->database()->opts.*field != 0;
}

}  // namespace

// The qualifier is cleared on a copy, because the caller still needs stmt.idx_name.db_name to
// choose the database. An index named aux.i is therefore stored as plain i. A failure of the SQL
// writer is reported as an internal error, not as a mistake in the user's statement.
Result<std::string> create_index_sql(const ast::Stmt::CreateIndex& stmt) {
  ast::Stmt copy;
  ast::Stmt::CreateIndex ci = stmt;
  ci.idx_name.db_name.reset();
  copy.v = std::move(ci);
  auto text = ast::to_sql(copy);
  if (!text) return Err(TolveError::internal(text.error().message));
  return std::move(*text);
}

Result<std::map<std::string, Value>> resolve_index_method_parameters(
    const std::vector<std::pair<ast::Name, ast::Box<Expr>>>& with) {
  return schema::resolve_index_method_parameters(with);
}

Result<void> translate_create_index(ast::Stmt::CreateIndex stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const std::shared_ptr<Connection>& connection) {
  const std::string sql = QTRY(create_index_sql(stmt));
  // A qualified index name chooses the database; without a qualifier the index goes where its
  // table is found. The table is later looked up in that same schema, so aux.i needs its table in
  // aux.
  const size_t db = stmt.idx_name.db_name ? QTRY(resolver.resolve_database_id(stmt.idx_name))
                                          : QTRY(resolver.resolve_existing_table_database_id(stmt.tbl_name.value));
  const std::string name = util::normalize_ident(stmt.idx_name.name.value);
  const std::string table_name = util::normalize_ident(stmt.tbl_name.value);
  // A WITH clause alone also needs the option, so the complaint further down about parameters
  // without a module is reached only when index methods are enabled.
  if ((stmt.using_ || !stmt.with_clause.empty()) && !option_on(connection, &DatabaseOptions::enable_index_method)) {
    return Err(parse_error("index method is an experimental feature. Enable with --experimental-index-method flag"));
  }
  if (stmt.using_ && connection && connection->uses_mvcc()) {
    return Err(parse_error("Custom index modules are not supported in MVCC mode"));
  }
  if (table_name == "sqlite_sequence") return Err(parse_error("table sqlite_sequence may not be indexed"));
  // A user statement never makes an index on an engine table, nor one
  // under an engine name; the engine's own statements may.
  if ((is_reserved_name(name) || is_reserved_name(table_name)) && !program.internal_origin) {
    return Err(parse_error("Object name reserved for internal use: " + ast::to_sql(stmt.idx_name)));
  }
  const auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  // Taken once and used twice: as the version the transaction checks, and as the base of the
  // raised cookie at the end.
  const uint32_t version = target->schema_version;
  // Index names are unique in the whole database, not per table, so the lists of all tables are
  // searched.
  for (const auto& [owner, list] : target->indexes) {
    for (const auto& ix : list) {
      if (ix->name != name) continue;
      if (!stmt.if_not_exists) return Err(parse_error(fmt::format("Error: index with name '{}' already exists.", name)));
      // Nothing to write: only the schema the answer rests on is checked.
      program.begin_read_on_database(db, version);
      return {};
    }
  }
  // Tested after the search for an existing index, so IF NOT EXISTS on an index already there
  // still succeeds on a query_only connection.
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  program.begin_write_on_database(db, version);
  // The catalog, and sqlite3, hold one name space for tables, views and
  // indexes: an index under a table's name would not load again.
  if (auto kind = target->get_object_type(name)) {
    return Err(parse_error(fmt::format("{} \"{}\" already exists", schema::to_string(*kind), name)));
  }

  const auto found = target->get_table(schema::Schema::normalize_table_lookup_name(table_name));
  if (!found) return Err(parse_error(fmt::format("Error: table '{}' does not exist.", table_name)));
  // Its rows are the view's query's; DROP VIEW takes only the view's own trees.
  if (target->is_materialized_view(table_name)) return Err(parse_error("materialized views may not be indexed"));
  const auto* btree = found->btree();
  if (!btree) return Err(parse_error(fmt::format("Error: table '{}' is not a b-tree table.", table_name)));
  const std::shared_ptr<schema::BTreeTable>& table = *btree;
  if (!table->has_rowid) return Err(parse_error("CREATE INDEX on WITHOUT ROWID tables is not supported"));

  // Resolves the written key list to table columns or expressions. The result is read by the type
  // check and the index method before it is moved into the index, so the move has to stay last.
  auto columns = QTRY(schema::resolve_sorted_columns_with_resolver(*table, stmt.columns, resolver.symbol_table()));
  QTRY_VOID(check_custom_type_columns(*target, *table, columns));
  if (!stmt.with_clause.empty() && !stmt.using_) {
    return Err(parse_error(fmt::format(
        "Error: additional parameters are allowed only for custom module indices: '{}' is not custom module index",
        name)));
  }
  // Stays null for an ordinary index. Below, this null state and is_backing_btree together decide
  // how storage is made and whether it is filled.
  std::shared_ptr<index_method::IndexMethodAttachment> attachment;
  if (stmt.using_) {
    const auto* syms = resolver.symbol_table();
    if (!syms || !syms->index_methods.contains(stmt.using_->value)) {
      return Err(parse_error(fmt::format("Error: unknown module name '{}'", stmt.using_->value)));
    }
    attachment = QTRY(schema::attach_index_method(*syms->index_methods.at(stmt.using_->value), table->name, name,
                                                  columns, stmt.with_clause));
  }

  // This object serves compilation only. It must be complete before index_desc and the refill use
  // it, since they take the key columns and the WHERE clause from here.
  auto index = std::make_shared<schema::Index>();
  index->name = name;
  index->table_name = table->name;
  index->columns = std::move(columns);
  index->unique = stmt.unique;
  index->has_rowid = table->has_rowid;
  index->where_clause = stmt.where_clause;
  index->index_method = std::move(attachment);
  // The error text dereferences stmt.where_clause, so this relies on the validation failing only
  // when there is a WHERE clause.
  if (!index->validate_where_expr(schema::Table(table))) {
    return Err(parse_error(fmt::format(
        "Error: cannot use aggregate, window functions or reference other tables in WHERE clause of CREATE INDEX:\n {}",
        ast::to_sql(**stmt.where_clause).value_or(""))));
  }

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const size_t schema_cursor = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  // Holds the root page at run time; whichever branch below runs must set it before the schema row
  // is written.
  const size_t root = program.alloc_register();
  const size_t index_cursor = program.alloc_cursor_index(std::nullopt, index_desc(index));
  if (index->index_method && !index->index_method->definition().is_backing_btree) {
    // The method makes its own storage; the schema row records root page 0.
    program.emit_insn(insn::IndexMethodCreate{.db = db, .cursor_id = index_cursor});
    program.emit_insn(insn::Integer{.value = 0, .dest = root});
  } else {
    // Reached by an ordinary index and by a method whose definition says it is a backing B-tree;
    // both record a real root page.
    program.emit_insn(insn::CreateBtree{.db = db, .root = root, .flags = storage::CreateBTreeFlags::kIndex});
  }
  // Page 1 is the fixed root of sqlite_schema in a SQLite file, hence a literal here, while the
  // new index's root comes from a register.
  program.emit_insn(
      insn::OpenWrite{.cursor_id = schema_cursor, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});
  // The main database's schema rows are captured as changes of
  // sqlite_schema.
  std::optional<CaptureCursor> cdc;
  if (db == 0) cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  std::optional<SchemaCapture> capture;
  if (cdc) capture.emplace(SchemaCapture{resolver, *cdc});
  QTRY_VOID(emit_schema_entry(program, schema_cursor, SchemaRowType::Index, name, table_name, root, sql,
                              capture ? &*capture : nullptr));
  // Emitted after the schema row, so that the captured change comes before the record that closes
  // it.
  if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  // A backing B-tree starts empty: only the method that made it writes it,
  // in a shape of its own.
  if (!index->index_method || !index->index_method->definition().is_backing_btree) {
    // An ordinary index and a method with its own storage are both filled here, the latter through
    // index_cursor with root holding 0. The storage was made by this same program, so there is
    // nothing to clear first.
    QTRY_VOID(emit_refill_index(program, resolver, db, table, *index, index_cursor,
                                vdbe::RegisterOrLiteral::reg(root), IndexClear::None));
  }
  // A changed cookie tells other connections that their cached schema is out of date: version 7
  // becomes 8.
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Must follow the schema row, which it reads back. The name is escaped because it sits inside a
  // quoted SQL literal, where a bare quote would end the string early.
  program.emit_insn(insn::ParseSchema{
      .db = db, .where_clause = "name = '" + escape_sql_string(name) + "' AND type = 'index'"});
  program.emit_insn(insn::Close{.cursor_id = schema_cursor});
  return {};
}

}  // namespace quarn_core::translate
