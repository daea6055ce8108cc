/*
 * Runs SQL text through the SQLite C API and hands each result row to a callback as a Row. One
 * connection is held at a time, and a run goes through the statements of the text in order until
 * one fails. The splitter below relies on the same library to decide where a statement ends, and
 * needs no open database.
 */
#include "tests/sqllogictest/runner/sqlite_backend.h"

#include <sqlite3.h>

namespace slt {
namespace {

// A window on the statement's current row, not a copy. Text views point into memory owned by
// SQLite and go stale at the next step or finalize, so a callback must copy what it keeps.
class SqliteRow final : public Row {
 public:
  SqliteRow(sqlite3_stmt* stmt, size_t n) : stmt_(stmt), n_(n) {}
  size_t size() const override { return n_; }
  ValueKind kind(size_t i) const override {
    switch (sqlite3_column_type(stmt_, int(i))) {
      case SQLITE_INTEGER: return ValueKind::Integer;
      case SQLITE_FLOAT: return ValueKind::Real;
      case SQLITE_TEXT: return ValueKind::Text;
      case SQLITE_BLOB: return ValueKind::Blob;
      default: return ValueKind::Null;
    }
  }
  int64_t as_int(size_t i) const override { return sqlite3_column_int64(stmt_, int(i)); }
  double as_real(size_t i) const override { return sqlite3_column_double(stmt_, int(i)); }
  std::string_view as_text(size_t i) const override {
    // A blob's bytes as they are; anything else through the text conversion.
    const void* p = sqlite3_column_type(stmt_, int(i)) == SQLITE_BLOB
                        ? sqlite3_column_blob(stmt_, int(i))
                        : static_cast<const void*>(sqlite3_column_text(stmt_, int(i)));
    // Asked for after the blob or text call, since that call may convert the value and the length
    // must be that of the converted form.
    const int n = sqlite3_column_bytes(stmt_, int(i));
    return p ? std::string_view(static_cast<const char*>(p), size_t(n)) : std::string_view();
  }

 private:
  sqlite3_stmt* stmt_;
  size_t n_;
};

class SqliteBackend final : public Backend {
 public:
  ~SqliteBackend() override { close(); }

  std::string_view label() const override { return "SQLite"; }

  std::optional<std::string> open(const std::string& path) override {
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite normally leaves a handle even when opening fails, and it carries the message. The
      // text is copied before close() gives the handle up; a null handle means there was no memory
      // for one.
      std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
      close();
      return e;
    }
    // The files are thrown away after the run: no need to wait for the disk.
    (void)sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    return std::nullopt;
  }

  void close() override {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Failures are told apart by the third field: false when a statement did not prepare, true when
  // it broke off while stepping, by which time rows may already have gone to the callback.
  // Statements before the failed one keep their effect.
  RunOutcome run(std::string_view sql, const RowFn& on_row) override {
    RunOutcome out;
    if (!db_) return {false, "database not open", false, 0};
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      // The length is passed along because a string_view need not end in a zero byte.
      if (sqlite3_prepare_v2(db_, p, int(end - p), &stmt, &tail) != SQLITE_OK)
        return {false, sqlite3_errmsg(db_), false, out.columns};
      p = tail;
      if (!stmt) continue;  // white space or a comment
      // Overwritten by each statement, so the last one decides: "CREATE TABLE t(a); SELECT a, a
      // FROM t" gives 2.
      out.columns = size_t(sqlite3_column_count(stmt));
      SqliteRow row(stmt, out.columns);
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (on_row) on_row(row);
      if (rc != SQLITE_DONE) {
        // The message is copied before finalize, as later calls on the connection may replace it.
        RunOutcome failed{false, sqlite3_errmsg(db_), true, out.columns};
        sqlite3_finalize(stmt);
        return failed;
      }
      sqlite3_finalize(stmt);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_sqlite_backend() { return std::make_unique<SqliteBackend>(); }

std::vector<std::string_view> split_sql_script(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  std::string candidate;
  for (size_t pos = 0; pos < text.size();) {
    const size_t semi = text.find(';', pos);
    pos = semi == std::string_view::npos ? text.size() : semi + 1;
    candidate.assign(text.substr(start, pos - start));
    // A semicolon is only a possible end. In "SELECT ';'; SELECT 2" the first candidate stops
    // inside the string and is incomplete, so it grows to the next semicolon. At the end of the
    // text the rest is taken even without one.
    if (sqlite3_complete(candidate.c_str()) || pos == text.size()) {
      const size_t first = candidate.find_first_not_of(" \t\r\n");
      // The candidate begins at `start`, so an offset in it is also valid in `text`. A rest of
      // nothing but white space yields no statement.
      if (first != std::string::npos) out.push_back(text.substr(start + first, pos - start - first));
      start = pos;
    }
  }
  return out;
}

}  // namespace slt
