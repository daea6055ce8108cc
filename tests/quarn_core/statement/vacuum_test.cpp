// VACUUM INTO writes a compacted copy that sqlite3 reads as the same
// database, refuses what it must before touching anything, and leaves no
// output and no open transaction behind when the copy fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"
#include "tests/quarn_core/killed_writer.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

std::string sql_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  return rows_of(conn, sql, RowsStyle{"", true});
}

// A file sqlite3 made with the settings that must precede page 1, opened
// here with the features its schema needs.
struct Source {
  db_test::TempDir dir;
  std::string path = dir / "src.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  Source(const std::string& before_page1, const std::string& setup, bool open_now = true) {
    db_test::sqlite(path, before_page1 + "PRAGMA journal_mode=WAL;" + setup);
    if (open_now) open();
  }
  void open() {
    DatabaseOptions opts;
    opts.enable_generated_columns = 1;
    opts.enable_autovacuum = 1;
    opts.enable_vacuum = 1;
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
    if (!d) return;
    db = *d;
    conn = *db->connect();
  }
  ~Source() { close(); }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
};

// Rowid tables whose rowid is reachable under each of its three names or
// none, an INTEGER PRIMARY KEY (alone and with other columns), an
// AUTOINCREMENT table, a generated column, every index kind, a view and a
// trigger, overflow pages, and free pages left by deletes.
constexpr const char* kSetup =
    "PRAGMA user_version=77; PRAGMA application_id=1234;"
    "CREATE TABLE t(a, b TEXT, c BLOB, d REAL);"
    "INSERT INTO t SELECT i % 13, 'text ' || i, randomblob(i % 40), i * 0.5 FROM"
    " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) SELECT i FROM n);"
    "DELETE FROM t WHERE a = 3;"
    "INSERT INTO t VALUES (NULL, NULL, zeroblob(20000), NULL), ('big', printf('%.30000c', 'x'), NULL, -1e300);"
    "CREATE INDEX ta ON t(a); CREATE UNIQUE INDEX tbd ON t(b, d); CREATE INDEX tlow ON t(lower(b)) WHERE a > 5;"
    "CREATE TABLE r1(rowid, x); INSERT INTO r1(_rowid_, rowid, x) VALUES (10, 'r', 1), (20, 's', 2);"
    "CREATE TABLE r2(rowid, _rowid_, x); INSERT INTO r2(oid, rowid, _rowid_, x) VALUES (5, 1, 2, 3);"
    "CREATE TABLE r3(rowid, _rowid_, oid); INSERT INTO r3 VALUES (1, 2, 3), (4, 5, 6);"
    "CREATE TABLE k(id INTEGER PRIMARY KEY, v); INSERT INTO k VALUES (-5, 'neg'), (1000000, 'big'), (7, NULL);"
    "CREATE TABLE only_key(id INTEGER PRIMARY KEY); INSERT INTO only_key VALUES (3), (99);"
    "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
    "INSERT INTO seq(v) VALUES ('a'), ('b'), ('c'); DELETE FROM seq WHERE v = 'c';"
    "CREATE TABLE \"we\"\"ird\"(\"col \"\"1\"\"\" INTEGER, g AS (\"col \"\"1\"\"\" * 2));"
    "INSERT INTO \"we\"\"ird\" VALUES (21);"
    "CREATE VIEW v AS SELECT a, count(*) AS n FROM t GROUP BY a;"
    "CREATE TABLE audit(x); CREATE TRIGGER tr AFTER INSERT ON k BEGIN INSERT INTO audit VALUES (new.id); END;";

