#pragma once
// A file made by sqlite3 in WAL mode and opened here with the real version
// store opener, so that `PRAGMA journal_mode = 'mvcc'` switches it to the
// multi-version mode and a reopen replays its logical log.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace mvcc_test {

using namespace quarn_core;

// Installs the real store opener for one test.
struct Opener {
  mvcc::MvStoreOpener previous = mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);
  ~Opener() { (void)mvcc::install_mv_store_opener(previous); }
};

inline uint64_t file_size(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// sqlite3 text making acct(id, bal) with an index on bal and rows 1..n
// holding `bal`.
inline std::string accounts(int n, int bal) {
  return "CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INTEGER); CREATE INDEX ab ON acct(bal);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) + ") INSERT INTO acct SELECT i, " + std::to_string(bal) + " FROM n;";
}

struct MvFile {
  Opener opener;
  db_test::TempDir dir;
  std::string path;
  std::shared_ptr<Database> db;
  std::vector<std::shared_ptr<Connection>> conns;

  explicit MvFile(const std::string& setup = "") : path(dir / "b.db") {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL;" + setup);
  }
  ~MvFile() { close(); }
  std::string log() const { return path + "-log"; }
  // The open's error text, or "" when it opened.
  std::string open(io::OpenFlags flags = io::OpenFlags::Create(), DatabaseOptions opts = {}) {
    auto d = db_test::open_path(path, flags, opts);
    if (!d) return d.error().to_string();
    db = *d;
    return "";
  }
  // Opens with the passive checkpoint on and switches to the multi-version
  // mode: "" when both went through, else what went wrong.
  static DatabaseOptions passive_options() {
    DatabaseOptions opts;
    opts.enable_mvcc_passive_checkpoint = 1;
    return opts;
  }
  std::string open_passive_mvcc() {
    if (auto e = open(io::OpenFlags::Create(), passive_options()); !e.empty()) return e;
    const std::string mode = sql("PRAGMA journal_mode = 'mvcc'");
    return mode == "mvcc" ? "" : "journal_mode answered " + mode;
  }
  std::shared_ptr<Connection> connect() {
    auto c = db->connect();
    EXPECT_TRUE(c) << c.error().to_string();
    conns.push_back(*c);
    return *c;
  }
  std::string sql(const std::string& text, size_t conn = 0) {
    while (conns.size() <= conn) connect();
    return quarn_test::rows_of(conns[conn], text, quarn_test::RowsStyle{"NULL", false});
  }
  void close() {
    for (auto& c : conns) (void)c->close();
    conns.clear();
    db.reset();
  }
  std::shared_ptr<mvcc::database::MvStore> store() const {
    auto s = db->mv_store();
    return s ? s->versions() : nullptr;
  }
  std::string reopen() {
    close();
    return open();
  }
};

}  // namespace mvcc_test
