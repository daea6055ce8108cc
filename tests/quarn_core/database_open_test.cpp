/*
 * Opens databases through open_path or Database directly and checks what comes of it: the loaded
 * schema, the bytes left in the file, or the exact error text. Most inputs are files built by the
 * sqlite3 command, which serves as the reference. rows_of renders a loaded schema in the form
 * kSchemaQuery makes sqlite3 print, so the two compare as plain strings. Refusal tests start from
 * a good file, damage a few bytes or plant a bad row, and expect a precise message. The log
 * subscriber, descriptor 2 and the TESTING variable belong to the whole process, so tests that
 * change them put them back.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/virtual_table.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace {

using namespace db_test;

// The catalog's objects as "type|name|tbl_name|rootpage" lines in sorted
// order, as the schema-table query below prints them.
std::string rows_of(const schema::Schema& s) {
  std::vector<std::string> lines;
  for (const auto& [key, t] : s.tables) {
    // The schema table sits in this map but has no row describing itself in sqlite_schema, so
    // printing it would add a line sqlite3 never gives. Tables without a b-tree are left out as
    // well.
    if (key == "sqlite_schema" || !t.btree()) continue;
    // A table without a root page prints -1, which matches no line for an ordinary table and so
    // shows up as a difference.
    lines.push_back(fmt::format("table|{}|{}|{}", t.name(), t.name(), t.get_root_page().value_or(-1)));
  }
  for (const auto& [table, list] : s.indexes)
    for (const auto& i : list) lines.push_back(fmt::format("index|{}|{}|{}", i->name, i->table_name, i->root_page));
  // SQLite stores rootpage 0 for views and triggers, and gives a view its own name as tbl_name.
  for (const auto& [key, v] : s.views) lines.push_back(fmt::format("view|{}|{}|0", v->name, v->name));
  for (const auto& [table, list] : s.triggers)
    for (const auto& t : list) lines.push_back(fmt::format("trigger|{}|{}|0", t->name, t->table_name));
  // The lines were gathered by kind, not in the query's order. Sorting whole strings by byte
  // agrees with ORDER BY 1 under SQLite's default binary collation, so index lines come before
  // table lines, then trigger, then view.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  // sqlite() strips trailing newlines from the expected text, so the last one goes here too. An
  // empty schema has no newline to drop, and pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// ORDER BY 1 sorts on the joined string, the same key rows_of sorts on. Changing the column order
// or the separator here means changing the format strings there.
const char* kSchemaQuery =
    "SELECT type || '|' || name || '|' || tbl_name || '|' || rootpage FROM sqlite_schema ORDER BY 1;";

// Opening a path that does not exist creates the file but writes no page to it: init_page1 already
// holds a page while the file on disk still has 0 bytes.
TEST(DatabaseOpen, EmptyFileOpensWithPage1InMemory) {
  TempDir dir;
  auto db = open_path(dir / "new.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_FALSE((*db)->init_page1->is_empty());
  // Opening alone makes no connection; the count starts at 0 until connect() is called.
  EXPECT_EQ((*db)->connection_count.load(), 0);
  EXPECT_EQ(rows_of(*(*db)->schema()), "");
  EXPECT_EQ((*db)->wal_path, dir / "new.db-wal");
  EXPECT_EQ(read_file(dir / "new.db").size(), 0u);
}

TEST(DatabaseOpen, SchemaReadFromAFileSqliteMade) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "s.db";
  // UNIQUE on b makes sqlite3 add an automatic index whose sqlite_schema row has no SQL text, so
  // the loader has to work out its definition from the table. The explicit index, the view and the
  // trigger cover the other row types, and the 300 blobs of 400 bytes, 120000 bytes in all, make
  // the file span many pages.
  sqlite(path,
         "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE);"
         "CREATE INDEX tb ON t(b, a);"
         "CREATE VIEW v AS SELECT * FROM t;"
         "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;"
         "CREATE TABLE u(x);"
         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 300)"
         "  INSERT INTO u SELECT randomblob(400) FROM c;");
  const std::string expected = sqlite(path, kSchemaQuery);
  const uint32_t cookie = static_cast<uint32_t>(std::stoul(sqlite(path, "PRAGMA schema_version;")));
  auto db = open_path(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(rows_of(*(*db)->schema()), expected);
  EXPECT_EQ((*db)->schema()->schema_version, cookie);
}

TEST(DatabaseOpen, ScanResumesAtEveryPendingRead) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "r.db";
  std::string sql;
  // Each statement is about 120 bytes long because of its 80-character default, so 60 of them come
  // to over 7000 bytes. That is more than one page of SQLite's default 4096 bytes, so the schema
  // scan has several pages to read.
  for (int i = 0; i < 60; i++) sql += fmt::format("CREATE TABLE t{0}(a, b, c, d TEXT DEFAULT '{1}');", i, std::string(80, 'x'));
  sqlite(path, sql);
  const std::string expected = sqlite(path, kSchemaQuery);
  auto io = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
  auto file = io->open_file(path, OpenFlags::Create(), true);
  ASSERT_TRUE(file);
  // The progress of the open lives in st between calls, so it is declared outside the loop and the
  // same object goes into every call.
  OpenDbAsyncState st;
  size_t pending = 0;
  std::shared_ptr<Database> db;
  for (;;) {
    auto r = Database::open_with_flags_async(st, io, path, storage::DatabaseFile::new_(*file), OpenFlags::Create(), {},
                                             std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    // Three outcomes are told apart: an error ends the test, a finished open hands over the
    // Database, and otherwise a read is still pending.
    if (r->is_done()) {
      db = std::move(*r).value();
      break;
    }
    ++pending;
    // The waiting read needs the back end to move on before the next call can get further, so one
    // step is taken for each pending result.
    ASSERT_TRUE(io->step());
  }
  // Checks the test itself: if reads completed at once, the loop would end on its first pass and
  // no resumption would have been tried.
  EXPECT_GT(pending, 3u);
  EXPECT_EQ(rows_of(*db->schema()), expected);
}

// One damage: bytes overwrite the file from offset at, and error is the full message, compared for
// equality. name labels the trace and also becomes the damaged copy's file name, so it must be
// usable as one.
struct HeaderCase {
  const char* name;
  size_t at;
  std::vector<uint8_t> bytes;
  const char* error;
};

// Each damage to a sqlite3-made header and the refusal it gets.
TEST(DatabaseOpen, HeaderRefusals) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  // Multi-byte header fields are big-endian: {0x03, 0xE8} is 3 * 256 + 232 = 1000, and {0, 0x10,
  // 0, 0} is 16 * 65536 = 1048576 pages. Byte 18 is the write version and byte 19 the read
  // version, so {2, 1} gives write 2 and read 1. Byte 20 is the space reserved at the end of each
  // page: 512 - 40 leaves 472 usable bytes, under the minimum of 480.
  const std::vector<HeaderCase> cases = {
      {"page size 1000", 16, {0x03, 0xE8}, "Corrupt database: invalid page size in database header: 1000"},
      {"page size 0", 16, {0, 0}, "Corrupt database: invalid page size in database header: 0"},
      {"utf-16le", 56, {0, 0, 0, 2}, "Unsupported text encoding: UTF-16le. Only UTF-8 is supported."},
      {"encoding 7", 56, {0, 0, 0, 7}, "Unsupported text encoding: TextEncoding::Invalid(7). Only UTF-8 is supported."},
      {"magic", 0, {'X'}, "File is not a database"},
      {"versions differ", 18, {2, 1}, "Corrupt database: Read version `1` is not equal to Write version `2 in database header`"},
      {"version 3", 18, {3, 3}, "Corrupt database: Invalid read_version: 3"},
      {"max embed", 21, {65}, "Corrupt database: Invalid max_embed_frac: expected 64, got 65"},
      {"min embed", 22, {31}, "Corrupt database: Invalid min_embed_frac: expected 32, got 31"},
      {"leaf frac", 23, {33}, "Corrupt database: Invalid leaf_frac: expected 32, got 33"},
      {"schema format", 44, {0, 0, 0, 5}, "Corrupt database: Invalid schema_format: expected 1-4, got 5"},
      {"usable below 480", 20, {40}, "Corrupt database: invalid page size 512 or reserved space 40 in the database header"},
      {"page count beyond the file", 28, {0, 0x10, 0, 0},
       "Corrupt database: database header claims 1048576 pages but the file holds 4"},
  };
  TempDir dir;
  const std::string base = dir / "base.db";
  // page_size has to be set before the first table is created to take effect. The usable-size case
  // counts on 512, since 40 reserved bytes would leave plenty on a larger page.
  sqlite(base, "PRAGMA page_size=512; CREATE TABLE t(x); INSERT INTO t VALUES(1),(2);CREATE TABLE u(y);"
               "CREATE TABLE w(z);");
  const auto good = read_file(base);
  // Page 1 holds the schema, and t, u and w have one root page each, which makes 4. The page count
  // case quotes that number in its message.
  ASSERT_EQ(good.size(), 4u * 512);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".db");
    write_file(path, good);
    patch(path, c.at, c.bytes);
    auto db = open_path(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().to_string(), c.error);
    // The failed open left no registry entry: the repaired file opens.
    write_file(path, good);
    auto again = open_path(path);
    EXPECT_TRUE(again) << again.error().to_string();
    // sqlite3 refuses the same damage.
    write_file(path, good);
    patch(path, c.at, c.bytes);
    const std::string s = sqlite(path, "SELECT count(*) FROM t;");
    // Only a successful query prints the count of 2, so any other output counts as a refusal;
    // sqlite3's wording is not compared.
    EXPECT_NE(s, "2") << "sqlite3 accepted it";
  }
}

// A schema format of 0 is accepted, whereas HeaderRefusals shows 5 being refused.
TEST(DatabaseOpen, SchemaFormatZeroAndVersion255) {
  TempDir dir;
  const std::string path = dir / "f.db";
  sqlite(path, "CREATE TABLE t(x);");
  patch(path, 44, {0, 0, 0, 0});
  EXPECT_TRUE(open_path(path));
  const std::string mv = dir / "mv.db";
  sqlite(mv, "CREATE TABLE t(x);");
  // Both version bytes are set together, because differing read and write versions are refused for
  // that reason alone.
  patch(mv, 18, {255, 255});
  // Version 255 sends the open to the multi-version store's bootstrap,
  // whose opener every open installs; at this layer no statement can run,
  // so it stops at reading its metadata table, and says so.
  auto db = open_path(mv);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().to_string().find("Failed to read MVCC metadata table"), std::string::npos)
      << db.error().to_string();
}

TEST(DatabaseOpen, NonEmptyMvccLogBesideAWalFileIsCorrupt) {
  TempDir dir;
  const std::string path = dir / "m.db";
  sqlite(path, "CREATE TABLE t(x);");
  // The header still says WAL mode, so three bytes in the logical log are enough to make the two
  // disagree.
  write_file(dir / "m.db-log", {1, 2, 3});
  auto db = open_path(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(),
            fmt::format("Corrupt database: MVCC logical log file exists for database {}, but database header "
                        "indicates WAL mode. The database may be corrupted.",
                        path));
  // The file still exists but is now empty, and the open succeeds: its size decides, not its
  // presence.
  write_file(dir / "m.db-log", {});
  EXPECT_TRUE(open_path(path));
}

TEST(DatabaseOpen, RollbackJournalFileSwitchesToTheLog) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "legacy.db";
  sqlite(path, "PRAGMA journal_mode=delete; CREATE TABLE t(x); INSERT INTO t VALUES(42);");
  // In header bytes 18 and 19, the value 1 stands for a rollback journal and 2 for WAL.
  ASSERT_EQ(read_file(path)[18], 1);
  {
    // A read-only open leaves the header as it was. The block drops this Database before the
    // writable open below, as opens of one file share a Database that is still alive.
    auto ro = open_path(path, OpenFlags::ReadOnly());
    ASSERT_TRUE(ro) << ro.error().to_string();
    EXPECT_EQ(read_file(path)[18], 1);
  }
  {
    auto db = open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    // The file is read while db is still alive, so the header must have been changed by the open
    // itself and not when the database closes. Both version bytes change, since unequal ones would
    // be refused at the next open.
    auto b = read_file(path);
    EXPECT_EQ(b[18], 2);
    EXPECT_EQ(b[19], 2);
  }
  // sqlite3 must see the new mode and still find the row, so the switch kept both the file valid
  // and its data.
  EXPECT_EQ(sqlite(path, "PRAGMA journal_mode; SELECT x FROM t;"), "wal\n42");
}

TEST(DatabaseOpen, AutoVacuumFileWithoutTheFeatureOpensReadOnly) {
  TempDir dir;
  const std::string path = dir / "av.db";
  // auto_vacuum is set ahead of the first table, because once a table exists SQLite does not turn
  // it on without a VACUUM.
  sqlite(path, "PRAGMA auto_vacuum=full; CREATE TABLE t(x);");
  auto db = open_path(path);
  ASSERT_TRUE(db) << db.error().to_string();
  // With default options the open succeeds but gives a read-only database rather than an error.
  EXPECT_TRUE((*db)->is_readonly());
  DatabaseOptions opts;
  opts.enable_autovacuum = 1;
  const std::string p2 = dir / "av2.db";
  sqlite(p2, "PRAGMA auto_vacuum=incremental; CREATE TABLE t(x);");
  // Incremental mode is read, not written, even with the feature on: its
  // writes would leave freed pages out of the pointer map.
  auto db2 = open_path(p2, OpenFlags::Create(), opts);
  ASSERT_TRUE(db2);
  EXPECT_TRUE((*db2)->is_readonly());
  auto conn = (*db2)->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->pager()->get_auto_vacuum_mode(), storage::AutoVacuumMode::Incremental);
  const std::string p3 = dir / "av3.db";
  sqlite(p3, "PRAGMA auto_vacuum=full; CREATE TABLE t(x);");
  // Full mode with the option on is the one combination of the three here that stays writable.
  auto db3 = open_path(p3, OpenFlags::Create(), opts);
  ASSERT_TRUE(db3);
  EXPECT_FALSE((*db3)->is_readonly());
}

// The engine says what it has to say to a subscriber, or to nobody: with
// none installed and QUARN_LOG unset, nothing reaches the host's stderr.
TEST(DatabaseOpen, WarningsStayOffStderrWithoutALogger) {
  if (std::getenv("QUARN_LOG")) GTEST_SKIP() << "QUARN_LOG asks for stderr output";
  TempDir dir;
  const std::string path = dir / "av.db";
  sqlite(path, "PRAGMA auto_vacuum=full; CREATE TABLE t(x);");
  std::vector<std::string> heard;
  // set_subscriber returns the subscriber it replaces, kept here to be reinstalled. Only warnings
  // are collected, so messages at other levels do not disturb the count below.
  auto previous = log::set_subscriber([&](log::Level l, std::string_view m) {
    if (l == log::Level::Warn) heard.emplace_back(m);
  });
  ASSERT_TRUE(open_path(path));
  log::set_subscriber(std::move(previous));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].starts_with("Database has autovacuum enabled")) << heard[0];

  // The same open with no subscriber, stderr sent to a file meanwhile.
  const std::string other = dir / "av2.db";
  sqlite(other, "PRAGMA auto_vacuum=full; CREATE TABLE t(x);");
  const std::string captured = dir / "stderr.txt";
  // Text already buffered for the real stderr is pushed out first; otherwise it would land in the
  // capture file and look like output from the open.
  std::fflush(stderr);
  // A second descriptor for the real stderr, needed to point descriptor 2 back afterwards.
  const int saved = ::dup(2);
  const int to = ::open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(to, 0);
  ::dup2(to, 2);
  ::close(to);
  // The result is stored and checked only after stderr is back: an assertion returning from here
  // would leave descriptor 2 on the file, and its own message could end up there too.
  const bool opened = open_path(other).has_value();
  // Moves anything the open left in the stdio buffer into the file before descriptor 2 changes
  // back.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(opened);
  const auto written = read_file(captured);
  EXPECT_EQ(std::string(written.begin(), written.end()), "");
}

TEST(DatabaseOpen, SequencesComeFromTheirBackingTables) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "seq.db";
  // The part of the table name after the prefix __quarn_internal_seq_ is the sequence's name, here
  // s.
  sqlite(path, "CREATE TABLE __quarn_internal_seq_s(v, called, start, inc, mn, mx, cyc);"
               "INSERT INTO __quarn_internal_seq_s VALUES(5, 1, 10, 2, 1, 1000, 1);");
  auto db = open_path(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto s = (*db)->schema();
  ASSERT_TRUE(s->get_sequence("s"));
  const auto& seq = *s->get_sequence("s");
  // From the row (5, 1, 10, 2, 1, 1000, 1) the last five values make the descriptor: start 10,
  // increment 2, min 1, max 1000, and cycle 1 read as true. The leading 5 and 1 are not part of
  // this comparison.
  EXPECT_EQ(std::tuple(seq.start, seq.increment, seq.min_value, seq.max_value, seq.cycle),
            std::tuple(int64_t{10}, int64_t{2}, int64_t{1}, int64_t{1000}, true));

  // Each insert is appended to the CREATE TABLE below, and each fails at a different step: the
  // empty one leaves no row to read, 'x' is not an integer, and an increment of 0 is an integer
  // but breaks the sequence's own rules.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "Corrupt database: internal sequence backing table for \"s\" is empty; the descriptor metadata row must "
           "always be present"},
      {"INSERT INTO __quarn_internal_seq_s VALUES(5, 1, 'x', 2, 1, 9, 0);",
       "Corrupt database: internal sequence backing table for \"s\" descriptor row is malformed (expected integers "
       "for start/inc/min/max/cycle)"},
      {"INSERT INTO __quarn_internal_seq_s VALUES(5, 1, 1, 0, 1, 9, 0);",
       "Corrupt database: internal sequence backing table for \"s\" has invalid persisted metadata (start=1, "
       "increment=0, min=1, max=9, cycle=false): Parse error: INCREMENT must not be zero"},
  };
  int n = 0;
  for (const auto& [insert, error] : bad) {
    const std::string p = dir / fmt::format("bad{}.db", n++);
    sqlite(p, "CREATE TABLE __quarn_internal_seq_s(v, called, start, inc, mn, mx, cyc);" + insert);
    auto r = open_path(p);
    ASSERT_FALSE(r) << insert;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

TEST(DatabaseOpen, SchemaRowErrors) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "blob.db";
  // writable_schema lets the UPDATE reach sqlite_schema and store a blob where a name belongs. The
  // loader insists on text and fails the whole open instead of passing over the row.
  sqlite(path, "CREATE TABLE t(x); PRAGMA writable_schema=ON; UPDATE sqlite_schema SET name = x'00ff' WHERE name='t';");
  auto r = open_path(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Conversion error: Expected text value");
}

// The table stands in, refusing its use; the tables after it keep their
// indexes.
TEST(DatabaseOpen, VirtualTableOfAnUnloadedModuleStandsIn) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "vt.db";
  // f is created between a and z, so a loader that gave up at the virtual table would lose z and
  // its index zi.
  sqlite(path, "CREATE TABLE a(x); CREATE VIRTUAL TABLE f USING fts5(body); CREATE TABLE z(y); CREATE INDEX zi ON z(y);");
  auto db = open_path(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto s = (*db)->schema();
  auto f = s->get_table("f");
  ASSERT_TRUE(f && f->virtual_table());
  auto refused = (*f->virtual_table())->require_module();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no such module: fts5");
  EXPECT_TRUE(s->get_table("z"));
  EXPECT_TRUE(s->get_index("z", "zi"));
}

TEST(DatabaseOpen, CanonicalPathAndLogPaths) {
  TempDir dir;
  auto db = open_path(dir / "c.db");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->get_database_canonical_path(), fs::canonical(dir / "c.db").string());
  // A bare Database with only its path set is enough here. A file that cannot be resolved gives
  // the path back unchanged, and an in-memory database gives an empty string.
  Database d;
  d.path = dir / "missing.db";
  EXPECT_EQ(d.get_database_canonical_path(), d.path);
  d.path = ":memory:";
  EXPECT_EQ(d.get_database_canonical_path(), "");
  // Each database file has a log of its own.
  EXPECT_EQ(mvcc_log_path("/a/b.db"), "/a/b.db-log");
  // The suffix is added to the whole name and does not replace the extension; otherwise b.db and
  // b.sqlite in one directory would share a log.
  EXPECT_EQ(mvcc_log_path("/a/b.sqlite"), "/a/b.sqlite-log");
  EXPECT_EQ(mvcc_log_path("/a/b"), "/a/b-log");
  EXPECT_EQ(mvcc_log_path("/a/.hidden"), "/a/.hidden-log");
  EXPECT_EQ(mvcc_log_path("x.tar.gz"), "x.tar.gz-log");
}

TEST(DatabaseOpen, ArenaSizeFollowsTesting) {
  const char* old = std::getenv("TESTING");
  // The value is copied because the pointer from getenv may no longer hold it once setenv has run.
  std::string saved = old ? old : "";
  // The three spellings of true select 1048576 bytes (1 MiB); 1, and true with a trailing space,
  // give 3145728 (3 MiB). The match is on the whole string, with no trimming.
  for (auto [v, size] : std::vector<std::pair<const char*, size_t>>{
           {"TRUE", 1048576}, {"True", 1048576}, {"true", 1048576}, {"1", 3145728}, {"true ", 3145728}}) {
    ::setenv("TESTING", v, 1);
    // The size changes within one process, so the variable is read at each call and not remembered
    // from the first.
    EXPECT_EQ(quarn_core::storage::default_arena_size(), size) << v;
  }
  // A variable that was unset is removed again, not left as an empty string, since later code can
  // tell the two apart.
  if (old) ::setenv("TESTING", saved.c_str(), 1);
  else ::unsetenv("TESTING");
}

// The multiprocess log's refusals: multiprocess_wal_open_test.cpp.

}  // namespace

namespace {

using namespace db_test;

// A log whose header proves itself but names another format version is
// refused, as sqlite3 refuses it.
TEST(DatabaseOpen, LogOfAnUnknownFormatVersionIsRefused) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "w.db";
  // Closing the last connection normally checkpoints the log and deletes it. The dbconfig setting
  // stops that, so a -wal file is left to edit. The dot command needs a line of its own.
  sqlite(path, ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=wal; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  auto wal = read_file(path + "-wal");
  // A WAL header is 32 bytes long, and the edits below touch only those.
  ASSERT_GE(wal.size(), 32u);
  auto be = [&](size_t at) { return uint32_t(wal[at]) << 24 | uint32_t(wal[at + 1]) << 16 | uint32_t(wal[at + 2]) << 8 | wal[at + 3]; };
  auto put = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; i++) wal[at + i] = uint8_t(v >> (24 - 8 * i)); };
  // The format version is the big-endian word at offset 4; SQLite writes 3007000 there, so this is
  // one higher.
  put(4, 3007001);
  // The lowest bit of the magic number tells which byte order the checksum reads its words in: set
  // means big-endian.
  const bool big = be(0) & 1;
  uint32_t s0 = 0, s1 = 0;
  // The header checksum covers the first 24 bytes, two words at a time, so the loop runs three
  // times. The order of the two sums matters: s1 takes in the s0 just updated. Without a matching
  // checksum the header would count as invalid and the log would be ignored, so the version would
  // never be the reason for a refusal.
  for (size_t i = 0; i < 24; i += 8) {
    auto word = [&](size_t at) {
      return big ? be(at) : uint32_t(wal[at]) | uint32_t(wal[at + 1]) << 8 | uint32_t(wal[at + 2]) << 16 | uint32_t(wal[at + 3]) << 24;
    };
    s0 += word(i) + s1;
    s1 += word(i + 4) + s0;
  }
  // The two sums are stored big-endian, whichever order the words were read in.
  put(24, s0);
  put(28, s1);
  write_file(path + "-wal", wal);
  EXPECT_NE(sqlite(path, "SELECT x FROM t;"), "1");
  auto db = open_path(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Corrupt database: unsupported WAL file format version: 3007001");
}

// With custom types on, a stored type that does not load fails the open,
// naming it: opening without it would leave its rules unapplied.
TEST(DatabaseOpen, StoredTypeThatDoesNotLoadFailsTheOpen) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string path = dir / "types.db";
  // posint is a valid definition and comes first, so the error has to name the row that failed and
  // not just the first one in the table.
  sqlite(path, "CREATE TABLE __quarn_internal_types(name TEXT PRIMARY KEY, sql TEXT);"
               "INSERT INTO __quarn_internal_types VALUES ('posint', 'CREATE DOMAIN posint AS integer CHECK (VALUE > 0)');"
               "INSERT INTO __quarn_internal_types VALUES ('broken', 'CREATE TYPE broken');");
  DatabaseOptions types_on;
  types_on.enable_custom_types = 1;
  auto refused = open_path(path, OpenFlags::Create(), types_on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Corrupt database: custom type \"broken\" cannot be loaded: Parse error: invalid type sql: CREATE TYPE broken");
  auto plain = open_path(path);  // the switch off: the table is just a table
  ASSERT_TRUE(plain) << plain.error().to_string();
}

}  // namespace
