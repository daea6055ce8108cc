#pragma once
// Hand-built programs that read and change a database's header and schema,
// run on a real connection to a file the sqlite3 command made: the body is
// emitted between the prologue and an epilogue that begins the read or
// write transaction on main, and the program runs to its end, collecting
// its rows. sqlite3 then reads the file.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/vdbe/program_state.h"
#include "tests/quarn_core/database_test_util.h"
#include "vdbe_test_harness.h"

namespace quarn_test {

using Body = std::function<void(ProgramBuilder&)>;

struct RunResult {
  std::vector<std::vector<Value>> rows;
};

// Runs a built program to its end, answering I/O; the error of a failed
// run (after its abort) is returned.
inline Result<RunResult> run_program(Program& program, ProgramState& state, Connection& conn) {
  return RunResult{QTRY(run_on_connection(program, state, conn))};
}

// A program whose body `emit` writes; the epilogue begins a write (or read)
// transaction on main against the connection's current schema version.
inline Result<RunResult> run_body(const std::shared_ptr<Connection>& conn, const Body& emit, bool write = true) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  const uint32_t cookie = conn->schema()->schema_version;
  if (write) {
    b.begin_write_on_database(0, cookie);
  } else {
    b.begin_read_on_database(0, cookie);
  }
  emit(b);
  QTRY_VOID(b.epilogue(cookie));
  Program p = QTRY(std::move(b).build(conn, false, "hand-built"));
  ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
  return run_program(p, state, *conn);
}

// A database file made by sqlite3 from `setup` in WAL mode, opened here with
// one connection; close() hands it back to sqlite3.
struct SchemaDb {
  db_test::TempDir dir;
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit SchemaDb(const std::string& setup = "", bool open_now = true) : path(dir / "ours.db") {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL;" + setup);
    if (open_now) open();
  }
  void open() {
    auto d = db_test::open_path(path);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
    if (!d) return;
    db = *d;
    conn = *db->connect();
  }
  ~SchemaDb() { close(); }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  std::string sqlite(const std::string& sql) const { return db_test::sqlite(path, sql); }
};

}  // namespace quarn_test
