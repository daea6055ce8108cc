// What a cached page costs in memory, measured rather than counted: the
// peak memory (the meter) of a child that opens a file cold and scans a
// table many times larger than its cache, at two budgets of cache_size in
// KiB (1000 and 3000 unless given: both within the 3 MiB of page slots a
// database's pool maps, past which page bytes come from the heap), here and
// in the SQLite library. Both caches fill whole at either
// budget, so the difference of the two peaks is what the larger budget's
// extra pages cost: a cache that counts each page's whole cost against its
// budget (bytes, page object, entry, map) grows by the budgets' difference
// and no more. Ours also prints the pages each budget holds and the bytes
// a page took by the meter beside its 4096.
//
//   bench_page_cache [rows] [small KiB] [large KiB]
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/storage/page_cache.h"

using namespace quarn_core;

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const long small_kib = argc > 2 ? std::atol(argv[2]) : 1000;
  const long large_kib = argc > 3 ? std::atol(argv[3]) : 3000;
  const std::string path = "/tmp/quarn_bench_page_cache_" + std::to_string(getpid()) + ".db";
  // Rows of a few hundred bytes: some 8,000 pages of 4 KiB for 100k rows.
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE g(seq INTEGER PRIMARY KEY, body BLOB);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) + ") INSERT INTO g SELECT i, randomblob(200 + i % 201) FROM c;");
  const std::string scan = "SELECT sum(length(body)) FROM g";

  auto ours = [&](long kib) {
    int64_t sum = 0;
    const long peak = bench::peak_kib_of([&] {
      auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(),
                                                           {}, std::nullopt));
      auto conn = bench::must(db->connect());
      bench::must(statement::execute(conn, "PRAGMA cache_size = -" + std::to_string(kib)));
      auto stmt = bench::must(statement::prepare(conn, scan));
      while (bench::must(stmt->step()) == vdbe::StepResult::Row) sum += stmt->column_value(0).as_integer();
      bench::must(stmt->reset());
      stmt.reset();
      (void)conn->close();
    });
    return peak;
  };
  auto theirs = [&](long kib) {
    return bench::peak_kib_of([&] {
      sqlite3* db = bench::open_sqlite_read_only(path, "PRAGMA cache_size = -" + std::to_string(kib));
      (void)bench::sqlite_int(db, scan);
      sqlite3_close(db);
    });
  };
  const long ours_small = ours(small_kib), ours_large = ours(large_kib);
  const long theirs_small = theirs(small_kib), theirs_large = theirs(large_kib);
  const size_t pages_small = storage::PageCache::pages_within_bytes(uint64_t(small_kib) * 1024, 4096);
  const size_t pages_large = storage::PageCache::pages_within_bytes(uint64_t(large_kib) * 1024, 4096);
  std::printf("cold scan of %lld rows, peak memory:\n", static_cast<long long>(rows));
  std::printf("  cache_size -%ld: ours %ld KiB (%zu pages), sqlite3 %ld KiB\n", small_kib, ours_small, pages_small,
              theirs_small);
  std::printf("  cache_size -%ld: ours %ld KiB (%zu pages), sqlite3 %ld KiB\n", large_kib, ours_large, pages_large,
              theirs_large);
  const long ours_delta = ours_large - ours_small, theirs_delta = theirs_large - theirs_small;
  std::printf("  the extra %ld KiB of budget: ours +%ld KiB, %.0f bytes a page beyond its 4096; sqlite3 +%ld KiB\n",
              large_kib - small_kib, ours_delta,
              pages_large > pages_small ? double(ours_delta) * 1024 / double(pages_large - pages_small) - 4096 : 0.0,
              theirs_delta);
  bench::remove_copies(path);
  return 0;
}
