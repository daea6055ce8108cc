// Memory of a long-running store in the multi-version mode with passive
// checkpoints: a table of `rows` rows (made by sqlite3), then `rounds`
// rounds of one UPDATE of every `every`th row followed by PRAGMA
// wal_checkpoint(PASSIVE); there, in the SQLite library, the same rounds on
// the same file in WAL mode. Both sides run with synchronous NORMAL, their
// default page caches and no automatic checkpoint, each in a child process
// of its own, and must end with equal rows.
//
//   bench_mvcc_passive_memory [rows] [rounds] [every] [dir]
//                              (default 200,000, 30, 10, /tmp)
//
// Prints, after each round, the versions the store holds and the resident
// memory of each side (what the run added over the side's resident memory
// right after it opened the file), then the time of all rounds. A store
// that never frees what the checkpoints copied grows by one round's
// versions each round; one that frees them stays flat.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <malloc.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxRounds = 64;

struct Run {
  std::array<long, kMaxRounds> rss_kib{};
  std::array<long, kMaxRounds> versions{};
  double ms = 0;
  char check[96] = {};
};

std::string update_sql(int round, int64_t every) {
  return "UPDATE t SET b = 'round " + std::to_string(round) + " ' || a WHERE a % " + std::to_string(every) + " = 0";
}
const char* const kCheck = "SELECT count(*) || ':' || total(length(b)) || ':' || total(a) FROM t";

void keep_check(Run& r, const std::string& s) { std::snprintf(r.check, sizeof r.check, "%s", s.c_str()); }

long resident_kib() {
  ::malloc_trim(0);
  return bench::proc_status_kib("VmRSS");
}

Run run_ours(const std::string& path, int rounds, int64_t every) {
  Run out;
  DatabaseOptions opts;
  opts.enable_mvcc_passive_checkpoint = 1;
  auto db = bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), opts, std::nullopt));
  auto conn = bench::must(db->connect());
  for (const char* q : {"PRAGMA journal_mode = 'mvcc'", "PRAGMA mvcc_checkpoint_threshold = -1",
                        "PRAGMA synchronous = NORMAL"}) {
    bench::must(statement::execute(conn, q));
  }
  auto store = db->mv_store()->versions();
  const long base = resident_kib();
  const double t0 = bench::now_ms();
  for (int r = 0; r < rounds; ++r) {
    bench::must(statement::execute(conn, update_sql(r, every)));
    auto row = bench::must(bench::must(statement::prepare(conn, "PRAGMA wal_checkpoint(PASSIVE)"))->run_collect_rows());
    if (row.at(0).at(0).as_integer() != 0) bench::fail("checkpoint busy");
    out.versions[r] = static_cast<long>(store->live_version_count_approx.load());
    out.rss_kib[r] = resident_kib() - base;
  }
  out.ms = bench::now_ms() - t0;
  auto rows = bench::must(bench::must(statement::prepare(conn, kCheck))->run_collect_rows());
  keep_check(out, std::string(rows.at(0).at(0).as_text().as_str()));
  (void)conn->close();
  return out;
}

Run run_sqlite(const std::string& path, int rounds, int64_t every) {
  Run out;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;");
  (void)bench::sqlite_int(db, "SELECT count(*) FROM t");  // the schema read, as the other side's open does
  const long base = resident_kib();
  const double t0 = bench::now_ms();
  for (int r = 0; r < rounds; ++r) {
    bench::sqlite_exec(db, update_sql(r, every).c_str());
    bench::sqlite_exec(db, "PRAGMA wal_checkpoint(PASSIVE)");
    out.rss_kib[r] = resident_kib() - base;
  }
  out.ms = bench::now_ms() - t0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kCheck, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  if (sqlite3_step(st) == SQLITE_ROW) keep_check(out, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 30, 1, kMaxRounds);
  const int64_t every = argc > 3 ? std::atoll(argv[3]) : 10;
  const std::string dir = argc > 4 ? argv[4] : "/tmp";
  const std::string base = dir + "/bench_mvcc_passive_memory.db";
  (void)mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);

  bench::make_sqlite_file(base, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                                    std::to_string(n) +
                                    ") INSERT INTO t SELECT i, 'a remembered fact of modest size ' || i FROM s;");
  const std::string ours_path = bench::fresh_copy(base, "ours");
  fs::remove(ours_path + "-log");
  const std::string sqlite_path = bench::fresh_copy(base, "sqlite");
  const Run ours = bench::in_child<Run>([&] { return run_ours(ours_path, rounds, every); });
  const Run theirs = bench::in_child<Run>([&] { return run_sqlite(sqlite_path, rounds, every); });
  if (std::strcmp(ours.check, theirs.check) != 0)
    bench::fail(std::string("rows differ: ") + ours.check + " vs " + theirs.check);

  std::printf("%d rounds of updating %lld of %lld rows, each followed by a passive checkpoint (%s)\n", rounds,
              static_cast<long long>(n / every), static_cast<long long>(n), ours.check);
  std::printf("%6s %12s %14s %14s\n", "round", "versions", "here KiB", "sqlite3 KiB");
  for (int r = 0; r < rounds; ++r) {
    std::printf("%6d %12ld %14ld %14ld\n", r + 1, ours.versions[r], ours.rss_kib[r], theirs.rss_kib[r]);
  }
  long ours_peak = 0;
  long theirs_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    ours_peak = std::max(ours_peak, ours.rss_kib[r]);
    theirs_peak = std::max(theirs_peak, theirs.rss_kib[r]);
  }
  bench::print_header();
  bench::print_line("updates + passive checkpoints", ours.ms, theirs.ms, ours_peak, theirs_peak);
  bench::remove_copies(base);
  return 0;
}
