// The same database work through the Unix back end, through an extension's
// file system that forwards to real files (the C test file system, every
// call finished inside the call) and in the SQLite library, in one run: a
// transaction inserting rows through one prepared statement, then a scan
// summing them. The sums must agree; the line "file system / unix" is the
// adapter's overhead.
//
//   bench_ext_vfs [rows] [rounds]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/ext/vfs_mod.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/ext/test_vfs.h"

using namespace quarn_core;

namespace {

// The insert never binds id, so each side assigns rowids itself while filling an empty table.
const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, n INTEGER)";
const char* kInsert = "INSERT INTO t(body, n) VALUES(?1, ?2)";
// Reading both n and the length of body makes the scan visit every column that was written, and
// gives one number to compare. Row 1234 adds 234 + 38 = 272.
const char* kScan = "SELECT sum(n) + sum(length(body)) FROM t";

// The text depends on i alone, so all three sides store identical rows. Its length is 34
// characters plus the digits of i.
std::string body(int64_t i) { return "a row body of modest size, number " + std::to_string(i); }

// The static is built on the first call and handed out again afterwards, so all rounds go through
// one adapter over one test record.
io::IORef file_system() {
  static io::IORef vfs = std::make_shared<ext::VfsMod>(
      reinterpret_cast<const quarn_ext::types::VfsImpl*>(test_vfs_record(1, "bench_fs")));
  return vfs;
}

// One full round: fresh file, table, inserts, commit, scan, close. All of it runs inside the
// caller's timer. The files are deleted by their plain path for either back end, which works
// because the test file system forwards to real files.
int64_t ours(const io::IORef& io, const std::string& path, int64_t rows) {
  std::remove(path.c_str());
  // A log left by the previous round must go along with its database, or it could be taken for the
  // log of the new file.
  std::remove((path + "-wal").c_str());
  auto db = bench::must(Database::open_file_with_flags(io, path, OpenFlags::Create(), {}, std::nullopt));
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, kCreate));
  // Without an explicit transaction each insert would commit by itself, and the run would measure
  // commits instead of inserts.
  bench::must(statement::execute(conn, "BEGIN"));
  auto stmt = bench::must(statement::prepare(conn, kInsert));
  for (int64_t i = 0; i < rows; ++i) {
    stmt->bind_at(1, Value::text(body(i)));
    stmt->bind_at(2, Value::integer(i % 1000));
    // An insert returns no rows, so any result other than Done just means stepping again.
    while (bench::must(stmt->step()) != vdbe::StepResult::Done) {
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  bench::must(statement::execute(conn, "COMMIT"));
  auto scan = bench::must(statement::prepare(conn, kScan));
  // An aggregate without GROUP BY yields a single row, so the loop below assigns sum once and ends
  // at the next step.
  int64_t sum = 0;
  while (bench::must(scan->step()) == vdbe::StepResult::Row) sum = scan->column_value(0).as_integer();
  scan.reset();
  (void)conn->close();
  return sum;
}

int64_t theirs(const std::string& path, int64_t rows) {
  // Only the main file needs deleting: SQLite checkpoints and removes its log when the last
  // connection closes.
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db, "PRAGMA journal_mode=WAL");
  bench::sqlite_exec(db, kCreate);
  bench::sqlite_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  for (int64_t i = 0; i < rows; ++i) {
    const std::string b = body(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since b is destroyed at the end of each pass
    // while the binding outlives the reset.
    sqlite3_bind_text(st, 1, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i % 1000);
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  // The statement must be finalized before sqlite3_close, which otherwise refuses with
  // SQLITE_BUSY.
  sqlite3_finalize(st);
  bench::sqlite_exec(db, "COMMIT");
  const int64_t sum = bench::sqlite_int(db, kScan);
  sqlite3_close(db);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/bench_ext_vfs_XXXXXX";
  if (!mkdtemp(tmpl)) bench::fail("mkdtemp");
  const std::string dir = tmpl;
  io::IORef unix_io = io::UnixIO::new_();
  int64_t sum_unix = 0, sum_vfs = 0, sum_sqlite = 0;
  // Each side has its own file, and each sum holds the result of that side's last round.
  const double unix_ms = bench::best_ms(rounds, [&] { sum_unix = ours(unix_io, dir + "/unix.db", rows); });
  const double vfs_ms = bench::best_ms(rounds, [&] { sum_vfs = ours(file_system(), dir + "/vfs.db", rows); });
  const double sqlite_ms = bench::best_ms(rounds, [&] { sum_sqlite = theirs(dir + "/sqlite.db", rows); });
  if (sum_unix != sum_vfs || sum_unix != sum_sqlite)
    bench::fail("sums differ: " + std::to_string(sum_unix) + " " + std::to_string(sum_vfs) + " " +
                std::to_string(sum_sqlite));
  const long kib_unix = bench::peak_kib_of([&] { (void)ours(unix_io, dir + "/unix.db", rows); });
  const long kib_vfs = bench::peak_kib_of([&] { (void)ours(file_system(), dir + "/vfs.db", rows); });
  const long kib_sqlite = bench::peak_kib_of([&] { (void)theirs(dir + "/sqlite.db", rows); });
  // Nothing here resets the call counters, so dividing by rounds gives an average in whole calls:
  // 17 calls over 5 rounds print as 3.
  std::printf("%lld rows inserted in one transaction, then scanned; calls through the file system per round: "
              "%lld reads, %lld writes, %lld syncs\n",
              static_cast<long long>(rows), static_cast<long long>(test_vfs_calls.reads / rounds),
              static_cast<long long>(test_vfs_calls.writes / rounds),
              static_cast<long long>(test_vfs_calls.syncs / rounds));
  bench::print_header();
  bench::print_line("unix back end", unix_ms, sqlite_ms, kib_unix, kib_sqlite);
  bench::print_line("extension file system", vfs_ms, sqlite_ms, kib_vfs, kib_sqlite);
  std::printf("file system / unix: time %.2f, memory %.2f\n", vfs_ms / unix_ms,
              static_cast<double>(kib_vfs) / static_cast<double>(kib_unix));
  std::filesystem::remove_all(dir);
  return 0;
}
