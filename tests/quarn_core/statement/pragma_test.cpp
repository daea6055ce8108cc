// PRAGMA reads and writes compiled from SQL: header values agree with
// sqlite3 on the same file, values written here are what sqlite3 reads
// afterwards, and settings keep their refusals' texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "../storage/faulty_wal_io.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/database.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"
#include "quarn_core/storage/page_cache.h"

namespace quarn_test {
namespace {

std::string sql_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  return rows_of(conn, sql, RowsStyle{"NULL", true});
}

std::string column_of(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto s = statement::prepare(conn, sql);
  if (!s || (*s)->column_count() == 0) return "";
  return (*s)->get_column_name(0);
}

constexpr const char* kHeaderPragmas[] = {"user_version",   "application_id", "page_size", "page_count",
                                          "freelist_count", "schema_version", "encoding",  "journal_mode"};

TEST(Pragma, HeaderValuesAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "PRAGMA user_version = 42; PRAGMA application_id = -7;"
      "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a);"
      "INSERT INTO t SELECT zeroblob(900), 1 FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c"
      " WHERE i<40) SELECT i FROM c); DELETE FROM t WHERE rowid % 3 = 0;");
  ASSERT_TRUE(db.conn);
  std::vector<std::string> ours;
  for (const char* p : kHeaderPragmas) {
    ours.push_back(sql_rows(db.conn, fmt::format("PRAGMA {}", p)));
    EXPECT_EQ(column_of(db.conn, fmt::format("PRAGMA {}", p)), p);
    // The schema-qualified form reads the same database.
    EXPECT_EQ(sql_rows(db.conn, fmt::format("PRAGMA main.{}", p)), ours.back()) << p;
  }
  db.close();
  for (size_t i = 0; i < std::size(kHeaderPragmas); ++i) {
    EXPECT_EQ(ours[i], db.sqlite(fmt::format("PRAGMA {};", kHeaderPragmas[i]))) << kHeaderPragmas[i];
  }
}

// The page cache holds what the header's default cache size allows from
// the first statement on (sqlite3 sizes it so too), not a fixed number of
// pages, and PRAGMA cache_size resizes it.
TEST(Pragma, CacheSizeFromTheHeaderSizesThePageCache) {
  if (!have_sqlite3()) GTEST_SKIP();
  // A budget in KiB holds the pages that fit in it at their whole cost.
  auto within = [](size_t kib, uint32_t page_size) {
    return storage::PageCache::pages_within_bytes(kib * 1024, page_size);
  };
  struct Case {
    const char* setup;
    size_t pages;
    size_t after_4000_kib;
  } cases[] = {
      {"", within(2000, 4096), within(4000, 4096)},  // -2000 KiB of 4096-byte pages
      {"PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; VACUUM; PRAGMA journal_mode = WAL;", within(2000, 1024),
       within(4000, 1024)},                                         // -2000 KiB of 1024-byte pages
      {"PRAGMA default_cache_size = 300;", 300, within(4000, 4096)},  // pages, as stored
      {"PRAGMA default_cache_size = 20;", 200, within(4000, 4096)},   // never below the floor
  };
  for (const auto& c : cases) {
    SchemaDb db(std::string(c.setup) + "CREATE TABLE t(a);");
    ASSERT_TRUE(db.conn);
    auto capacity = [&] {
      size_t n = 0;
      db.conn->pager()->with_cache([&](storage::PageCache& cache) { n = cache.capacity(); });
      return n;
    };
    EXPECT_EQ(capacity(), c.pages) << c.setup;
    EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size = -4000"), "");
    EXPECT_EQ(capacity(), c.after_4000_kib) << c.setup;
  }
}

