#pragma once
// The writer's side of the view benchmarks: commits of kChanges row changes
// each (a third UPDATEs of b, a third DELETEs, a third INSERTs, by key
// through prepared statements) to t(id INTEGER PRIMARY KEY, a, b, c), the
// same changes here and through the SQLite library.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace bench::views {

inline constexpr const char* kUpdate = "UPDATE t SET b = ?2 WHERE id = ?1";
inline constexpr const char* kDelete = "DELETE FROM t WHERE id = ?1";
inline constexpr const char* kInsert = "INSERT INTO t(a, b, c) VALUES (?1, ?2, 'new row')";
inline constexpr const char* kCheckT = "SELECT count(*) + sum(a) + sum(b) FROM t";
inline constexpr int kChanges = 100;

// The change `j` of commit `i`: which statement, its key and value.
struct Change {
  int kind;  // 0 update, 1 delete, 2 insert
  int64_t key;
  int64_t value;
};
inline Change change(int64_t rows, int i, int j) {
  const int64_t n = static_cast<int64_t>(i) * kChanges + j;
  return {j % 3, 1 + (n * 7919) % rows, (n * 104729) % 1000};
}

inline std::shared_ptr<quarn_core::Database> open_ours(const std::string& path) {
  quarn_core::DatabaseOptions opts;
  opts.enable_views = 1;
  return must(quarn_core::Database::open_file_with_flags(quarn_core::Database::io_for_path(path), path,
                                                        quarn_core::OpenFlags::Create(), opts, std::nullopt));
}

struct OurStmt {
  std::unique_ptr<quarn_core::statement::Statement> s;
  OurStmt(const std::shared_ptr<quarn_core::Connection>& conn, const char* sql)
      : s(must(quarn_core::statement::prepare(conn, sql))) {}
  // Steps to the end; the rows it gave.
  int64_t run() {
    int64_t n = 0;
    for (;;) {
      const auto r = must(s->step());
      if (r == quarn_core::vdbe::StepResult::Done) break;
      if (r == quarn_core::vdbe::StepResult::Row) ++n;
    }
    must(s->reset());
    return n;
  }
};

// `commits` commits of the changes; `before_commit`, when given, runs in
// each transaction after its changes.
inline void commits_ours(const std::string& path, int64_t rows, int commits, const char* before_commit = nullptr) {
  using quarn_core::Value;
  auto db = open_ours(path);
  auto conn = must(db->connect());
  {
    OurStmt update(conn, kUpdate), del(conn, kDelete), insert(conn, kInsert);
    for (int i = 0; i < commits; ++i) {
      must(quarn_core::statement::execute(conn, "BEGIN"));
      for (int j = 0; j < kChanges; ++j) {
        const Change c = change(rows, i, j);
        OurStmt& st = c.kind == 0 ? update : c.kind == 1 ? del : insert;
        st.s->bind_at(1, Value::integer(c.key));
        if (c.kind != 1) st.s->bind_at(2, Value::integer(c.value));
        st.run();
      }
      if (before_commit) must(quarn_core::statement::execute(conn, before_commit));
      must(quarn_core::statement::execute(conn, "COMMIT"));
    }
  }
  (void)conn->close();
}

inline void commits_sqlite(const std::string& path, int64_t rows, int commits, const char* before_commit = nullptr) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  {
    SqliteStmt update(db, kUpdate), del(db, kDelete), insert(db, kInsert);
    for (int i = 0; i < commits; ++i) {
      sqlite_exec(db, "BEGIN");
      for (int j = 0; j < kChanges; ++j) {
        const Change c = change(rows, i, j);
        SqliteStmt& st = c.kind == 0 ? update : c.kind == 1 ? del : insert;
        sqlite3_bind_int64(st.st, 1, c.key);
        if (c.kind != 1) sqlite3_bind_int64(st.st, 2, c.value);
        st.run();
      }
      if (before_commit) sqlite_exec(db, before_commit);
      sqlite_exec(db, "COMMIT");
    }
  }
  sqlite3_close(db);
}

}  // namespace bench::views