// What sqlite3 says about a database: every object, every row with its
// rowid where it has one, and the header fields a copy keeps. The copy's
// CREATE of an AUTOINCREMENT table brings its sequence's backing table,
// which a file sqlite3 wrote lacks.
std::string described(const std::string& path) {
  return db_test::sqlite(
      path,
      "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE '\\_\\_quarn\\_internal\\_seq\\_%' ESCAPE "
      "'\\' ORDER BY name;"
      "SELECT rowid, * FROM t ORDER BY rowid; SELECT oid, * FROM r1 ORDER BY 1; SELECT * FROM r2; SELECT * FROM r3;"
      "SELECT * FROM k; SELECT * FROM only_key; SELECT rowid, * FROM seq; SELECT * FROM sqlite_sequence;"
      "SELECT *, g FROM \"we\"\"ird\"; SELECT * FROM v; SELECT * FROM audit;"
      "PRAGMA page_size; PRAGMA user_version; PRAGMA application_id; PRAGMA encoding;");
}

TEST(VacuumInto, SqliteReadsTheSameDatabaseFromACompactCopy) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("PRAGMA page_size=8192;", kSetup);
  ASSERT_TRUE(db.conn);
  const std::string out = db.dir / "out.db";
  EXPECT_EQ(sql_rows(db.conn, "VACUUM INTO '" + out + "'"), "");
  // The running connection is back in autocommit mode with nothing open.
  EXPECT_EQ(run(db.conn, "BEGIN; INSERT INTO r3 VALUES (7, 8, 9); COMMIT"), "");
  EXPECT_EQ(run(db.conn, "DELETE FROM r3 WHERE rowid = 7"), "");
  db.close();

  EXPECT_EQ(db_test::sqlite(out, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(described(out), described(db.path));
  EXPECT_EQ(db_test::sqlite(out, "PRAGMA freelist_count;"), "0");
  const std::string theirs = db.dir / "theirs.db";
  db_test::sqlite(db.path, "VACUUM INTO '" + theirs + "';");
  // Packed about as densely as sqlite3 packs its own copy (the B-tree
  // fill rules differ by a page or two).
  EXPECT_LE(fs::file_size(out), fs::file_size(theirs) * 105 / 100);
  EXPECT_EQ(std::stoll(db_test::sqlite(out, "PRAGMA schema_version;")),
            std::stoll(db_test::sqlite(db.path, "PRAGMA schema_version;")) + 1);
  // Everything is in the file itself: no log left to replay.
  EXPECT_TRUE(!fs::exists(out + "-wal") || fs::file_size(out + "-wal") == 0);
  // The copy works: the AUTOINCREMENT counter and the trigger came along.
  EXPECT_EQ(db_test::sqlite(out, "INSERT INTO seq(v) VALUES ('d'); INSERT INTO k VALUES (9, 'x');"
                                 "SELECT max(id) FROM seq; SELECT * FROM audit;"),
            "4\n9");
}

// Trees several levels deep at the smallest page size, keyed by integers,
// texts under NOCASE, descending columns, mixed types and entries that
// spill to overflow pages on leaves and interior pages alike; every
// number of entries from empty to a few thousand ends some leaf or level
// differently.
TEST(VacuumInto, DeepTreesComeOutSoundAndInOrder) {
  if (!have_sqlite3()) GTEST_SKIP();
  for (const int rows : {0, 1, 7, 300, 6000}) {
    Source db("PRAGMA page_size=512;",
              "CREATE TABLE t(a, b TEXT COLLATE NOCASE, c);"
              "INSERT INTO t SELECT CASE WHEN i % 7 = 0 THEN 'x' || i WHEN i % 11 = 0 THEN i * 0.25 ELSE i * 37 % 1009 END,"
              " CASE WHEN i % 5 = 0 THEN upper('k' || i) ELSE 'k' || i END,"
              " CASE WHEN i % 97 = 0 THEN printf('%.900c', char(65 + i % 26)) ELSE randomblob(i % 9) END FROM"
              " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
              ") SELECT i FROM n);"
              "CREATE INDEX ta ON t(a DESC, b); CREATE INDEX tb ON t(b); CREATE INDEX tc ON t(c);");
    ASSERT_TRUE(db.conn);
    const std::string out = db.dir / "deep.db";
    EXPECT_EQ(sql_rows(db.conn, "VACUUM INTO '" + out + "'"), "") << rows;
    db.close();
    const std::string check =
        "PRAGMA integrity_check; SELECT count(*), total(length(c)) FROM t;"
        "SELECT group_concat(rowid) FROM (SELECT rowid FROM t INDEXED BY ta ORDER BY a DESC, b LIMIT 40);"
        "SELECT group_concat(rowid) FROM (SELECT rowid FROM t INDEXED BY tb ORDER BY b LIMIT 40);"
        "SELECT count(*) FROM t INDEXED BY tc WHERE c > x'80';";
    EXPECT_EQ(db_test::sqlite(out, check), db_test::sqlite(db.path, check)) << rows;
    EXPECT_EQ(db_test::sqlite(out, "PRAGMA freelist_count;"), "0") << rows;
  }
}

// Trees of every size from a few entries to several levels, in entries
// big enough for a handful per page: each ends its last leaf and the last
// page of each level differently.
TEST(VacuumInto, TreesOfEverySizeComeOutSound) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::string setup;
  for (int k = 1; k <= 40; ++k) {
    const std::string t = "s" + std::to_string(k);
    setup += "CREATE TABLE " + t + "(x); INSERT INTO " + t + " SELECT printf('%.120c', 'a') || i FROM"
             " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(k * 9) +
             ") SELECT i FROM n); CREATE INDEX " + t + "x ON " + t + "(x);";
  }
  Source db("PRAGMA page_size=512;", setup);
  ASSERT_TRUE(db.conn);
  const std::string out = db.dir / "sizes.db";
  EXPECT_EQ(sql_rows(db.conn, "VACUUM INTO '" + out + "'"), "");
  db.close();
  EXPECT_EQ(db_test::sqlite(out, "PRAGMA integrity_check; SELECT count(*) FROM s40 INDEXED BY s40x WHERE x > '';"),
            "ok\n360");
}

