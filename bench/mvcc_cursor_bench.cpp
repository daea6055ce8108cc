// The merged cursor of the multi-version mode against the plain B-tree
// cursor over the same file and against sqlite3 (its C library, prepared
// statements), in one run: a full table scan and random rowid seeks, first
// with every row in the B-tree (an empty version store), then with a tenth
// of the rows updated by the transaction as versions in the store. All
// caches hold the whole file. The file is made by the sqlite3 command once
// and kept (default 1,000,000 rows).
//
//   bench_mvcc_cursor [rows] [path] [only]
//
// `only` runs just the work whose name contains it (for profiling).
// Prints the best of several rounds per cursor and the ratios to the plain
// B-tree cursor and to sqlite3 (below 1 means faster here).
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/value.h"
#include "bench/bench_support.h"

using namespace quarn_core;
using namespace quarn_core::mvcc::database;
using quarn_core::mvcc::cursor::MvccLazyCursor;
using quarn_core::storage::BTreeCursor;

namespace {

using bench::best_ms;
using bench::fail;
using bench::must;
using bench::now_ms;

constexpr int64_t kCachePages = 262144;  // 1 GiB of 4 KiB pages: the whole file

void make_file(const std::string& path, int64_t rows) {
  std::remove(path.c_str());
  const std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(a INTEGER, b TEXT);\n"
                          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" +
                          std::to_string(rows) +
                          ")\nINSERT INTO t SELECT i*2, printf('key%09d', (i*7919) % 1000000007) FROM s;\n";
  const std::string script = path + ".sql";
  std::ofstream(script) << sql;
  if (std::system(("sqlite3 '" + path + "' < '" + script + "'").c_str()) != 0) fail("sqlite3 failed");
  std::remove(script.c_str());
}

int64_t table_root(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 't'", -1, &st, nullptr);
  int64_t root = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return root;
}

struct Sums {
  int64_t scan = 0, seeks = 0;
};

// One cursor's scan and seeks, summing what they read.
template <class C>
struct CursorWork {
  io::IO& io;
  C& c;
  Sums sums;

  void scan() {
    int64_t sum = 0;
    must(io::drive(io, [&] { return c.rewind(); }));
    while (c.has_record()) {
      const int64_t id = *must(io::drive(io, [&] { return c.rowid(); })).value();
      const ImmutableRecord* rec = must(io::drive(io, [&] { return c.record(); })).value();
      auto [a, b] = *rec->get_two_values(0, 1);
      sum += id + a.as_integer() + static_cast<int64_t>(b.as_text().size());
      must(io::drive(io, [&] { return c.next(); }));
    }
    sums.scan = sum;
  }
  void seeks(const std::vector<int64_t>& rowids) {
    int64_t sum = 0;
    for (int64_t r : rowids) {
      if (must(io::drive(io, [&] { return c.seek(SeekKey::table_rowid(r), SeekOp::ge(true)); })).value() !=
          SeekResult::Found)
        continue;
      const ImmutableRecord* rec = must(io::drive(io, [&] { return c.record(); })).value();
      auto [a, b] = *rec->get_two_values(0, 1);
      sum += a.as_integer() + static_cast<int64_t>(b.as_text().size());
    }
    sums.seeks = sum;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/quarn_bench_mvcc_cursor_" + std::to_string(rows) + ".db";
  const std::string only = argc > 3 ? argv[3] : "";
  if (!std::ifstream(path).good()) {
    std::printf("making %s with %lld rows...\n", path.c_str(), static_cast<long long>(rows));
    make_file(path, rows);
  }
  const int kSeeks = 200000;
  const int kRounds = 3;
  std::mt19937_64 rng(1);
  std::vector<int64_t> rowids(kSeeks);
  for (auto& r : rowids) r = static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)) + 1;
  const int64_t root = table_root(path);

  // sqlite3
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  const std::string pragmas = "PRAGMA cache_size=-" + std::to_string(kCachePages * 4) + "; PRAGMA mmap_size=0;";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt *scan_st = nullptr, *seek_st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, a, b FROM t", -1, &scan_st, nullptr);
  sqlite3_prepare_v2(db, "SELECT a, b FROM t WHERE rowid = ?", -1, &seek_st, nullptr);
  Sums theirs;
  auto sqlite_scan = [&] {
    int64_t sum = 0;
    while (sqlite3_step(scan_st) == SQLITE_ROW)
      sum += sqlite3_column_int64(scan_st, 0) + sqlite3_column_int64(scan_st, 1) + sqlite3_column_bytes(scan_st, 2);
    sqlite3_reset(scan_st);
    theirs.scan = sum;
  };
  auto sqlite_seeks = [&] {
    int64_t sum = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t r : rowids) {
      sqlite3_bind_int64(seek_st, 1, r);
      if (sqlite3_step(seek_st) == SQLITE_ROW) sum += sqlite3_column_int64(seek_st, 0) + sqlite3_column_bytes(seek_st, 1);
      sqlite3_reset(seek_st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    theirs.seeks = sum;
  };

  // Our pager, store and cursors over the same file.
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  storage::PagerSetup setup;
  setup.io = io;
  setup.file = must(io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false));
  setup.arena_bytes = 1 << 24;
  setup.cache_pages = kCachePages;
  std::shared_ptr<storage::Pager> pager = must(storage::open_pager(std::move(setup)));
  mvcc::MvStoreOpenArgs args;
  args.io = io;
  args.path = path;
  args.flags = io::OpenFlags::Create();
  std::shared_ptr<MvStore> store = must(open_version_store(args));
  const MVTableId table{-root};
  if (!store->table_id_to_rootpage.insert(table, RootEntry{static_cast<uint64_t>(root), 0, kAllOnes, 0, 0}))
    fail("out of memory");
  const uint64_t plain_tx = must(store->begin_tx_with_schema_generation(*pager, std::nullopt));
  const uint64_t versions_tx = must(store->begin_tx_with_schema_generation(*pager, std::nullopt));

