// B-tree read side against sqlite3 (its C library, prepared statements) on
// the same file, in one run: a full table scan, random rowid lookups and
// random index seeks. Each round of lookups or seeks runs inside one read
// transaction on both sides; both caches hold the whole file. The file is
// made by the sqlite3 command once and kept (default 2,000,000 rows).
//
//   bench_btree [rows] [path] [only]
//
// `only` runs just the work whose name contains it, without the memory
// measurement (for profiling).
//
// Prints the best of several rounds for each side, the ratio (ours /
// sqlite3; below 1 means faster here) and the peak memory of each side,
// measured by running that side alone in a child process.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/key_info.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

using bench::best_ms;
using bench::fail;

using quarn_core::io::drive;
// Runs one cursor step to its end through drive. The return type is the step's own, so the caller
// still gets a wrapped result, which must below takes apart.
template <class F>
auto block(io::IO& io, F&& step) -> decltype(step()) {
  return drive(io, std::forward<F>(step));
}
// Unlike bench::must, this takes off two layers: the error wrapper, then the value() of what it
// holds. A step whose value type is void returns nothing, so must can also stand alone as a
// statement.
template <class R>
auto must(R&& r) {
  if (!r) fail(r.error().to_string());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r).value();
}

// Has to build the same text as the printf in make_file, or the index seeks would look for keys
// that column b doesn't hold. For i = 1 it gives key000007919; for i = 126280 the product
// 1000011320 wraps to 11313, giving key000011313.
std::string key_text(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%09lld", static_cast<long long>((i * 7919) % 1000000007));
  return buf;
}

// Row i gets rowid i, a = 2i and the key text of i. Every thousandth row carries a 6000-byte blob,
// too large for one 4096-byte page, so the table also has rows with overflow pages. No step reads
// column c, but the scan has to pass over those rows.
void make_file(const std::string& path, int64_t rows) {
  std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(a INTEGER, b TEXT, c);\n"
                    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" +
                    std::to_string(rows) +
                    ")\nINSERT INTO t SELECT i*2, printf('key%09d', (i*7919) % 1000000007), "
                    "CASE WHEN i % 1000 = 0 THEN zeroblob(6000) ELSE i * 0.5 END FROM s;\n"
                    "CREATE INDEX ib ON t(b);\n";
  bench::make_sqlite_file(path, sql);
}

// Both sides use the same cache size: the whole file fits.
constexpr int64_t kCachePages = 262144;  // 1 GiB of 4 KiB pages

// Each sum depends on the rows a step found, so equal sums on both sides show that the engines
// read the same data. It also keeps the reads from being idle work.
struct Checks {
  int64_t scan = 0, rowids = 0, index = 0;
  bool operator==(const Checks&) const = default;
};

// One engine's side of the work: the three measured steps and their sums.
struct Side {
  std::function<void()> scan, rowids, index;
  // Overwritten by each run of a step, not added to, so repeated rounds leave the sums of a single
  // pass.
  Checks checks;
  std::function<void()> close;
};

