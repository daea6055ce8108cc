// The multi-version mode across opens: the first open in the mode makes the
// metadata table and the log header; later opens replay the logical log
// (committed rows back, nothing else; clock, rowids and table ids going on
// past what was replayed); the refusals of inconsistent files; and the
// completion of a checkpoint a crash interrupted.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/killed_writer.h"
#include "tests/quarn_core/mvcc/mv_file.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace {

using namespace quarn_core;
using quarn_test::rows_of;
using quarn_test::RowsStyle;

using mvcc_test::file_size;
using mvcc_test::MvFile;
using mvcc_test::Opener;

const char* const kTable = "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);";

// A file in the mode whose log holds three commits above what the B-trees
// hold (1, 2, 3 in the log; 0 in the file), closed.
void make_mode_file(MvFile& f) {
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (0, 'file')"), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* v : {"(1, 'x')", "(2, 'y')", "(3, 'z')"}) ASSERT_EQ(f.sql(std::string("INSERT INTO t VALUES ") + v), "");
  f.close();
  ASSERT_GT(file_size(f.log()), 56u);
}

// Runs `sql` with sqlite3 on the file of a database in the mode: the
// header names WAL meanwhile and the log is set aside. `keep_wal` keeps
// the WAL sqlite3 leaves committed but not checkpointed.
void sqlite_edit(MvFile& f, const std::string& sql, bool keep_wal = false) {
  db_test::patch(f.path, 18, {2, 2});
  std::filesystem::rename(f.log(), f.log() + ".aside");
  const std::string saved = f.path + ".wal-copy";
  std::string script = "PRAGMA wal_autocheckpoint=0;" + sql + "\n";
  if (keep_wal) script = "PRAGMA wal_autocheckpoint=0;\n" + sql + "\n.shell cp '" + f.path + "-wal' '" + saved + "'\n";
  db_test::sqlite(f.path, script);
  if (keep_wal) std::filesystem::copy_file(saved, f.path + "-wal", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(f.log() + ".aside", f.log());
  db_test::patch(f.path, 18, {255, 255});
}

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

TEST(MvccBootstrap, MetadataAndLogStatesAtOpen) {
  struct Case {
    const char* name;
    // Applied to a closed file in the mode.
    void (*damage)(MvFile&);
    io::OpenFlags flags;
    const char* error;  // "" when the open succeeds
    const char* rows;   // then: the rows of t
    uint64_t clock;     // and the clock (0: not checked)
  };
  const std::vector<Case> cases = {
      {"untouched", [](MvFile&) {}, io::OpenFlags::Create(), "", "0|file\n1|x\n2|y\n3|z", 0},
      {"read-only", [](MvFile&) {}, io::OpenFlags::ReadOnly(), "", "0|file\n1|x\n2|y\n3|z", 0},
      {"frames at or below the metadata value are skipped",
       [](MvFile& f) { sqlite_edit(f, "UPDATE __quarn_internal_mvcc_meta SET v = 1000;"); }, io::OpenFlags::Create(),
       "", "0|file", 1001},
      {"a header-only log starts the clock after the metadata value",
       [](MvFile& f) {
         sqlite_edit(f, "UPDATE __quarn_internal_mvcc_meta SET v = 7;");
         std::filesystem::resize_file(f.log(), 56);
       },
       io::OpenFlags::Create(), "", "0|file", 8},
      {"negative metadata value",
       [](MvFile& f) { sqlite_edit(f, "UPDATE __quarn_internal_mvcc_meta SET v = -1;"); }, io::OpenFlags::Create(),
       "Corrupt database: Invalid MVCC metadata value for persistent_tx_ts_max: -1", "", 0},
      {"metadata row missing", [](MvFile& f) { sqlite_edit(f, "DELETE FROM __quarn_internal_mvcc_meta;"); },
       io::OpenFlags::Create(), "Corrupt database: Missing MVCC metadata row for key persistent_tx_ts_max", "", 0},
      {"frames without the metadata table",
       [](MvFile& f) { sqlite_edit(f, "DROP TABLE __quarn_internal_mvcc_meta;"); }, io::OpenFlags::Create(),
       "Corrupt database: Missing MVCC metadata table while logical log state exists", "", 0},
      {"no metadata table, read-only",
       [](MvFile& f) {
         sqlite_edit(f, "DROP TABLE __quarn_internal_mvcc_meta;");
         std::filesystem::resize_file(f.log(), 0);
       },
       io::OpenFlags::ReadOnly(), "Corrupt database: Missing MVCC metadata table in read-only mode", "", 0},
      {"a torn log header without the metadata table starts afresh",
       [](MvFile& f) {
         sqlite_edit(f, "DROP TABLE __quarn_internal_mvcc_meta;");
         std::filesystem::resize_file(f.log(), 30);
       },
       io::OpenFlags::Create(), "", "0|file", 1},
      {"damaged log header",
       [](MvFile& f) { db_test::patch(f.log(), 10, {0xEE}); }, io::OpenFlags::Create(),
       "Corrupt database: Logical log header corrupt and no WAL recovery available", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvFile f(kTable);
    make_mode_file(f);
    c.damage(f);
    const std::string err = f.open(c.flags);
    EXPECT_EQ(err, c.error);
    if (!err.empty()) continue;
    // Before any statement takes a timestamp.
    if (c.clock) {
      EXPECT_EQ(f.store()->clock.get_timestamp(), c.clock);
    }
    EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), c.rows);
    if (c.flags == io::OpenFlags::Create()) {
      EXPECT_GE(file_size(f.log()), 56u);
      EXPECT_EQ(f.sql("SELECT count(*) FROM __quarn_internal_mvcc_meta WHERE rowid = 1"), "1");
    }
  }
}