TEST(Pragma, WritesReachTheHeaderAndSqliteReadsThem) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  // The header field holds the low 32 bits.
  for (const char* sql : {"PRAGMA user_version = 4294967297", "PRAGMA application_id = -123",
                          "PRAGMA main.user_version = +7.9"}) {
    EXPECT_EQ(sql_rows(db.conn, sql), "") << sql;
  }
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA user_version"), "7");
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA application_id"), "-123");
  // Inside a transaction the write is undone by ROLLBACK.
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN; PRAGMA user_version = 99"));
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA user_version"), "99");
  ASSERT_TRUE(statement::execute(db.conn, "ROLLBACK"));
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA user_version"), "7");
  // Asking for another journal mode keeps the log and says so.
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA journal_mode = DELETE"), "wal");
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA journal_mode = 'wal'"), "wal");
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA user_version = x"),
            "error: signed-number must follow the format: ([+|-] numeric-literal)");
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA user_version; PRAGMA application_id; PRAGMA integrity_check;"), "7\n-123\nok");
}

TEST(Pragma, SettingsAndTheirTexts) {
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  const auto& c = db.conn;
  struct Case {
    std::string sql;
    std::string rows;
  };
  const auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())).year();
  const std::vector<Case> cases = {
      {"PRAGMA foreign_keys = yes", ""},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA foreign_keys = 0", ""},
      {"PRAGMA foreign_keys", "0"},
      {"PRAGMA foreign_keys = 2.5", ""},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout = 1500", ""},
      {"PRAGMA busy_timeout", "1500"},
      {"PRAGMA busy_timeout = -5", ""},
      {"PRAGMA busy_timeout", "0"},
      {"PRAGMA synchronous = off", ""},
      {"PRAGMA synchronous", "0"},
      {"PRAGMA synchronous = EXTRA", ""},
      {"PRAGMA synchronous", "2"},
      {"PRAGMA temp_store = Memory", ""},
      {"PRAGMA temp_store", "2"},
      {"PRAGMA temp_store = 3", "error: temp_store must be 0, 1, 2, DEFAULT, FILE, or MEMORY"},
      {"PRAGMA locking_mode = normal", "error: locking_mode must be EXCLUSIVE"},
      {"PRAGMA locking_mode = exclusive", "exclusive"},
      {"PRAGMA encoding = 'UTF-16'", fmt::format("error: It's {}. UTF-8 won.", static_cast<int>(year))},
      {"PRAGMA require_where = on", ""},
      {"PRAGMA i_am_a_dummy", "1"},
      {"PRAGMA require_where = off", ""},
      {"PRAGMA hexkey", "encryption key is not set for this session"},
      {"PRAGMA query_only = 'TRUE'", ""},
      {"PRAGMA query_only", "1"},
      {"PRAGMA query_only = 'yes'", ""},
      {"PRAGMA query_only", "0"},
      {"PRAGMA cache_size", "-2000"},
      {"PRAGMA cache_size = -4000", ""},
      {"PRAGMA cache_size", "-4000"},
      {"PRAGMA cache_size = 10", ""},
      {"PRAGMA cache_size", "200"},
      {"PRAGMA cache_size = -9000000000000000000", ""},
      {"PRAGMA cache_size", "200"},
      {"PRAGMA cache_size = 'big'", "error: signed-number must follow the format: ([+|-] numeric-literal)"},
      {"PRAGMA cache_spill", "1"},
      {"PRAGMA cache_spill = off", ""},
      {"PRAGMA cache_spill", "0"},
      {"PRAGMA cipher", ""},
      {"PRAGMA cipher = 'rot13'", "error: Unknown cipher name: rot13"},
      // The file already has its first page: a new size is ignored.
      {"PRAGMA page_size = 8192", ""},
      {"PRAGMA page_size", "4096"},
      {"PRAGMA mvcc_gc_threshold = 0", "error: mvcc_gc_threshold must be -1 (disabled) or a positive integer"},
      {"PRAGMA mvcc_checkpoint_threshold = 1.5", "error: mvcc_checkpoint_threshold must be -1, 0, or a positive integer"},
      {"PRAGMA mvcc_checkpoint_threshold = -1", "error: MVCC not enabled"},
      {"PRAGMA mvcc_gc_threshold = 100", "error: MVCC not enabled"},
      {"PRAGMA vdbe_trace", ""},
      {"PRAGMA legacy_file_format", ""},
      {"PRAGMA no_such_pragma", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(sql_rows(c, k.sql), k.rows) << k.sql;
  EXPECT_EQ(column_of(c, "PRAGMA i_am_a_dummy"), "i_am_a_dummy");
  EXPECT_EQ(column_of(c, "PRAGMA require_where"), "require_where");
  EXPECT_EQ(column_of(c, "PRAGMA vdbe_trace"), "");
}

// The register trace switched on in the middle of a scan whose LIKE was
// shown its subjects in place (their pages left behind as the scan moves,
// with a cache of a few pages): the rest of the scan runs traced, its
// subjects copied, the trace reading no lent bytes, and finds the rows it
// finds untraced.
TEST(Pragma, VdbeTraceMidScanAfterLentLikeSubjects) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "CREATE TABLE t(s); INSERT INTO t SELECT printf('row%d%s', i, CASE WHEN i % 3 = 0 THEN 'x' ELSE '' END) FROM "
      "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 600) SELECT i FROM c);");
  ASSERT_TRUE(db.conn);
  ASSERT_EQ(sql_rows(db.conn, "PRAGMA cache_size = 2"), "");
  auto stmt = statement::prepare(db.conn, "SELECT rowid FROM t WHERE s LIKE '%x%'");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  std::vector<int64_t> ids;
  auto step = [&] {
    for (;;) {
      auto r = (*stmt)->step();
      if (!r) return std::string(r.error().to_string());
      if (*r == StepResult::Row) {
        ids.push_back((*stmt)->row().at(0).as_integer());
        return std::string("row");
      }
      if (*r == StepResult::Done) return std::string("done");
      if ((*stmt)->state().io_completions) {
        if (auto w = db.conn->pager()->io()->wait_for_completion(*(*stmt)->state().io_completions); !w)
          return w.error().to_string();
      }
    }
  };
  for (int k = 0; k < 20; ++k) ASSERT_EQ(step(), "row");
  std::fflush(stderr);
  char path[] = "/tmp/vdbe_trace_lent_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(2);
  dup2(fd, 2);
  db.conn->vdbe_trace.store(true);
  std::string last;
  while ((last = step()) == "row") {
  }
  db.conn->vdbe_trace.store(false);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const off_t traced = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path);
  EXPECT_EQ(last, "done");
  EXPECT_GT(traced, 0);
  ASSERT_EQ(ids.size(), 200u);
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(ids[k], static_cast<int64_t>(3 * (k + 1)));
}

