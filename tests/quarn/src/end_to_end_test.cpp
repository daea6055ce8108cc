// A database file built, filled and read through the embedding interface,
// once driven by a test executor over a back end whose reads stay pending
// until it is stepped, once under the blocking wrapper; the rows match
// what the sqlite3 command gives for the same script, and sqlite3 reads
// the file we wrote.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "quarn_core/io/unix_io.h"
#include "tests/quarn/src/sdk_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace {

using quarn::Value;
using quarn_sdk_test::Executor;
using quarn_sdk_test::TempDir;
namespace qio = quarn_core::io;

constexpr int kRows = 300;

std::string name_of(int i) { return fmt::format("item-{:04}-{}", (i * 7919) % kRows, std::string(i % 50, 'z')); }
double score_of(int i) { return (i % 17) * 1.25; }
std::vector<uint8_t> data_of(int i) { return std::vector<uint8_t>(static_cast<size_t>(i % 5), static_cast<uint8_t>(i)); }

const char* kCreate = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)";
const char* kInsert = "INSERT INTO items(id, name, score, data) VALUES (?, ?, ?, ?)";
const char* kSelect = "SELECT id, name, score, hex(data) FROM items WHERE score > ? ORDER BY name";
constexpr double kThreshold = 10.0;

// The same script with the values written out, for the sqlite3 command.
std::string literal_script() {
  std::string sql = std::string(kCreate) + ";\nBEGIN;\n";
  for (int i = 1; i <= kRows; i++) {
    std::string hex;
    for (uint8_t b : data_of(i)) hex += fmt::format("{:02X}", b);
    sql += fmt::format("INSERT INTO items(id, name, score, data) VALUES ({}, '{}', {}, x'{}');\n", i, name_of(i),
                       score_of(i), hex);
  }
  return sql + "COMMIT;\n";
}
std::string literal_select() { return fmt::format("SELECT id, name, score, hex(data) FROM items WHERE score > {} ORDER BY name;", kThreshold); }

std::string render_row(const quarn::rows::Row& r) {
  std::string line;
  for (size_t i = 0; i < r.column_count(); i++) {
    if (i) line += '|';
    line += quarn_sdk_test::render(*r.get_value(i));
  }
  return line;
}

// Runs every operation through `run` (an executor or the blocking
// wrapper): create, insert with parameters in one transaction, query.
template <class Run>
quarn::Result<std::string> fill_and_read(const quarn::Connection& conn, Run run) {
  QUARN_TRY_VOID(run(conn.execute(kCreate)));
  QUARN_TRY_VOID(run(conn.execute("BEGIN")));
  auto ins = run(conn.prepare(kInsert));
  if (!ins) return quarn::Err(ins.error());
  for (int i = 1; i <= kRows; i++) {
    auto n = run(ins->execute(std::tuple(i, name_of(i), score_of(i), data_of(i))));
    if (!n) return quarn::Err(n.error());
    if (*n != 1) return quarn::Err(quarn::Error::general(fmt::format("insert {} changed {} rows", i, *n)));
  }
  QUARN_TRY_VOID(run(conn.execute("COMMIT")));
  return std::string();
}

template <class Run>
quarn::Result<std::string> read(const quarn::Connection& conn, Run run) {
  auto rows = run(conn.query(kSelect, std::tuple(kThreshold)));
  if (!rows) return quarn::Err(rows.error());
  std::string out;
  for (;;) {
    auto r = run(rows->next());
    if (!r) return quarn::Err(r.error());
    if (!*r) return out;
    out += render_row(**r) + "\n";
  }
}

// A read with every row lent in place, each rendered while it is lent: rows
// must neither repeat nor go missing when a read waits midway.
template <class Run>
quarn::Result<std::string> read_lent(const quarn::Connection& conn, Run run, const std::string& sql) {
  auto rows = run(conn.query(sql));
  if (!rows) return quarn::Err(rows.error());
  std::string out;
  auto visit = [&](quarn::rows::RowView row) {
    std::vector<quarn_core::Value> values;
    for (const auto& v : row) values.push_back(v.to_owned());
    out += render_row(quarn::rows::Row(std::move(values))) + "\n";
  };
  QUARN_TRY_VOID(run(rows->each(visit)));
  return out;
}