// A crash inside the store's checkpoint after its B-tree commit reached the
// WAL: the open copies the WAL into the file before anything reads it.
TEST(MvccBootstrap, CompletesAnInterruptedCheckpoint) {
  struct Case {
    const char* name;
    size_t log_bytes;  // the log cut to this size (0: empty); npos: as it is
    bool zero_header;
    io::OpenFlags flags;
    const char* error;
  };
  const size_t keep = std::string::npos;
  const std::vector<Case> cases = {
      {"valid log header", keep, false, io::OpenFlags::Create(), ""},
      // The checkpoint emptied the log and crashed before the WAL.
      {"empty log", 0, false, io::OpenFlags::Create(), ""},
      {"zeroed log header", keep, true, io::OpenFlags::Create(),
       "Corrupt database: WAL has committed frames but logical log header is missing"},
      {"torn log header", 20, false, io::OpenFlags::Create(),
       "Corrupt database: WAL has committed frames but logical log header is missing"},
      {"read-only", keep, false, io::OpenFlags::ReadOnly(),
       "Corrupt database: Cannot reconcile interrupted MVCC checkpoint in read-only mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvFile f(kTable);
    make_mode_file(f);
    // What the checkpoint committed: the log's rows and the new value.
    sqlite_edit(f,
                "UPDATE __quarn_internal_mvcc_meta SET v = 1000;"
                "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z');",
                true);
    ASSERT_GT(file_size(f.path + "-wal"), 0u);
    if (c.log_bytes != keep) std::filesystem::resize_file(f.log(), c.log_bytes);
    if (c.zero_header) db_test::patch(f.log(), 0, std::vector<uint8_t>(56, 0));
    const std::string err = f.open(c.flags);
    EXPECT_EQ(err, c.error);
    if (!err.empty()) continue;
    EXPECT_EQ(file_size(f.path + "-wal"), 0u);
    EXPECT_EQ(file_size(f.log()) >= 56, true);
    EXPECT_EQ(f.store()->clock.get_timestamp(), 1001u);
    EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "0|file\n1|x\n2|y\n3|z");
    ASSERT_EQ(f.sql("INSERT INTO t VALUES (4, 'w')"), "");
    ASSERT_EQ(f.reopen(), "");
    EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "0|file\n1|x\n2|y\n3|z\n4|w");
  }
}