// With a version store the collection threshold is the store's: read,
// set, refused outside its range; without one, "MVCC not enabled".
TEST(Pragma, MvccGcThresholdTunesTheVersionStore) {
  SchemaDb db;
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA mvcc_gc_threshold"), "error: MVCC not enabled");
  mvcc::MvStoreOpenArgs args;
  args.io = io::MemoryIO::new_();
  args.path = "gc.db";
  args.flags = io::OpenFlags::Create();
  auto store = mvcc::database::open_mv_store_interface(args);
  ASSERT_TRUE(store) << store.error().to_string();
  (void)db.db->exchange_mv_store(*store);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRAGMA mvcc_gc_threshold", "16384"},
      {"PRAGMA mvcc_gc_threshold = 100", ""},
      {"PRAGMA mvcc_gc_threshold", "100"},
      {"PRAGMA mvcc_gc_threshold = -1", ""},
      {"PRAGMA mvcc_gc_threshold", "-1"},
      {"PRAGMA mvcc_gc_threshold = 0", "error: mvcc_gc_threshold must be -1 (disabled) or a positive integer"},
      {"PRAGMA mvcc_gc_threshold = -2", "error: mvcc_gc_threshold must be -1 (disabled) or a positive integer"},
      {"PRAGMA mvcc_gc_threshold = 2.5", "error: mvcc_gc_threshold must be -1 (disabled) or a positive integer"},
      {"PRAGMA mvcc_gc_threshold", "-1"},
  };
  for (const auto& [sql, rows] : cases) EXPECT_EQ(sql_rows(db.conn, sql), rows) << sql;
  EXPECT_EQ((*store)->versions()->gc_version_threshold.load(), -1);
  (void)db.db->exchange_mv_store(nullptr);
}