// An index whose entries are not in the order its definition gives (its
// stored definition was changed behind its back) is not copied as if
// it were: the copy fails instead of writing a damaged index.
TEST(VacuumInto, AnIndexOutOfOrderFailsTheCopy) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("", "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3); CREATE INDEX ta ON t(a);"
                "PRAGMA writable_schema=ON;"
                "UPDATE sqlite_schema SET sql = 'CREATE INDEX ta ON t(a DESC)' WHERE name = 'ta';");
  ASSERT_TRUE(db.conn);
  const std::string out = db.dir / "out.db";
  EXPECT_NE(sql_rows(db.conn, "VACUUM INTO '" + out + "'").find("out of order"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

TEST(VacuumInto, AFullAutoVacuumSourceGivesAFullAutoVacuumCopy) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("PRAGMA auto_vacuum=FULL;", "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  ASSERT_TRUE(db.conn);
  const std::string out = db.dir / "full.db";
  EXPECT_EQ(sql_rows(db.conn, "VACUUM main INTO '" + out + "'"), "");
  EXPECT_EQ(db_test::sqlite(out, "PRAGMA auto_vacuum; PRAGMA integrity_check; SELECT * FROM t;"), "1\nok\n1\n2");
}

// The copy of an encrypted database is encrypted with the same cipher and
// key: it opens with them, and its bytes never hold the rows in clear.
TEST(VacuumInto, AnEncryptedSourceGivesAnEncryptedCopy) {
  db_test::TempDir dir;
  const std::string src = dir / "enc.db", out = dir / "out.db";
  const std::string key(64, 'c');
  DatabaseOptions opts;
  opts.enable_encryption = 1;
  {
    auto d = db_test::open_path(src, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    auto c = *(*d)->connect();
    ASSERT_EQ(run(c, "PRAGMA hexkey = '" + key + "'; PRAGMA cipher = 'aegis256';"
                     "CREATE TABLE t(a); INSERT INTO t VALUES ('the secret row'), ('another secret row')"),
              "");
    EXPECT_EQ(sql_rows(c, "VACUUM INTO '" + out + "'"), "");
    (void)c->close();
  }
  std::ifstream f(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  auto d = db_test::open_path(out, OpenFlags::Create(), opts, EncryptionOpts{"aegis256", key});
  ASSERT_TRUE(d) << d.error().to_string();
  auto c = *(*d)->connect_with_encryption(*storage::EncryptionKey::from_hex_string(key));
  EXPECT_EQ(sql_rows(c, "SELECT a FROM t ORDER BY a"), "another secret row\nthe secret row");
  EXPECT_EQ(sql_rows(c, "PRAGMA integrity_check"), "ok");
  (void)c->close();
}

// PRAGMA page_size on a database that has pages asks for that size at the
// next rebuild: VACUUM INTO gives it to its copy whatever the source's
// journal mode, the last request wins, one no page can have asks for
// none, and VACUUM in place keeps the size of a file in WAL mode. Each
// case runs on two copies of one file, here and in sqlite3.
TEST(VacuumInto, TakesThePageSizeAskedForAsSqliteDoes) {
  if (!have_sqlite3()) GTEST_SKIP();
  struct Case {
    const char* journal_mode;
    const char* before;
    bool into;
  } cases[] = {
      {"WAL", "PRAGMA page_size=1024;", true},
      {"DELETE", "PRAGMA page_size=8192;", true},
      {"DELETE", "PRAGMA page_size=65536;", true},
      {"WAL", "PRAGMA page_size=512; PRAGMA page_size=2048;", true},
      {"WAL", "PRAGMA page_size=1024; PRAGMA page_size=1000;", true},
      {"WAL", "PRAGMA main.page_size=16384; INSERT INTO t VALUES (0, 'after');", true},
      {"WAL", "PRAGMA page_size=4096;", true},
      {"WAL", "PRAGMA page_size=1024;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.journal_mode) + " " + c.before + (c.into ? " INTO" : " in place"));
    db_test::TempDir dir;
    const std::string ours = dir / "ours.db", theirs = dir / "theirs.db";
    db_test::sqlite(ours, std::string("PRAGMA journal_mode=") + c.journal_mode +
                              "; CREATE TABLE t(a, b); CREATE INDEX tb ON t(b);"
                              "INSERT INTO t SELECT i, randomblob(i % 300) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
                              "UNION ALL SELECT i + 1 FROM n WHERE i < 600) SELECT i FROM n);");
    fs::copy_file(ours, theirs);
    const std::string vacuum = c.into ? "VACUUM INTO '" + ours + ".out'" : "VACUUM";
    const std::string their_vacuum = c.into ? "VACUUM INTO '" + theirs + ".out';" : "VACUUM;";
    const std::string their_size = db_test::sqlite(theirs, std::string(c.before) + "PRAGMA page_size;" + their_vacuum);
    {
      DatabaseOptions opts;
      opts.enable_vacuum = 1;
      auto db = db_test::open_path(ours, OpenFlags::Create(), opts);
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = *(*db)->connect();
      ASSERT_TRUE(statement::execute(conn, c.before));
      // The request does not change what the database reports.
      EXPECT_EQ(sql_rows(conn, "PRAGMA page_size"), their_size);
      EXPECT_EQ(sql_rows(conn, vacuum), "");
      (void)conn->close();
    }
    const std::string ours_out = c.into ? ours + ".out" : ours, theirs_out = c.into ? theirs + ".out" : theirs;
    const char* facts = "PRAGMA integrity_check; PRAGMA page_size; SELECT count(*), sum(a), sum(length(b)) FROM t;";
    EXPECT_EQ(db_test::sqlite(ours_out, facts), db_test::sqlite(theirs_out, facts));
    // Packed about as densely as sqlite3 packs its own copy.
    const int64_t pages = std::stoll(db_test::sqlite(ours_out, "PRAGMA page_count;"));
    const int64_t their_pages = std::stoll(db_test::sqlite(theirs_out, "PRAGMA page_count;"));
    EXPECT_LE(pages, their_pages * 105 / 100 + 1);
    EXPECT_GE(pages, their_pages * 95 / 100);
  }
}

TEST(VacuumInto, RefusalsTouchNothing) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);");
  ASSERT_TRUE(db.conn);
  const std::string existing = db.dir / "existing.db";
  db_test::sqlite(existing, "CREATE TABLE keep(x); INSERT INTO keep VALUES (42);");
  const std::string stale_log = db.dir / "stale.db";
  { std::ofstream(stale_log + "-wal") << "not a log"; }
  const std::string fresh = db.dir / "fresh.db";
  struct Case {
    std::string sql;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"VACUUM INTO '" + existing + "'", "error: output file already exists: " + existing},
      {"VACUUM INTO '" + stale_log + "'", "error: output file already exists: " + stale_log + "-wal"},
      {"VACUUM INTO ''", "error: VACUUM INTO path cannot be empty"},
      {"VACUUM INTO '\"\"'", "error: VACUUM INTO path cannot be empty"},
      {"VACUUM INTO 42", "error: VACUUM INTO requires a string literal path"},
      {"VACUUM INTO 'a' || 'b'", "error: VACUUM INTO requires a string literal path"},
      {"VACUUM nosuch INTO '" + fresh + "'", "error: no such database: nosuch"},
      // The temporary database is never copied, and no file is made.
      {"VACUUM temp INTO '" + fresh + "'", ""},
      {"VACUUM", "error: VACUUM is an experimental feature. Enable with --experimental-vacuum flag"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_rows(db.conn, c.sql), c.rows) << c.sql;
  EXPECT_FALSE(fs::exists(fresh));

  EXPECT_EQ(run(db.conn, "BEGIN"), "");
  EXPECT_EQ(sql_rows(db.conn, "VACUUM INTO '" + fresh + "'"),
            "error: cannot VACUUM INTO from within a transaction");
  EXPECT_EQ(run(db.conn, "COMMIT"), "");

  // Another statement of the connection is half way through its rows.
  auto reading = statement::prepare(db.conn, "SELECT a FROM t");
  ASSERT_TRUE(reading);
  ASSERT_EQ(*(*reading)->step(), StepResult::Row);
  EXPECT_EQ(sql_rows(db.conn, "VACUUM INTO '" + fresh + "'"), "error: cannot VACUUM - SQL statements in progress");
  (void)(*reading)->reset();
  EXPECT_FALSE(fs::exists(fresh));

  EXPECT_EQ(db_test::sqlite(existing, "SELECT * FROM keep;"), "42");
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*) FROM t"), "3");
}

TEST(VacuumInto, AFailedCopyLeavesNoOutputAndNoTransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  // A schema row whose stored text creates something else than it names:
  // the copy must not replay it.
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t VALUES (1);"
              "CREATE VIEW v AS SELECT a FROM t;"
              "PRAGMA writable_schema=ON;"
              "UPDATE sqlite_schema SET sql = 'CREATE VIEW w AS SELECT a FROM t' WHERE name = 'v';");
  ASSERT_TRUE(db.conn);
  const std::string out = db.dir / "out.db";
  const std::string rows = sql_rows(db.conn, "VACUUM INTO '" + out + "'");
  EXPECT_NE(rows.find("error: "), std::string::npos) << rows;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + "-wal"));
  EXPECT_EQ(run(db.conn, "BEGIN; INSERT INTO t VALUES (2); COMMIT"), "");
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*) FROM t"), "2");
}