// The closures keep references to `rowids` and `keys`, so both vectors must outlive the returned
// side. The statements are prepared here once, which keeps parsing and planning out of the timed
// steps.
std::shared_ptr<Side> sqlite_side(const std::string& path, const std::vector<int64_t>& rowids,
                                  const std::vector<std::string>& keys) {
  auto side = std::make_shared<Side>();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  // A negative cache_size counts KiB: 262144 pages * 4 = 1048576 KiB, or 1 GiB. With mmap off,
  // pages go through that cache.
  const std::string pragmas = "PRAGMA cache_size=-" + std::to_string(kCachePages * 4) + "; PRAGMA mmap_size=0;";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt *scan_st, *rowid_st, *index_st;
  sqlite3_prepare_v2(db, "SELECT rowid, a, b FROM t", -1, &scan_st, nullptr);
  sqlite3_prepare_v2(db, "SELECT a, b FROM t WHERE rowid = ?", -1, &rowid_st, nullptr);
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE b >= ? ORDER BY b LIMIT 1", -1, &index_st, nullptr);
  // A plain pointer, because a closure stored in the Side that held its shared_ptr would keep the
  // Side alive forever. Copies of the closures are therefore valid only while the Side exists.
  Side* sp = side.get();
  auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  };
  side->scan = [=] {
    int64_t sum = 0;
    // The first row adds rowid 1, a = 2 and 12 bytes of text, 15 in all; our side must add the
    // same three parts.
    while (sqlite3_step(scan_st) == SQLITE_ROW)
      sum += sqlite3_column_int64(scan_st, 0) + sqlite3_column_int64(scan_st, 1) + sqlite3_column_bytes(scan_st, 2);
    sqlite3_reset(scan_st);
    sp->checks.scan = sum;
  };
  // BEGIN makes the first statement's read transaction last until COMMIT,
  // as one read transaction does on our side.
  side->rowids = [=, &rowids] {
    int64_t sum = 0;
    exec("BEGIN");
    for (int64_t r : rowids) {
      sqlite3_bind_int64(rowid_st, 1, r);
      if (sqlite3_step(rowid_st) == SQLITE_ROW) sum += sqlite3_column_int64(rowid_st, 0) + sqlite3_column_bytes(rowid_st, 1);
      // The reset has to come before the next bind, which SQLite refuses on a statement still in
      // the middle of a run.
      sqlite3_reset(rowid_st);
    }
    exec("COMMIT");
    sp->checks.rowids = sum;
  };
  side->index = [=, &keys] {
    int64_t sum = 0;
    exec("BEGIN");
    for (const auto& k : keys) {
      // SQLITE_STATIC makes SQLite read the key in place instead of copying it, which holds
      // because `keys` is neither changed nor freed while the statement is in use.
      sqlite3_bind_text(index_st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(index_st) == SQLITE_ROW) sum += sqlite3_column_int64(index_st, 0);
      sqlite3_reset(index_st);
    }
    exec("COMMIT");
    sp->checks.index = sum;
  };
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  side->close = [=] {
    sqlite3_finalize(scan_st);
    sqlite3_finalize(rowid_st);
    sqlite3_finalize(index_st);
    sqlite3_close(db);
  };
  return side;
}

// Our cursors are opened by root page number, so the numbers are looked up through sqlite3
// beforehand. A name that isn't in the schema leaves its number at 0.
std::pair<int64_t, int64_t> root_pages(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  int64_t root_t = 0, root_ib = 0;
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT name, rootpage FROM sqlite_schema", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (name == "t") root_t = sqlite3_column_int64(st, 1);
    if (name == "ib") root_ib = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return {root_t, root_ib};
}