// With ignore_check_constraints on, INSERT and UPDATE compiled meanwhile
// store rows their CHECK refuses, as sqlite3 does; the setting off, the
// checks are back.
TEST(Pragma, IgnoreCheckConstraints) {
  SchemaDb db("CREATE TABLE c(a CHECK (a > 0), b);");
  ASSERT_TRUE(db.conn);
  const auto& c = db.conn;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRAGMA ignore_check_constraints", "0"},
      {"INSERT INTO c VALUES (-1, 1)", "error: CHECK constraint failed: a > 0 (19)"},
      {"PRAGMA ignore_check_constraints = on", ""},
      {"PRAGMA ignore_check_constraints", "1"},
      {"INSERT INTO c VALUES (-1, 1)", ""},
      {"UPDATE c SET a = -2", ""},
      {"PRAGMA ignore_check_constraints = off", ""},
      {"UPDATE c SET a = -3", "error: CHECK constraint failed: a > 0 (19)"},
      {"SELECT a, b FROM c", "-2|1"},
  };
  for (const auto& [sql, rows] : cases) EXPECT_EQ(sql_rows(c, sql), rows) << sql;
}

// The cache_size setting reaches the page cache: a scan of a table larger
// than the cache works, and the cache grows back. A page count is taken as
// it is; a budget in KiB holds fewer pages than its bytes would, for each
// page's bookkeeping counts in it too (under 512 bytes a page), and a
// setting below 200 pages gives 200, read back so.
TEST(Pragma, CacheSizeResizesThePageCache) {
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t SELECT zeroblob(3000) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION "
              "ALL SELECT i+1 FROM c WHERE i<2000) SELECT i FROM c);");
  ASSERT_TRUE(db.conn);
  auto capacity = [&] {
    size_t n = 0;
    db.conn->pager()->with_cache([&](storage::PageCache& c) { n = c.capacity(); });
    return n;
  };
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size = 10"), "");
  EXPECT_EQ(capacity(), 200u);
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size"), "200");
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*), sum(length(a)) FROM t"), "2000|6000000");
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size = 2000"), "");
  EXPECT_EQ(capacity(), 2000u);
  for (int kib : {2000, 8000, 100000}) {
    EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size = -" + std::to_string(kib)), "");
    EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size"), "-" + std::to_string(kib));
    const size_t bytes = size_t(kib) * 1024;
    EXPECT_LT(capacity() * 4096, bytes) << kib;
    EXPECT_GT(capacity() * (4096 + 512), bytes) << kib;
  }
  EXPECT_EQ(sql_rows(db.conn, "SELECT count(*) FROM t"), "2000");
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size = -780"), "");
  EXPECT_EQ(capacity(), 200u);
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA cache_size"), "200");
}