TEST(Vacuum, CompactsInPlaceWhileOtherConnectionsWait) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("PRAGMA page_size=8192;", kSetup, false);
  const std::string before = described(db.path);
  const int64_t cookie = std::stoll(db_test::sqlite(db.path, "PRAGMA schema_version;"));
  const std::string theirs = db.dir / "theirs.db";
  db_test::sqlite(db.path, "VACUUM INTO '" + theirs + "';");
  db.open();
  ASSERT_TRUE(db.conn);
  auto other = *db.db->connect();

  {
    // Another connection in the middle of a read keeps VACUUM out.
    auto reading = statement::prepare(other, "SELECT a FROM t");
    ASSERT_TRUE(reading);
    ASSERT_EQ(*(*reading)->step(), StepResult::Row);
    EXPECT_EQ(sql_rows(db.conn, "VACUUM"), "error: Database is busy");
  }

  EXPECT_EQ(sql_rows(db.conn, "VACUUM"), "");
  // Both connections go on with the new pages.
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*), sum(a) FROM t WHERE a > 5"),
            sql_rows(other, "SELECT count(*), sum(a) FROM t WHERE a > 5"));
  EXPECT_EQ(run(db.conn, "INSERT INTO r3 VALUES (7, 8, 9)"), "");
  EXPECT_EQ(sql_rows(other, "SELECT count(*) FROM r3"), "3");
  EXPECT_EQ(run(other, "DELETE FROM r3 WHERE rowid = 7"), "");
  (void)other->close();
  other.reset();
  db.close();

  EXPECT_EQ(db_test::sqlite(db.path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(described(db.path), before);
  EXPECT_EQ(db_test::sqlite(db.path, "PRAGMA freelist_count;"), "0");
  EXPECT_EQ(std::stoll(db_test::sqlite(db.path, "PRAGMA schema_version;")), cookie + 1);
  // Packed about as densely as sqlite3's own compacted copy; no log left.
  EXPECT_LE(fs::file_size(db.path), fs::file_size(theirs) * 105 / 100);
  EXPECT_TRUE(!fs::exists(db.path + "-wal") || fs::file_size(db.path + "-wal") == 0);
}

TEST(Vacuum, AFailedVacuumLeavesTheDatabaseAsItWas) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("",
            "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE VIEW v AS SELECT a FROM t;"
            "PRAGMA writable_schema=ON;"
            "UPDATE sqlite_schema SET sql = 'CREATE VIEW w AS SELECT a FROM t' WHERE name = 'v';");
  ASSERT_TRUE(db.conn);
  auto other = *db.db->connect();
  const std::string rows = sql_rows(db.conn, "VACUUM");
  EXPECT_EQ(rows.rfind("error: ", 0), 0u) << rows;
  // Every lock is back: both connections write, and the file is sound.
  EXPECT_EQ(run(db.conn, "INSERT INTO t VALUES (2)"), "");
  EXPECT_EQ(run(other, "INSERT INTO t VALUES (3)"), "");
  EXPECT_EQ(sql_rows(other, "SELECT sum(a) FROM t"), "6");
  (void)other->close();
  other.reset();
  db.close();
  // sqlite3 reads the damaged schema only with writable_schema on.
  EXPECT_EQ(db_test::sqlite(db.path, "PRAGMA writable_schema=ON; PRAGMA integrity_check; SELECT sum(a) FROM t;"), "ok\n6");
}