TEST(SdkEndToEnd, AsyncWithPendingReadsAndBlockingGiveSqliteRows) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string oracle = dir / "oracle.db";
  quarn_test::sqlite3_output(literal_script(), oracle);
  const std::string expected = quarn_test::sqlite3_output(literal_select(), oracle);
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 100) << expected.substr(0, 200);

  // Asynchronous: every read waits in the back end's queue until a step;
  // the executor has no reactor and relies on the waker alone.
  const std::string async_path = dir / "async.db";
  {
    Executor ex;
    auto run = [&](auto&& fut) { return ex.run(fut); };
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = ex.run(quarn::Builder(async_path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto filled = fill_and_read(*conn, run);
    ASSERT_TRUE(filled) << filled.error().to_string();
  }
  {
    // Reopened, nothing is cached: the open and the scan wait on reads.
    Executor ex;
    auto run = [&](auto&& fut) { return ex.run(fut); };
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = ex.run(quarn::Builder(async_path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto got = read(*conn, run);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected);
    // The open and every leaf of the scan waited on a read.
    EXPECT_GT(io->delayed(), 5u);
    EXPECT_GT(ex.pending, 5u);
    EXPECT_EQ(ex.unwoken, 0u);
  }
  {
    // Lent rows over the same pending reads, from a cold cache again.
    Executor ex;
    auto run = [&](auto&& fut) { return ex.run(fut); };
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = ex.run(quarn::Builder(async_path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    // The scan waits between rows (first, while nothing is cached), the
    // sorted read before its first row.
    const std::string scan = "SELECT id, name, score, hex(data) FROM items WHERE id % 3 <> 0;";
    const std::string scan_expected = quarn_test::sqlite3_output(scan, oracle);
    ASSERT_GT(std::count(scan_expected.begin(), scan_expected.end(), '\n'), 150);
    const size_t delayed_before_scan = io->delayed();
    auto scanned = read_lent(*conn, run, scan);
    ASSERT_TRUE(scanned) << scanned.error().to_string();
    EXPECT_EQ(*scanned, scan_expected);
    EXPECT_GT(io->delayed(), delayed_before_scan + 2);
    auto sorted = read_lent(*conn, run, literal_select());
    ASSERT_TRUE(sorted) << sorted.error().to_string();
    EXPECT_EQ(*sorted, expected);
    EXPECT_EQ(ex.unwoken, 0u);
  }
  {
    // The blocking wrapper over the same pending reads, with no reactor.
    auto run = [](auto&& fut) { return quarn::block_on(fut); };
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = quarn::block_on(quarn::Builder(async_path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto got = read(*conn, run);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected);
    EXPECT_GT(io->delayed(), 5u);
  }

  // Blocking, the way the memory store runs it.
  const std::string blocking_path = dir / "blocking.db";
  {
    auto run = [](auto&& fut) { return quarn::block_on(fut); };
    auto db = quarn::block_on(quarn::Builder(blocking_path).set_feature(quarn::Feature::IndexMethod, true).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto filled = fill_and_read(*conn, run);
    ASSERT_TRUE(filled) << filled.error().to_string();
    auto got = read(*conn, run);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected);
  }
  // Our files, as sqlite3 reads them.
  EXPECT_EQ(quarn_test::sqlite3_output(literal_select(), async_path), expected);
  EXPECT_EQ(quarn_test::sqlite3_output(literal_select(), blocking_path), expected);
  EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA integrity_check;", blocking_path), "ok\n");
}

// REPLACEs into a table with a unique text key, over reads that wait: each
// conflict test seeks the key's index from a cold leaf and resumes where it
// waited, the row it finds replaced, a new key or a NULL one (which never
// conflicts) inserted. The file ends as sqlite3 leaves it after the same
// statements, rowids included.
TEST(SdkEndToEnd, ReplacesWaitingOnTheirConflictSeekLeaveSqliteRows) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string ours = dir / "ours.db", theirs = dir / "theirs.db";
  // Keys as long as a hash's hex digits, some forty leaves of them.
  auto key = [](int i) { return fmt::format("{:05}-{}", i, std::string(64, 'k')); };
  std::string fill = "CREATE TABLE u(k TEXT PRIMARY KEY, v INTEGER); BEGIN;";
  for (int i = 0; i < 2000; ++i) fill += fmt::format("INSERT INTO u VALUES('{}', {});", key(2 * i), i);
  fill += "COMMIT;";
  for (const std::string& path : {ours, theirs}) quarn_test::sqlite3_output(fill, path);
  std::vector<std::string> writes;
  for (int i = 0; i < 60; ++i) {
    // Stored keys (even), new ones (odd) and ones past the last.
    const int at = i * 397 % 4400;
    writes.push_back(fmt::format("INSERT OR REPLACE INTO u VALUES('{}', {})", key(at), -i));
    if (i % 20 == 0) writes.push_back(fmt::format("INSERT OR REPLACE INTO u VALUES(NULL, {})", i));
  }
  {
    Executor ex;
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = ex.run(quarn::Builder(ours).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    const size_t delayed_at_open = io->delayed();
    for (const std::string& sql : writes) {
      auto n = ex.run(conn->execute(sql));
      ASSERT_TRUE(n) << sql << ": " << n.error().to_string();
      EXPECT_EQ(*n, 1u) << sql;
    }
    EXPECT_GT(io->delayed(), delayed_at_open + 20);
    EXPECT_EQ(ex.unwoken, 0u);
  }
  std::string script;
  for (const std::string& sql : writes) script += sql + ";";
  quarn_test::sqlite3_output(script, theirs);
  const std::string dump = "SELECT rowid, k, v FROM u ORDER BY rowid;";
  const std::string expected = quarn_test::sqlite3_output(dump, theirs);
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 2000);
  EXPECT_EQ(quarn_test::sqlite3_output(dump, ours), expected);
  EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA integrity_check;", ours), "ok\n");
}

// A locked database: the statement backs off until its deadline, answering
// pending; the blocking wrapper sleeps out each back-off instead of polling
// again at once (the waiting thread uses little of its core).
TEST(SdkEndToEnd, BlockingWrapperDrivesThroughBusyBackOff) {
  TempDir dir;
  auto db = quarn::block_on(quarn::Builder(dir / "busy.db").build());
  ASSERT_TRUE(db) << db.error().to_string();
  auto holder = db->connect();
  auto waiter = db->connect();
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(quarn::block_on(holder->execute("CREATE TABLE t(a)")));
  auto timeout = [&](int ms) {
    auto rows = quarn::block_on(waiter->query(fmt::format("PRAGMA busy_timeout = {}", ms)));
    ASSERT_TRUE(rows) << rows.error().to_string();
    while (true) {
      auto r = quarn::block_on(rows->next());
      ASSERT_TRUE(r) << r.error().to_string();
      if (!*r) break;
    }
  };

  ASSERT_TRUE(quarn::block_on(holder->execute("BEGIN IMMEDIATE")));
  ASSERT_TRUE(quarn::block_on(holder->execute("INSERT INTO t VALUES (1)")));
  timeout(100);
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto cpu_before = thread_cpu();
  auto start = std::chrono::steady_clock::now();
  auto refused = quarn::block_on(waiter->execute("INSERT INTO t VALUES (2)"));
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto busy_cpu = thread_cpu() - cpu_before;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), quarn::Error::busy("database is locked"));
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  // Spinning would spend about the whole wait on the core.
  EXPECT_LT(busy_cpu * 2, waited) << "the wait used " << std::chrono::duration<double, std::milli>(busy_cpu).count()
                                  << " ms of CPU in " << std::chrono::duration<double, std::milli>(waited).count()
                                  << " ms";

  // The holder commits while the waiter backs off: the waiter gets in.
  timeout(10000);
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto c = quarn::block_on(holder->execute("COMMIT"));
    EXPECT_TRUE(c) << c.error().to_string();
  });
  start = std::chrono::steady_clock::now();
  auto admitted = quarn::block_on(waiter->execute("INSERT INTO t VALUES (2)"));
  committer.join();
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto rows = quarn::block_on(waiter->query("SELECT count(*) FROM t"));
  ASSERT_TRUE(rows);
  auto r = quarn::block_on(rows->next());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->get_value(0), Value::integer(2));
}

}  // namespace