// Tables and indexes made in the mode have no B-tree until a checkpoint:
// replay rebuilds the catalog frame by frame to find them.
TEST(MvccBootstrap, ReplayRebuildsTheCatalogOfTheMode) {
  MvFile f(kTable);
  ASSERT_EQ(f.open(), "");
  ASSERT_EQ(f.sql("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  for (const char* q : {"CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT UNIQUE)", "CREATE INDEX uv ON u(v DESC)",
                        "INSERT INTO u VALUES (1, 'a'), (5, 'e'), (3, 'c')", "DELETE FROM u WHERE k = 3",
                        "UPDATE u SET v = 'ee' WHERE k = 5", "INSERT INTO t VALUES (7, 'seven')"}) {
    ASSERT_EQ(f.sql(q), "") << q;
  }
  const int64_t next_id = f.store()->next_table_id.load();
  const std::string schema = f.sql("SELECT type, name FROM sqlite_schema ORDER BY name");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT type, name FROM sqlite_schema ORDER BY name"), schema);
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n5|ee");
  EXPECT_EQ(f.sql("SELECT v FROM u INDEXED BY uv ORDER BY v DESC"), "ee\na");
  EXPECT_EQ(f.sql("SELECT k FROM u WHERE v = 'ee'"), "5");
  EXPECT_EQ(f.sql("SELECT a, b FROM t"), "7|seven");
  EXPECT_LE(f.store()->next_table_id.load(), next_id);
  // Unique keys, rowids and new tables go on after the replayed ones.
  ASSERT_EQ(f.sql("INSERT INTO u(v) VALUES ('f')"), "");
  EXPECT_EQ(f.sql("SELECT k FROM u WHERE v = 'f'"), "6");
  EXPECT_NE(f.sql("INSERT INTO u(v) VALUES ('a')"), "");
  ASSERT_EQ(f.sql("CREATE TABLE w(z)"), "");
  ASSERT_EQ(f.sql("INSERT INTO w VALUES ('new')"), "");
  EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
  ASSERT_EQ(f.reopen(), "");
  EXPECT_EQ(f.sql("SELECT k, v FROM u ORDER BY k"), "1|a\n5|ee\n6|f");
  EXPECT_EQ(f.sql("SELECT z FROM w"), "new");
}

// VACUUM rewrites root pages: it runs only on a store with nothing in it.
TEST(MvccBootstrap, VacuumWaitsForTheStore) {
  MvFile f(kTable);
  make_mode_file(f);
  DatabaseOptions opts;
  opts.enable_vacuum = 1;
  ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
  ASSERT_EQ(f.sql("BEGIN"), "");
  ASSERT_EQ(f.sql("INSERT INTO t VALUES (8, 'open')"), "");
  EXPECT_EQ(f.sql("VACUUM", 1), "error: Database is busy");
  ASSERT_EQ(f.sql("ROLLBACK"), "");
  EXPECT_EQ(f.sql("VACUUM", 1),
            "error: Transaction error: cannot VACUUM an MVCC database with uncheckpointed changes; run PRAGMA "
            "wal_checkpoint(TRUNCATE) first");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a", 1), "0|file\n1|x\n2|y\n3|z");
  f.close();
  ASSERT_EQ(f.open(io::OpenFlags::Create(), opts), "");
  EXPECT_EQ(f.sql("SELECT a, b FROM t ORDER BY a"), "0|file\n1|x\n2|y\n3|z");
}

// A writer killed anywhere, inside a commit too: the next open replays
// every commit that returned, perhaps the one the kill interrupted, and no
// transaction in part (each writes two rows). Encrypted pages seal the
// log's frames too.
struct Opened {
  std::shared_ptr<Database> db;
  std::vector<std::shared_ptr<Connection>> conns;
};

Result<Opened> open_maybe_encrypted(const std::string& path, bool encrypted, int connections) {
  const std::string hex(64, 'e');
  DatabaseOptions opts;
  opts.enable_encryption = encrypted ? 1 : 0;
  std::optional<EncryptionOpts> enc;
  if (encrypted) enc = EncryptionOpts{"aes256gcm", hex};
  Opened o;
  o.db = QTRY(db_test::open_path(path, io::OpenFlags::Create(), opts, enc));
  for (int c = 0; c < connections; ++c) {
    if (encrypted) {
      o.conns.push_back(QTRY(o.db->connect_with_encryption(QTRY(storage::EncryptionKey::from_hex_string(hex)))));
    } else {
      o.conns.push_back(QTRY(o.db->connect()));
    }
  }
  return o;
}