// A database without its first page takes the page size and the page
// encryption set by PRAGMA; the file is what an open with those settings
// reads, and sqlite3 reads the unencrypted one.
TEST(Pragma, PageSizeAndEncryptionOfANewDatabase) {
  db_test::TempDir dir;
  const std::string plain = dir / "plain.db";
  {
    auto d = db_test::open_path(plain);
    ASSERT_TRUE(d) << d.error().to_string();
    auto c = *(*d)->connect();
    EXPECT_EQ(sql_rows(c, "PRAGMA page_size = 1000"), "");
    EXPECT_EQ(sql_rows(c, "PRAGMA page_size = 8192"), "");
    EXPECT_EQ(sql_rows(c, "CREATE TABLE t(a)"), "");
    EXPECT_EQ(sql_rows(c, "INSERT INTO t VALUES (1), (2)"), "");
    EXPECT_EQ(sql_rows(c, "PRAGMA page_size = 16384"), "");
    EXPECT_EQ(sql_rows(c, "PRAGMA page_size"), "8192");
    (void)c->close();
  }
  if (have_sqlite3()) {
    EXPECT_EQ(db_test::sqlite(plain, "PRAGMA page_size; SELECT sum(a) FROM t; PRAGMA integrity_check;"),
              "8192\n3\nok");
  }

  const std::string key(64, 'c');
  const std::string enc = dir / "enc.db";
  {
    auto d = db_test::open_path(enc);
    ASSERT_TRUE(d);
    auto c = *(*d)->connect();
    // Without the feature switch the cipher is refused when the key comes.
    EXPECT_EQ(sql_rows(c, "PRAGMA cipher = 'aegis256'"), "");
    EXPECT_NE(sql_rows(c, "PRAGMA hexkey = '" + key + "'").find("encryption is an opt in feature"), std::string::npos);
    (void)c->close();
  }
  std::filesystem::remove(enc);
  DatabaseOptions opts;
  opts.enable_encryption = 1;
  {
    auto d = db_test::open_path(enc, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    auto c = *(*d)->connect();
    EXPECT_EQ(sql_rows(c, "PRAGMA hexkey = 'zz'").substr(0, 6), "error:");
    EXPECT_EQ(sql_rows(c, "PRAGMA hexkey = '" + key + "'"), "");
    EXPECT_EQ(sql_rows(c, "PRAGMA hexkey"), "encryption key is set for this session");
    EXPECT_EQ(sql_rows(c, "PRAGMA cipher = 'aegis256'"), "");
    EXPECT_EQ(sql_rows(c, "PRAGMA cipher"), "aegis256");
    EXPECT_EQ(sql_rows(c, "CREATE TABLE t(a)"), "");
    EXPECT_EQ(sql_rows(c, "INSERT INTO t VALUES ('secret')"), "");
    EXPECT_EQ(sql_rows(c, "SELECT a FROM t"), "secret");
    EXPECT_EQ(sql_rows(c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql_rows(c, "PRAGMA cipher = 'aes256gcm'"),
              "error: cannot reset encryption attributes if already set in the session");
    (void)c->close();
  }
  EXPECT_FALSE(db_test::open_path(enc));
  auto d = db_test::open_path(enc, OpenFlags::Create(), opts, EncryptionOpts{"aegis256", key});
  ASSERT_TRUE(d) << d.error().to_string();
  auto c = *(*d)->connect_with_encryption(*storage::EncryptionKey::from_hex_string(key));
  EXPECT_EQ(sql_rows(c, "SELECT a FROM t"), "secret");
  (void)c->close();
}

// The catalog's view of tables and indexes, as sqlite3 lists it for the
// same file.
TEST(Pragma, IntrospectionAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b varchar(10) NOT NULL DEFAULT 'x', c REAL DEFAULT (1 + 2), d UNIQUE,"
      " e DECIMAL(10,2));"
      "CREATE INDEX tb ON t(b, c DESC); CREATE INDEX tn ON t(b COLLATE NOCASE) WHERE c > 0;"
      "CREATE TABLE w(k TEXT, v, PRIMARY KEY(k, v)); CREATE TABLE u(x, y, UNIQUE(y, x));");
  ASSERT_TRUE(db.conn);
  const std::vector<std::string> sqls = {
      "PRAGMA table_info(t)",   "PRAGMA table_xinfo(t)", "PRAGMA index_list(t)",
      "PRAGMA index_list(w)",   "PRAGMA index_list(u)",   "PRAGMA index_info(tb)", "PRAGMA index_xinfo(tn)",
      "PRAGMA index_xinfo(sqlite_autoindex_u_1)",         "PRAGMA table_info(missing)", "PRAGMA index_info(missing)"};
  std::vector<std::string> ours;
  for (const auto& sql : sqls) ours.push_back(sql_rows(db.conn, sql));
  EXPECT_EQ(column_of(db.conn, "PRAGMA table_info(missing)"), "cid");
  // Every column of a composite key shows pk 1 (sqlite3 numbers them).
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA table_info('w')"), "0|k|TEXT|0|NULL|1\n1|v||0|NULL|1");
  db.close();
  for (size_t i = 0; i < sqls.size(); ++i) {
    EXPECT_EQ(ours[i], db.sqlite(".nullvalue NULL\n" + sqls[i] + ";")) << sqls[i];
  }
}

// Lists of tables, foreign keys and databases, and a checkpoint, as sqlite3
// gives them for the same file (table_list's order is the catalog's own, so
// its rows are compared sorted).
// A checkpoint that cannot empty the log fails the statement: reporting it
// as a busy checkpoint would tell the caller to simply try again later.
TEST(Pragma, CheckpointFailuresAreErrorsNotBusy) {
  db_test::TempDir dir;
  const std::string path = dir / "f.db";
  auto faulty = std::make_shared<FaultyIO>();
  auto d = Database::open_file_with_flags(faulty, path, OpenFlags::Create(), {}, std::nullopt);
  ASSERT_TRUE(d) << d.error().to_string();
  auto conn = *(*d)->connect();
  ASSERT_EQ(run(conn, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"), "");
  faulty->faults->truncates = true;
  const std::string failed = sql_rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(failed.rfind("error: ", 0), 0u) << failed;
  faulty->faults->truncates = false;
  EXPECT_EQ(sql_rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
  EXPECT_EQ(sql_rows(conn, "SELECT count(*) FROM t"), "2");
  (void)conn->close();
}

TEST(Pragma, ListsAndCheckpointAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "CREATE TABLE p(a PRIMARY KEY, b, UNIQUE(a, b));"
      "CREATE TABLE c(x, y, z REFERENCES p(a) ON DELETE CASCADE, FOREIGN KEY (x, y) REFERENCES p(a, b) ON UPDATE"
      " SET NULL, FOREIGN KEY (y) REFERENCES p);"
      "CREATE VIEW v AS SELECT 1 AS one, 2; CREATE TABLE w(k PRIMARY KEY) WITHOUT ROWID;"
      "CREATE TABLE s(a INT) STRICT; INSERT INTO p VALUES (1, 2);");
  ASSERT_TRUE(db.conn);
  auto sorted = [](std::string rows) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= rows.size()) {
      const size_t nl = std::min(rows.find('\n', at), rows.size());
      lines.push_back(rows.substr(at, nl - at));
      at = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  };
  // Each database's schema table, the temporary one under its own name.
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA table_list(SQLITE_MASTER)"),
            "main|sqlite_schema|table|5|0|0\ntemp|sqlite_temp_schema|table|5|0|0");
  const std::vector<std::string> sqls = {"PRAGMA table_list", "PRAGMA temp.table_list", "PRAGMA table_list(v)",
                                         "PRAGMA table_list(nosuch)", "PRAGMA foreign_key_list(c)",
                                         "PRAGMA foreign_key_list(p)", "PRAGMA database_list",
                                         "PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint"};
  std::vector<std::string> ours;
  for (const auto& sql : sqls) ours.push_back(sorted(sql_rows(db.conn, sql)));
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA wal_checkpoint(nonsense)"), "error: Unknown Checkpoint Mode: Matching variant not found");
  EXPECT_EQ(column_of(db.conn, "PRAGMA wal_checkpoint"), "busy");
  EXPECT_EQ(column_of(db.conn, "PRAGMA table_list"), "schema");
  const std::string functions = sql_rows(db.conn, "PRAGMA function_list");
  EXPECT_NE(functions.find("\nsubstr|1|s|utf8|"), std::string::npos);
  // The one module every open registers.
  EXPECT_EQ(sql_rows(db.conn, "PRAGMA module_list"), "generate_series");
  db.close();
  for (size_t i = 0; i < sqls.size(); ++i) {
    EXPECT_EQ(ours[i], sorted(db.sqlite(".nullvalue NULL\n" + sqls[i] + ";"))) << sqls[i];
  }
}

}  // namespace
}  // namespace quarn_test