  std::unique_ptr<BTreeCursor> btree = must(BTreeCursor::new_(pager, root));
  std::unique_ptr<MvccLazyCursor> plain = must(MvccLazyCursor::new_(store, plain_tx, root, nullptr, must(BTreeCursor::new_(pager, root))));
  std::unique_ptr<MvccLazyCursor> versioned =
      must(MvccLazyCursor::new_(store, versions_tx, root, nullptr, must(BTreeCursor::new_(pager, root))));
  CursorWork<BTreeCursor> b{*io, *btree, {}};
  CursorWork<MvccLazyCursor> m{*io, *plain, {}};
  CursorWork<MvccLazyCursor> mv{*io, *versioned, {}};
  must(pager->begin_read_tx());

  std::printf("%lld rows, cache %lld pages each side, %d seeks per round; mvcc: empty store, mvcc+v: %lld rows "
              "updated by the cursor's transaction\n",
              static_cast<long long>(rows), static_cast<long long>(kCachePages), kSeeks,
              static_cast<long long>((rows + 9) / 10));
  std::printf("%-14s %10s %10s %10s %10s   %s\n", "", "btree ms", "mvcc ms", "mvcc+v ms", "sqlite3 ms",
              "ratios mvcc/btree mvcc/sqlite3 mvcc+v/btree mvcc+v/sqlite3");
  struct Work {
    const char* what;
    std::function<void()> btree, mvcc, mvcc_versions, sqlite;
    double tb = 0, tm = 0, tv = 0, ts = 0;
  } work[] = {
      {"scan", [&] { b.scan(); }, [&] { m.scan(); }, [&] { mv.scan(); }, sqlite_scan},
      {"rowid seeks", [&] { b.seeks(rowids); }, [&] { m.seeks(rowids); }, [&] { mv.seeks(rowids); }, sqlite_seeks},
  };
  auto wanted = [&](const Work& w) { return only.empty() || std::string(w.what).find(only) != std::string::npos; };
  // Every row in the B-tree, nothing in the store.
  for (auto& w : work) {
    if (!wanted(w)) continue;
    w.btree(), w.mvcc(), w.sqlite();  // warm the caches
    w.tb = best_ms(kRounds, w.btree);
    w.tm = best_ms(kRounds, w.mvcc);
    w.ts = best_ms(kRounds, w.sqlite);
  }
  // A tenth of the rows updated by the second transaction: versions in the
  // store that shadow their B-tree rows for it (the first transaction does
  // not see them, and is not timed again).
  for (int64_t id = 1; id <= rows; id += 10) {
    std::vector<Value> v{Value::integer(id * 2 + 1), Value::text("upd" + std::to_string(id))};
    const ImmutableRecord rec = must(ImmutableRecord::from_values(v));
    must(store->insert_to_table_or_index(versions_tx, must(Row::new_table_row_in(RowID{table, id}, rec.get_payload(), 2)),
                                         false, table));
  }
  for (auto& w : work) {
    if (!wanted(w)) continue;
    w.mvcc_versions();
    w.tv = best_ms(kRounds, w.mvcc_versions);
    std::printf("%-14s %10.1f %10.1f %10.1f %10.1f   %.2f %.2f %.2f %.2f\n", w.what, w.tb, w.tm, w.tv, w.ts,
                w.tm / w.tb, w.tm / w.ts, w.tv / w.tb, w.tv / w.ts);
  }
  pager->end_read_tx();
  if (only.empty() && (b.sums.scan != theirs.scan || m.sums.scan != theirs.scan || b.sums.seeks != theirs.seeks ||
                       m.sums.seeks != theirs.seeks))
    fail("results differ from sqlite3's");
  sqlite3_finalize(scan_st);
  sqlite3_finalize(seek_st);
  sqlite3_close(db);
  std::remove((path.substr(0, path.size() - 3) + ".db-log").c_str());
  return 0;
}