TEST(MvccBootstrap, KilledWritersLeaveWholeCommittedTransactions) {
  constexpr int64_t kTxs = 40;
  std::mt19937_64 pick(20261218);
  Opener opener;
  for (const bool encrypted : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted, " : "") + "round " + std::to_string(round));
      db_test::TempDir dir;
      const std::string path = dir / "k.db";
      {
        auto o = open_maybe_encrypted(path, encrypted, 1);
        ASSERT_TRUE(o) << o.error().to_string();
        ASSERT_EQ(quarn_test::run(o->conns[0], "PRAGMA journal_mode = 'mvcc'; " + std::string(kTable)), "");
        for (auto& c : o->conns) (void)c->close();
      }
      const size_t commits = killed_writer::run(pick, round % 2 == 0, kTxs, [&](const killed_writer::Child& child) {
        auto o = open_maybe_encrypted(path, encrypted, 3);
        if (!o) ::_exit(3);
        for (auto& c : o->conns) {
          if (!quarn_test::run(c, "PRAGMA synchronous = FULL").empty()) ::_exit(3);
        }
        for (int64_t t = 0; t < kTxs; ++t) {
          child.before(static_cast<size_t>(t));
          const std::string sql = "BEGIN; INSERT INTO t VALUES (" + std::to_string(t) +
                                  ", 'a'); INSERT INTO t VALUES (" + std::to_string(-t - 1) + ", 'b'); COMMIT";
          if (!quarn_test::run(o->conns[static_cast<size_t>(t) % o->conns.size()], sql).empty()) ::_exit(4);
          child.committed();
        }
        ::_exit(0);
      });
      auto o = open_maybe_encrypted(path, encrypted, 1);
      ASSERT_TRUE(o) << o.error().to_string();
      const std::string rows = rows_of(
          o->conns[0],
          "SELECT count(*), sum(a >= 0), coalesce(max(a) + 1, 0), sum(a < 0 AND -a - 1 IN (SELECT a FROM t)) FROM t");
      const auto n = static_cast<int64_t>(commits);
      auto want = [](int64_t m) {
        return std::to_string(2 * m) + "|" + std::to_string(m) + "|" + std::to_string(m) + "|" + std::to_string(m);
      };
      EXPECT_TRUE(rows == want(n) || (n < kTxs && rows == want(n + 1)))
          << rows << " after " << commits << " reported commits";
      EXPECT_EQ(rows_of(o->conns[0], "PRAGMA integrity_check"), "ok");
      for (auto& c : o->conns) (void)c->close();
    }
  }
}

// An attached file opens with its own store; the two files must be in the
// same mode.
TEST(MvccBootstrap, AttachNeedsTheSameMode) {
  MvFile main(kTable);
  make_mode_file(main);
  MvFile other(kTable);
  make_mode_file(other);
  MvFile wal(kTable);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  ASSERT_EQ(main.open(io::OpenFlags::Create(), opts), "");
  EXPECT_EQ(main.sql("ATTACH '" + wal.path + "' AS w"),
            "error: Invalid argument supplied: cannot attach database 'w': main database uses MVCC journal mode but "
            "attached database uses WAL. Both must use the same journal mode.");
  ASSERT_EQ(main.sql("ATTACH '" + other.path + "' AS o"), "");
  EXPECT_EQ(main.sql("PRAGMA o.journal_mode"), "mvcc");
  main.close();
  ASSERT_EQ(wal.open(io::OpenFlags::Create(), opts), "");
  EXPECT_EQ(wal.sql("ATTACH '" + other.path + "' AS o"),
            "error: Invalid argument supplied: cannot attach database 'o': main database uses WAL journal mode but "
            "attached database uses MVCC. Both must use the same journal mode.");
}

}  // namespace