namespace {

// A connection's I/O hook is called with the waker on every pending step,
// after the back end's pass; its failure is the step's.
TEST(SdkEndToEnd, IoHookSeesEveryPendingStep) {
  TempDir dir;
  const std::string path = dir / "hook.db";
  {
    auto db = quarn::block_on(quarn::Builder(path).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto filled = fill_and_read(*conn, [](auto&& fut) { return quarn::block_on(fut); });
    ASSERT_TRUE(filled) << filled.error().to_string();
  }
  // Reopened each time, so that nothing is cached and the scan waits on
  // reads.
  for (const bool fail : {true, false}) {
    auto io = std::make_shared<quarn_test::DelayedReadIO>(qio::UnixIO::new_());
    auto db = quarn::block_on(quarn::Builder(path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto plain = db->connect();
    ASSERT_TRUE(plain);
    size_t calls = 0;
    auto hook = std::make_shared<const quarn::connection::IoHook>([&](const quarn::Waker&) -> quarn::Result<void> {
      ++calls;
      if (fail) return quarn::Err(quarn::Error::general("hook refused"));
      return {};
    });
    const quarn::Connection conn(plain->inner(), hook);
    Executor ex;
    auto got = read(conn, [&](auto&& fut) { return ex.run(fut); });
    if (fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), quarn::Error::general("hook refused"));
      EXPECT_EQ(calls, 1u);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_GT(ex.pending, 0u);
      EXPECT_EQ(calls, ex.pending);
    }
  }
}

// However the embedder lets go of its values, once the last connection is
// gone the log is folded into the database file: a copy of the file alone
// holds every row.
TEST(SdkEndToEnd, LastConnectionGoneLeavesEveryRowInTheFile) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  auto fill = [](const quarn::Connection& c) {
    ASSERT_TRUE(quarn::block_on(c.execute("CREATE TABLE IF NOT EXISTS t(x)")));
    ASSERT_TRUE(quarn::block_on(c.execute(
        "INSERT INTO t VALUES " + fmt::format("{}", fmt::join(std::vector<std::string>(30, "(randomblob(300))"), ", ")))));
  };
  // Database values the embedder never lets go of.
  std::vector<quarn::Database> kept;
  struct Way {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Way> ways = {
      {"everything dropped",
       [&](const std::string& path) {
         auto db = quarn::block_on(quarn::Builder(path).build());
         ASSERT_TRUE(db) << db.error().to_string();
         auto conn = db->connect();
         ASSERT_TRUE(conn);
         fill(*conn);
         fill(*conn);
       }},
      {"database kept, connections and a row stream dropped",
       [&](const std::string& path) {
         auto db = quarn::block_on(quarn::Builder(path).build());
         ASSERT_TRUE(db) << db.error().to_string();
         kept.push_back(*db);
         auto a = db->connect();
         auto b = db->connect();
         ASSERT_TRUE(a && b);
         fill(*a);
         fill(*b);
         auto rows = quarn::block_on(a->query("SELECT x FROM t"));
         ASSERT_TRUE(rows);
         ASSERT_TRUE(quarn::block_on(rows->next()));
       }},
      {"encrypted",
       [&](const std::string& path) {
         auto db = quarn::block_on(
             quarn::Builder(path).set_feature(quarn::Feature::Encryption, true).set_encryption(quarn_core::EncryptionOpts("aegis256", std::string(64, '5'))).build());
         ASSERT_TRUE(db) << db.error().to_string();
         auto conn = db->connect();
         ASSERT_TRUE(conn);
         fill(*conn);
         fill(*conn);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string path = dir / (std::string(way.name).substr(0, 8) + ".db");
    way.run(path);
    const std::string wal = path + "-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    const std::string alone = dir / "alone.db";
    std::filesystem::remove(alone);
    std::filesystem::copy_file(path, alone);
    if (std::string_view(way.name) == "encrypted") {
      auto db = quarn::block_on(
          quarn::Builder(alone).set_feature(quarn::Feature::Encryption, true).set_encryption(quarn_core::EncryptionOpts("aegis256", std::string(64, '5'))).build());
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = db->connect();
      auto rows = quarn::block_on(conn->query("SELECT count(*) FROM t"));
      ASSERT_TRUE(rows);
      auto row = quarn::block_on(rows->next());
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(quarn_sdk_test::render(*(*row)->get_value(0)), "60");
    } else {
      EXPECT_EQ(quarn_test::sqlite3_output("SELECT count(*), sum(length(x)) FROM t;", alone), "60|18000\n");
    }
  }
}

}  // namespace

namespace {

// Every statement's rows (or its error) in sqlite3's list mode, one line
// per row.
std::string rows_of(const quarn::Connection& conn, const std::vector<std::string>& sqls) {
  std::string out;
  for (const auto& sql : sqls) {
    auto rows = quarn::block_on(conn.query(sql));
    if (!rows) return out + "error: " + rows.error().to_string() + "\n";
    for (;;) {
      auto r = quarn::block_on(rows->next());
      if (!r) return out + "error: " + r.error().to_string() + "\n";
      if (!*r) break;
      out += render_row(**r) + "\n";
    }
  }
  return out;
}

// A database nothing has written yet has no page 1 in its file: reading
// the schema table (or checking it) must answer as for an empty schema,
// whatever came first and whichever connection reads, as sqlite3 does for
// the same statements on a new file; and the file stays empty until a
// write, after which the first table lands where sqlite3 reads it.
TEST(SdkEndToEnd, FreshDatabaseReadsAnEmptySchema) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::vector<std::string> reads = {"SELECT count(*) FROM sqlite_schema", "SELECT * FROM sqlite_schema",
                                          "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                                          "PRAGMA integrity_check"};
  struct Case {
    const char* name;
    bool in_memory;
    std::vector<std::string> first;
    bool second_connection;
  };
  const std::vector<Case> cases = {
      {"file", false, {}, false},
      {"memory", true, {}, false},
      {"page size set first", false, {"PRAGMA page_size=1024"}, false},
      {"header read first", false, {"PRAGMA user_version", "PRAGMA page_count"}, false},
      {"inside a transaction", false, {"BEGIN"}, false},
      {"another connection", false, {"PRAGMA schema_version"}, true},
      {"memory, another connection", true, {}, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.in_memory ? ":memory:" : dir / fmt::format("fresh{}.db", k);
    const std::string theirs = dir / fmt::format("oracle{}.db", k++);
    std::string script;
    for (const auto& s : c.first) script += s + ";\n";
    for (const auto& s : reads) script += s + ";\n";
    {
      auto db = quarn::block_on(quarn::Builder(path).build());
      ASSERT_TRUE(db) << db.error().to_string();
      auto first = db->connect();
      auto second = db->connect();
      ASSERT_TRUE(first && second);
      const quarn::Connection& r = c.second_connection ? *second : *first;
      const std::string ours_first = rows_of(*first, c.first);
      EXPECT_EQ(ours_first + rows_of(r, reads), quarn_test::sqlite3_output(script, theirs));
      if (c.in_memory) continue;
      EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(theirs));
      if (!c.first.empty() && c.first[0] == "BEGIN") {
        EXPECT_EQ(rows_of(*first, {"COMMIT"}), "");
      }
      EXPECT_EQ(rows_of(r, {"CREATE TABLE t(a)", "INSERT INTO t VALUES (7)", "SELECT name FROM sqlite_schema"}), "t\n");
    }
    EXPECT_EQ(quarn_test::sqlite3_output("SELECT name FROM sqlite_schema; SELECT * FROM t;", path), "t\n7\n");
  }
}

// A page size chosen on a database not written yet is the choosing
// connection's: the connection that writes first makes the file with its own
// choice, as sqlite3's connections do, and every other connection of the
// database then reads the file in that size.
TEST(SdkEndToEnd, ThePageSizeOfAFreshDatabaseIsTheFirstWritersChoice) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> choices;  // connection, page size
    int writer;
    int expected;
  };
  const std::vector<Case> cases = {
      {"another chose", {{0, 8192}}, 1, 4096},
      {"the writer chose", {{1, 1024}}, 1, 1024},
      {"both chose", {{0, 8192}, {1, 2048}}, 0, 8192},
      {"chosen twice", {{2, 8192}, {2, 16384}}, 2, 16384},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / fmt::format("chosen{}.db", k++);
    {
      auto db = quarn::block_on(quarn::Builder(path).build());
      ASSERT_TRUE(db) << db.error().to_string();
      std::vector<quarn::Connection> conns;
      for (int i = 0; i < 3; ++i) {
        auto conn = db->connect();
        ASSERT_TRUE(conn);
        conns.push_back(std::move(*conn));
      }
      for (const auto& [who, size] : c.choices) {
        EXPECT_EQ(rows_of(conns[who], {fmt::format("PRAGMA page_size={}", size), "PRAGMA page_size"}),
                  fmt::format("{}\n", size));
      }
      EXPECT_EQ(rows_of(conns[c.writer], {"CREATE TABLE t(a)", "INSERT INTO t VALUES (randomblob(20000))"}), "");
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows_of(conns[i], {"PRAGMA page_size", "PRAGMA integrity_check", "SELECT length(a) FROM t"}),
                  fmt::format("{}\nok\n20000\n", c.expected));
      }
      EXPECT_EQ(rows_of(conns[(c.writer + 1) % 3], {"INSERT INTO t VALUES (zeroblob(9000))"}), "");
    }
    EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA page_size; PRAGMA integrity_check; SELECT length(a) FROM t;", path),
              fmt::format("{}\nok\n20000\n9000\n", c.expected));
  }
}

}  // namespace