// The scan and the rowid lookups share one table cursor. Each positions it afresh, by rewind or
// seek, so the steps can run in any order and any number of times. The closures hold shared_ptrs
// to the pager, the I/O object and the cursors, which keeps these alive as long as the steps.
std::shared_ptr<Side> our_side(const std::string& path, std::pair<int64_t, int64_t> roots,
                               const std::vector<int64_t>& rowids, const std::vector<std::string>& keys) {
  auto side = std::make_shared<Side>();
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  auto opened = io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false);
  if (!opened) fail(opened.error().to_string());
  PagerSetup setup;
  setup.io = io;
  setup.file = *opened;
  setup.arena_bytes = 1 << 24;
  setup.cache_pages = kCachePages;
  auto made = open_pager(std::move(setup));
  if (!made) fail(made.error().to_string());
  std::shared_ptr<Pager> pager = *made;
  std::shared_ptr<BTreeCursor> table = *BTreeCursor::new_(pager, roots.first);
  // One default key column, matching ib, which indexes b alone.
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  std::shared_ptr<BTreeCursor> index = *BTreeCursor::new_index(pager, roots.second, info);
  Side* sp = side.get();
  side->scan = [=] {
    int64_t sum = 0;
    must(pager->begin_read_tx());
    must(block(*io, [&] { return table->rewind(); }));
    while (table->has_record()) {
      int64_t id = *must(block(*io, [&] { return table->rowid(); }));
      const ImmutableRecord* rec = must(block(*io, [&] { return table->record(); }));
      auto [a, b] = *rec->get_two_values(0, 1);
      sum += id + a.as_integer() + static_cast<int64_t>(b.as_text().size());
      must(block(*io, [&] { return table->next(); }));
    }
    pager->end_read_tx();
    sp->checks.scan = sum;
  };
  side->rowids = [=, &rowids] {
    int64_t sum = 0;
    must(pager->begin_read_tx());
    for (int64_t r : rowids) {
      // A rowid that isn't found adds nothing, just as the sqlite3 side adds nothing when its step
      // returns no row.
      if (must(block(*io, [&] { return table->seek(SeekKey::table_rowid(r), SeekOp::ge(true)); })) != SeekResult::Found)
        continue;
      const ImmutableRecord* rec = must(block(*io, [&] { return table->record(); }));
      auto [a, b] = *rec->get_two_values(0, 1);
      sum += a.as_integer() + static_cast<int64_t>(b.as_text().size());
    }
    pager->end_read_tx();
    sp->checks.rowids = sum;
  };
  side->index = [=, &keys] {
    int64_t sum = 0;
    must(pager->begin_read_tx());
    for (const auto& k : keys) {
      // Declared outside the lambda so that the span stays valid for the whole seek, however often
      // the step is called.
      ValueRef key = ValueRef::text(k);
      auto r = must(block(*io, [&] { return index->seek_values(std::span(&key, 1), SeekOp::ge(false)); }));
      // On TryAdvance the cursor isn't yet on the entry wanted, and one next() moves it there. If
      // no record follows, has_record is false and nothing is added, like a LIMIT 1 query without
      // a row.
      if (r == SeekResult::TryAdvance) must(block(*io, [&] { return index->next(); }));
      if (index->has_record()) sum += *must(block(*io, [&] { return index->rowid(); }));
    }
    pager->end_read_tx();
    sp->checks.index = sum;
  };
  side->close = [] {};
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 2000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/quarn_bench_btree_" + std::to_string(rows) + ".db";
  // Only the file's existence is checked. A path given on the command line is used as it is, and
  // `rows` then just sets the range that ids are drawn from.
  if (!std::ifstream(path).good()) {
    std::printf("making %s with %lld rows...\n", path.c_str(), static_cast<long long>(rows));
    make_file(path, rows);
  }
  const int kSeeks = 200000;
  const int kRounds = 3;
  // The fixed seed gives the same lookups in every run with the same row count, so timings of
  // different runs can be compared.
  std::mt19937_64 rng(1);
  std::vector<int64_t> rowids(kSeeks);
  // The remainder lies in 0 to rows - 1, so adding 1 gives the rowids make_file assigns: with
  // 2000000 rows, 0 becomes 1 and 1999999 becomes 2000000.
  for (auto& r : rowids) r = static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)) + 1;
  std::vector<std::string> keys(kSeeks);
  for (auto& k : keys) k = key_text(static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)) + 1);
  const auto roots = root_pages(path);

  const std::string only = argc > 3 ? argv[3] : "";
  // Peak memory first, each side alone in a fresh child doing all three steps.
  long base_kib = 0, ours_kib = 0, theirs_kib = 0;
  // Done before this process opens either engine, since a forked child would inherit caches
  // already filled. Each child opens its own side, so the cost of opening counts too.
  if (only.empty()) {
    // The cost of a child that does nothing, printed for reference and not subtracted from either
    // side.
    base_kib = bench::peak_kib_of([] {});
    ours_kib = bench::peak_kib_of([&] {
      auto s = our_side(path, roots, rowids, keys);
      s->scan(), s->rowids(), s->index();
    });
    theirs_kib = bench::peak_kib_of([&] {
      auto s = sqlite_side(path, rowids, keys);
      s->scan(), s->rowids(), s->index();
      s->close();
    });
  }

  // Both must stay alive until the end of main: the closures copied into `work` write their sums
  // through plain pointers into these objects.
  auto here = our_side(path, roots, rowids, keys);
  auto there = sqlite_side(path, rowids, keys);
  struct Row {
    const char* what;
    std::function<void()> ours, theirs;
  } work[] = {
      {"full table scan", here->scan, there->scan},
      {"random rowid lookups", here->rowids, there->rowids},
      {"random index seeks", here->index, there->index},
  };
  std::printf("%lld rows, page size 4096, cache %lld pages each side, %d lookups per round\n",
              static_cast<long long>(rows), static_cast<long long>(kCachePages), kSeeks);
  std::printf("%-22s %12s %12s %8s\n", "", "here ms", "sqlite3 ms", "ratio");
  for (auto& w : work) {
    if (!only.empty() && std::string(w.what).find(only) == std::string::npos) continue;
    // This untimed run also fills in the checks compared at the end.
    w.ours();  // warm the caches
    w.theirs();
    double a = best_ms(kRounds, w.ours);
    double b = best_ms(kRounds, w.theirs);
    std::printf("%-22s %12.1f %12.1f %8.2f\n", w.what, a, b, a / b);
  }
  if (only.empty()) {
    std::printf("%-22s %12.1f %12.1f %8.2f   (MiB; an idle child: %.1f)\n", "peak memory", ours_kib / 1024.0,
                theirs_kib / 1024.0, static_cast<double>(ours_kib) / static_cast<double>(theirs_kib),
                base_kib / 1024.0);
  }
  // A step left out by `only` has sum 0 on both sides, so it can't cause a mismatch. The sums come
  // from this process; those of the memory children are lost when they exit.
  if (!(here->checks == there->checks)) fail("results differ from sqlite3's");
  there->close();
  return 0;
}