TEST(Vacuum, Refusals) {
  if (!have_sqlite3()) GTEST_SKIP();
  Source db("", "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(run(db.conn, "BEGIN"), "");
  EXPECT_EQ(sql_rows(db.conn, "VACUUM"), "error: cannot VACUUM from within a transaction");
  EXPECT_EQ(run(db.conn, "COMMIT"), "");
  {
    auto reading = statement::prepare(db.conn, "SELECT a FROM t");
    ASSERT_TRUE(reading);
    ASSERT_EQ(*(*reading)->step(), StepResult::Row);
    EXPECT_EQ(sql_rows(db.conn, "VACUUM"), "error: cannot VACUUM - SQL statements in progress");
  }
  EXPECT_EQ(sql_rows(db.conn, "VACUUM temp"),
            "error: VACUUM is only supported for the main database; schema 'temp' is not supported yet");
  EXPECT_EQ(sql_rows(db.conn, "VACUUM"), "");
  EXPECT_EQ(sql_rows(db.conn, "SELECT * FROM t"), "1\n2");
}

// A writer killed at random points of a workload of deletes, inserts and
// in-place VACUUMs: after reopening, the file holds exactly what the
// reported statements left, or that and the next one (a kill inside a
// commit), intact for sqlite3 and for this engine.
TEST(Vacuum, KilledMidWayLeavesTheOldOrTheNewContent) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::vector<std::string> statements = {
      "DELETE FROM t WHERE a % 3 = 0", "VACUUM", "INSERT INTO t(b) SELECT b || '+' FROM t WHERE a % 5 = 1",
      "VACUUM", "DELETE FROM t WHERE a % 7 = 2", "VACUUM", "UPDATE t SET b = b || '!' WHERE a % 4 = 0",
      "VACUUM", "DELETE FROM t WHERE a > 1500", "VACUUM", "INSERT INTO t(b) SELECT upper(b) FROM t LIMIT 300",
      "VACUUM", "DELETE FROM t WHERE a % 2 = 1", "VACUUM"};
  constexpr const char* kTable =
      "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
      "INSERT INTO t(b) SELECT printf('%.200c', char(65 + i % 26)) || i FROM"
      " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n);";
  constexpr const char* kSignature = "SELECT count(*), sum(a), sum(length(b)), max(b) FROM t;";
  // What the file holds after the first k statements, by sqlite3.
  std::vector<std::string> after;
  {
    db_test::TempDir dir;
    const std::string ref = dir / "ref.db";
    db_test::sqlite(ref, kTable);
    after.push_back(db_test::sqlite(ref, kSignature));
    for (const auto& sql : statements) after.push_back(db_test::sqlite(ref, sql + ";" + kSignature));
  }
  std::mt19937_64 pick(20261216);
  for (int round = 0; round < 6; ++round) {
    db_test::TempDir dir;
    const std::string path = dir / "v.db";
    db_test::sqlite(path, kTable);
    const size_t commits = killed_writer::run(pick, round % 2 == 0, statements.size(), [&](const killed_writer::Child& child) {
      // A VACUUM killed midway cannot remove its image's directory: it goes
      // with the test's, not into the system's temporary directory.
      const std::string scratch = dir / "tmp";
      std::filesystem::create_directory(scratch);
      ::setenv("QUARN_TMPDIR", scratch.c_str(), 1);
      DatabaseOptions opts;
      opts.enable_vacuum = 1;
      auto db = db_test::open_path(path, OpenFlags::Create(), opts);
      if (!db) ::_exit(3);
      auto conn = (*db)->connect();
      if (!conn) ::_exit(3);
      for (size_t i = 0; i < statements.size(); ++i) {
        child.before(i);
        if (!statement::execute(*conn, statements[i])) ::_exit(4);
        child.committed();
      }
      (void)(*conn)->close();
    });
    ASSERT_LE(commits, statements.size());
    EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok") << "round " << round;
    const std::string got = db_test::sqlite(path, kSignature);
    const bool one_more = commits < statements.size() && got == after[commits + 1];
    EXPECT_TRUE(got == after[commits] || one_more) << "round " << round << " after " << commits << ": " << got;
    // This engine reopens it too and goes on writing.
    DatabaseOptions opts;
    opts.enable_vacuum = 1;
    auto db = db_test::open_path(path, OpenFlags::Create(), opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    EXPECT_EQ(run(conn, "INSERT INTO t(b) VALUES ('after')"), "");
    EXPECT_EQ(sql_rows(conn, "SELECT count(*) FROM t WHERE b = 'after'"), "1");
    EXPECT_EQ(sql_rows(conn, "PRAGMA integrity_check"), "ok");
    (void)conn->close();
  }
}

}  // namespace
}  // namespace quarn_test
