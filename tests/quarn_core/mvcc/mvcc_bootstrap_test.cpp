// The multi-version mode across opens: the first open in the mode makes the
// metadata table and the log header; later opens replay the logical log
// (committed rows back, nothing else; clock, rowids and table ids going on
// past what was replayed); the refusals of inconsistent files; and the
// completion of a checkpoint a crash interrupted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using quarn_test::rows_of;
using quarn_test::RowsStyle;

// Installs the real store opener for one test.
struct Opener {
  mvcc::MvStoreOpener previous = mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);
  ~Opener() { (void)mvcc::install_mv_store_opener(previous); }
};

uint64_t file_size(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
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
  std::shared_ptr<Connection> connect() {
    auto c = db->connect();
    EXPECT_TRUE(c) << c.error().to_string();
    conns.push_back(*c);
    return *c;
  }
  std::string sql(const std::string& text, size_t conn = 0) {
    while (conns.size() <= conn) connect();
    return rows_of(conns[conn], text, RowsStyle{"NULL", false});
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

TEST(MvccBootstrap, FirstSwitchMakesTheMetadataAndAReopenReplaysEveryCommit) {
  MvFile f("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
           "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  EXPECT_EQ(f.sql("SELECT rowid, k, v FROM __quarn_internal_mvcc_meta"), "1|persistent_tx_ts_max|0");
  EXPECT_EQ(file_size(f.log()), 56u);
  // The creation of the metadata table was checkpointed out of the WAL.
  EXPECT_EQ(file_size(f.path + "-wal"), 0u);

  ASSERT_EQ(f.sql("INSERT INTO t VALUES (3, 'three')"), "");
  ASSERT_EQ(f.sql("UPDATE t SET b = 'uno' WHERE a = 1"), "");
  ASSERT_EQ(f.sql("DELETE FROM t WHERE a = 2"), "");
  ASSERT_EQ(f.sql("BEGIN"), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (9, 'never')"), "");
  const std::string want = "1|uno\n3|three";
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "1|uno\n3|three\n9|never");

  // The open transaction goes with the close.
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), want);
  EXPECT_EQ(f.sql("SELECT b FROM t INDEXED BY tb ORDER BY b"), "three\nuno");
  // Rowids go on above the replayed ones.
  ASSERT_EQ(f.sql("INSERT INTO t(b) VALUES ('four')"), "");
  EXPECT_EQ(f.sql("SELECT a FROM t WHERE b = 'four'"), "4");

  // A second open without writes in between reaches the same state.
  ASSERT_EQ(f.reopen(), "");
  const uint64_t clock1 = f.store()->clock.get_timestamp();
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "1|uno\n3|three\n4|four");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.store()->clock.get_timestamp(), clock1);
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "1|uno\n3|three\n4|four");
}

}  // namespace
