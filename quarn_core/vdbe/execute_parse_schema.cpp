// ParseSchema: after a statement wrote rows of a schema table, read them
// back with a nested "SELECT * FROM <db>.sqlite_schema WHERE ...", apply
// each row to a copy of the connection's catalog of that database, resolve
// the indexes and materialized views the rows named, and install the copy.
//
// The nested statement may wait for I/O any number of times: its progress,
// the catalog copy and the row accumulators stay in the active-op slot, and
// the instruction continues there when it runs again. While it runs the
// connection's autocommit flag is off, so that the nested statement's halt
// ends nothing of the outer statement's transaction; the progress record
// puts the flag back whenever it goes (done, failure, abort, reset).
#include <fmt/format.h>

#include <shared_mutex>

#include "quarn_core/connection.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/schema.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

struct ParseSchemaProgress final : OpProgress {
  std::shared_ptr<Connection> conn;
  bool saved_autocommit = true;
  // Null until the nested statement is prepared.
  std::unique_ptr<schema::InternalStatement> stmt;
  schema::SchemaLoadState load;
  std::shared_ptr<schema::Schema> copy;

  ~ParseSchemaProgress() override { release(); }
  // Drops the nested statement and gives the connection its autocommit flag
  // back; once.
  void release() {
    stmt.reset();
    if (conn) conn->auto_commit.store(saved_autocommit, std::memory_order_release);
    conn.reset();
  }
};

// An SQL identifier in double quotes, inner quotes doubled: an attach name
// with a blank or a quote must not change the nested statement.
std::string schema_table_of(const Connection& conn, size_t db) {
  if (db == Connection::kMainDb) return "sqlite_schema";
  const std::string name = conn.get_database_name_by_index(db).value_or("main");
  return schema::quote_table_name(name) + ".sqlite_schema";
}

// The catalog the rows go into: the connection's view of `db`, or an empty
// temporary catalog while the temporary database does not exist.
Result<std::shared_ptr<schema::Schema>> catalog_to_extend(const Connection& conn, size_t db) {
  if (auto s = conn.schema_of(db)) return s;
  if (db == Connection::kTempDb) {
    auto empty = QTRY(schema::Schema::with_options(false));
    return std::make_shared<schema::Schema>(std::move(empty));
  }
  return Err(TolveError::internal(fmt::format("stale reference to detached database (index {})", db)));
}

Result<std::string_view> text_column(const Value& v) {
  if (v.is_text()) return v.as_text().as_str();
  return Err(TolveError(K::ConversionError, "Expected text value"));
}

Result<void> apply_row(ParseSchemaProgress& st, std::span<const Value> row) {
  if (row.size() < 5) return Err(TolveError::internal("a row should be formed of values only"));
  const std::string_view type = QTRY(text_column(row[0]));
  const std::string_view name = QTRY(text_column(row[1]));
  const std::string_view tbl_name = QTRY(text_column(row[2]));
  const auto root = row[3].try_integer();
  if (!root) return Err(TolveError(K::ConversionError, "Expected integer value"));
  std::optional<std::string_view> sql;
  if (row[4].is_text()) sql = row[4].as_text().as_str();
  schema::Schema* copy = schema::Schema::try_make_mut(st.copy);
  if (!copy) return Err(TolveError(K::OutOfMemory));
  Connection& conn = *st.conn;
  const schema::DatabaseIdLookup lookup = [&conn](std::string_view n) { return conn.get_database_id_by_name(n); };
  std::shared_lock g(conn.syms_lock);
  return copy->handle_schema_row(type, name, tbl_name, *root, sql, conn.syms.read(), st.load, lookup);
}

// The rows are in: indexes and materialized views resolved, the copy
// installed (also when resolving failed, whose error is then reported).
Result<void> finish(ParseSchemaProgress& st, size_t db) {
  Connection& conn = *st.conn;
  schema::Schema* copy = schema::Schema::try_make_mut(st.copy);
  if (!copy) return Err(TolveError(K::OutOfMemory));
  const bool mvcc = !conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire) && conn.uses_mvcc();
  Result<void> indexes;
  Result<void> views;
  {
    std::shared_lock g(conn.syms_lock);
    indexes = copy->populate_indices(conn.syms.read(), st.load, mvcc);
    views = copy->populate_materialized_views(st.load);
  }
  if (db == Connection::kTempDb) {
    // The temporary catalog takes its version from its pager's header.
    if (auto pager = conn.get_pager_from_database_index(db); pager && *pager) {
      if (auto c = (*pager)->cached_schema_cookie()) copy->schema_version = *c;
    }
  }
  // Nothing is installed for a temporary database that still does not
  // exist.
  (void)conn.install_schema(db, std::move(st.copy));
  st.release();
  if (!indexes) return indexes;
  return views;
}

Result<InsnStep> op_parse_schema(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ParseSchema>(in));
  auto* st = QTRY(s.active_op_state.get<ParseSchemaProgress>(ActiveOpKind::ParseSchema));
  if (!st->conn) {
    const std::shared_ptr<Connection>& conn = p.connection;
    st->saved_autocommit = conn->auto_commit.exchange(false, std::memory_order_acq_rel);
    st->conn = conn;
    auto copy = catalog_to_extend(*conn, i->db);
    if (!copy) {
      s.active_op_state.clear();
      return std::unexpected(std::move(copy).error());
    }
    st->copy = std::move(*copy);
    std::string sql = "SELECT * FROM " + schema_table_of(*conn, i->db);
    if (i->where_clause) sql += " WHERE " + *i->where_clause;
    auto stmt = prepare_nested_statement(conn, sql);
    if (!stmt) {
      s.active_op_state.clear();
      return std::unexpected(std::move(stmt).error());
    }
    st->stmt = std::move(*stmt);
  }
  for (;;) {
    auto step = st->stmt->step();
    // Any other failure stays in the slot for the abort, which puts the
    // autocommit flag back.
    if (!step) return std::unexpected(std::move(step).error());
    switch (step->kind) {
      case schema::InternalStep::Kind::Row: QTRY_VOID(apply_row(*st, st->stmt->row())); break;
      case schema::InternalStep::Kind::Io: return InsnStep::io(s, std::move(step->completion));
      case schema::InternalStep::Kind::Interrupt:
        s.active_op_state.clear();
        return Err(TolveError(K::Interrupt));
      case schema::InternalStep::Kind::Busy:
        s.active_op_state.clear();
        return Err(TolveError::busy());
      case schema::InternalStep::Kind::Done: {
        auto r = finish(*st, i->db);
        s.active_op_state.clear();
        QTRY_VOID(std::move(r));
        return advance(s);
      }
    }
  }
}

}  // namespace

void register_parse_schema_handlers(HandlerTable& t) { t.set<insn::ParseSchema>(op_parse_schema); }

}  // namespace quarn_core::vdbe
