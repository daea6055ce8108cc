// Random workloads of inserts, overwrites and deletes on a table and its
// index, committed through the pager and the log; sqlite3 must find the
// result sound and holding exactly the rows of an in-memory model.
#include <gtest/gtest.h>

#include <cstdlib>

#include "btree_test_harness.h"
#include "btree_write_test_harness.h"
#include "quarn_core/storage/btree_integrity.h"

namespace btree_write_test {
namespace {

struct Workload {
  const char* name;
  uint32_t page_size;
  size_t ops;
  // Runs: ascending runs of rowids, each from a random start, so that most
  // land in a gap between old keys at a leaf's right edge.
  // Wide: rowids of every stored length, 1 to 9 bytes (negatives take 9).
  enum class Keys { Ascending, Descending, Random, Dense, Runs, Wide } keys;
  int insert_pct, overwrite_pct;  // the rest deletes
  size_t max_text;                // upper bound of the text lengths drawn
  size_t ops_per_commit;
  bool delayed_reads = false;  // every page read stays pending until waited for
  // The indexed text starts with the rowid, so that index entries arrive in
  // the order of the rowids (appends stay on the right-most leaf).
  bool text_follows_rowid = false;
};

size_t draw_len(std::mt19937_64& rng, size_t max_text) {
  static const size_t kLens[] = {0, 1, 3, 20, 60, 150, 400, 1000, 3000, 9000, 20000};
  for (;;) {
    size_t l = kLens[rng() % std::size(kLens)];
    if (l <= max_text) return l;
  }
}

std::string draw_text(std::mt19937_64& rng, const Workload& w, int64_t rowid) {
  std::string tail = make_text(rng, draw_len(rng, w.max_text));
  return w.text_follows_rowid ? fmt::format("{:012}", rowid + 100000000) + tail : tail;
}

// Our checks of what the writer left (the model, the integrity check), then
// sqlite3's of the closed file.
void expect_sound_and_equal_to_model(Db& db, Writer& wr, const auto& roots, const fs::path& path) {
  ASSERT_TRUE(db.pager->begin_read_tx());
  auto check = wr.check_against_model();
  ASSERT_TRUE(check) << check.error().to_string();
  EXPECT_EQ(*check, "");
  auto findings = integrity_check(*db.pager, {1, roots.at("t"), roots.at("i")}, 100);
  ASSERT_TRUE(findings) << findings.error().to_string();
  EXPECT_EQ(format_integrity_check_result(*findings), std::nullopt);
  db.pager->end_read_tx();
  wr.table.reset();
  wr.index.reset();
  db.close();
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite(path, kRowsQuery), expected_rows(wr.model));
}

class BTreeWriteWorkload : public ::testing::TestWithParam<Workload> {};

TEST_P(BTreeWriteWorkload, SqliteFindsTheFileSoundAndEqualToTheModel) {
  Workload w = GetParam();
  // Longer runs by hand: QUARN_BTREE_WRITE_SCALE=10.
  if (const char* k = std::getenv("QUARN_BTREE_WRITE_SCALE")) w.ops *= static_cast<size_t>(std::max(1, std::atoi(k)));
  TempDir dir;
  fs::path path = dir / "w.db";
  ASSERT_EQ(sqlite(path, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                                     " CREATE INDEX i ON t(b);",
                                     w.page_size)),
            "wal");
  auto r = roots(path);
  std::mt19937_64 rng(w.page_size * 7919 + w.ops);
  {
    std::shared_ptr<io::IO> backend;
    if (w.delayed_reads) backend = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
    Db db(path, 4096, {}, w.delayed_reads ? 64 : kDefaultPageCacheSize, backend);
    Writer wr(db, r.at("t"), r.at("i"));
    db.begin();
    int64_t next_rowid = 1;
    int64_t run_left = 0;
    for (size_t op = 0; op < w.ops; ++op) {
      const int dice = static_cast<int>(rng() % 100);
      Result<void> res;
      if (wr.model.empty() || dice < w.insert_pct) {
        int64_t rowid = 0;
        switch (w.keys) {
          case Workload::Keys::Ascending: rowid = next_rowid++; break;
          case Workload::Keys::Descending: rowid = -(next_rowid++); break;
          case Workload::Keys::Random: rowid = static_cast<int64_t>(rng() % 1000000) - 500000; break;
          case Workload::Keys::Dense: rowid = static_cast<int64_t>(rng() % 3000); break;
          case Workload::Keys::Runs:
            if (run_left-- <= 0) {
              next_rowid = static_cast<int64_t>(rng() % 1000000) * 1000;
              run_left = 60;
            }
            rowid = next_rowid++;
            break;
          case Workload::Keys::Wide: {
            const auto magnitude = static_cast<int64_t>(rng() >> (1 + rng() % 63));
            rowid = rng() % 4 == 0 ? -magnitude - 1 : magnitude;
            break;
          }
        }
        res = wr.put(rowid, static_cast<int64_t>(rng() % 1000), draw_text(rng, w, rowid));
      } else {
        auto it = wr.model.begin();
        std::advance(it, static_cast<long>(rng() % wr.model.size()));
        if (dice < w.insert_pct + w.overwrite_pct)
          res = wr.put(it->first, static_cast<int64_t>(rng() % 1000), draw_text(rng, w, it->first));
        else
          res = wr.erase(it->first);
      }
      ASSERT_TRUE(res) << "op " << op << ": " << res.error().to_string();
      if ((op + 1) % w.ops_per_commit == 0) {
        auto c = db.commit();
        ASSERT_TRUE(c) << c.error().to_string();
        db.begin();
      }
    }
    auto c = db.commit();
    ASSERT_TRUE(c) << c.error().to_string();
    expect_sound_and_equal_to_model(db, wr, r, path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, BTreeWriteWorkload,
    ::testing::Values(Workload{"AppendSmallRows512", 512, 3000, Workload::Keys::Ascending, 100, 0, 60, 500},
                      Workload{"RandomMixed4096", 4096, 3000, Workload::Keys::Random, 60, 20, 20000, 200},
                      // Page offsets fill all 16 bits: a rebuilt page's
                      // pointers and content start wrap at 65536.
                      Workload{"RandomMixed65536", 65536, 2500, Workload::Keys::Random, 70, 15, 20000, 250},
                      Workload{"DenseChurn1024", 1024, 4000, Workload::Keys::Dense, 45, 25, 3000, 300},
                      Workload{"GrowThenShrink512", 512, 2500, Workload::Keys::Random, 35, 15, 1000, 100},
                      // Many small cells a page: splits move a few cells
                      // between siblings that keep the rest where it lies.
                      Workload{"RandomSmallRows1024", 1024, 6000, Workload::Keys::Random, 75, 10, 60, 400},
                      // The same with rowids of every length: a balance reads
                      // the sizes of eight such cells at a time.
                      Workload{"WideRowidsSmallRows1024", 1024, 6000, Workload::Keys::Wide, 75, 10, 60, 400},
                      Workload{"PendingReadsSmallCache1024", 1024, 1500, Workload::Keys::Random, 55, 20, 5000, 150,
                               true},
                      // Entries in key order in both trees: right-most splits.
                      Workload{"AppendInKeyOrder512", 512, 4000, Workload::Keys::Ascending, 100, 0, 60, 700, false, true},
                      Workload{"AppendInKeyOrderSpilling1024", 1024, 2000, Workload::Keys::Ascending, 90, 0, 3000, 250,
                               false, true},
                      Workload{"AppendInKeyOrderWithChurn4096", 4096, 4000, Workload::Keys::Ascending, 70, 15, 400, 300,
                               false, true},
                      Workload{"PrependInKeyOrder512", 512, 3000, Workload::Keys::Descending, 100, 0, 60, 500, false,
                               true},
                      Workload{"AppendInKeyOrderPendingReads1024", 1024, 1500, Workload::Keys::Ascending, 85, 5, 600,
                               200, true, true},
                      // Runs of keys in order inside the trees: leaves split
                      // at their right edge, away from the right-most one.
                      Workload{"RunsInGaps512", 512, 5000, Workload::Keys::Runs, 90, 5, 60, 400, false, true},
                      Workload{"RunsInGapsWithChurn1024", 1024, 4000, Workload::Keys::Runs, 70, 15, 400, 300, false,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sweeps of growing overwrites in key order over a table sqlite3 filled by
// appends (full leaves): rows grow in the middle of full pages one page
// after the other, as an UPDATE over a range or the checkpoint writes them.
// With a stride the same rows grow in a scattered order (row k of a sweep
// is k * stride modulo the row count), as updates by key do.
struct Sweep {
  const char* name;
  uint32_t page_size;
  int64_t rows;
  int64_t every;  // every nth row grows, per sweep
  size_t pad;     // bytes each grown row gains beyond its rowid's text
  int sweeps;
  int64_t stride = 0;  // 0: in key order; else prime to the row count
};

std::string initial_text(int64_t i) {
  return fmt::format("row {} {}", i, std::string_view("abcdefghijklmnopqrstuvwxyz").substr(static_cast<size_t>(i % 26)));
}

class BTreeGrowingSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(BTreeGrowingSweep, SqliteFindsTheFileSoundAndNoLargerThanItsOwn) {
  const Sweep w = GetParam();
  TempDir dir;
  fs::path path = dir / "w.db";
  fs::path theirs = dir / "theirs.db";
  ASSERT_EQ(sqlite(path, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                                     " CREATE INDEX i ON t(b);"
                                     " WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {})"
                                     " INSERT INTO t(rowid, a, b) SELECT i, i * 7 % 1000,"
                                     " 'row ' || i || ' ' || substr('abcdefghijklmnopqrstuvwxyz', 1 + i % 26) FROM s;",
                                     w.page_size, w.rows)),
            "wal");
  fs::copy_file(path, theirs);
  auto r = roots(path);
  {
    Db db(path, 4096);
    Writer wr(db, r.at("t"), r.at("i"));
    for (int64_t i = 1; i <= w.rows; ++i) wr.model[i] = {i * 7 % 1000, initial_text(i)};
    for (int sweep = 0; sweep < w.sweeps; ++sweep) {
      db.begin();
      for (int64_t k = 0; k < w.rows; ++k) {
        const int64_t rowid = w.stride ? k * w.stride % w.rows + 1 : k + 1;
        if ((rowid + sweep) % w.every != 0) continue;
        const auto v = wr.model.at(rowid);
        const std::string grown = fmt::format("grown {} ", rowid) + std::string(w.pad, '0') + v.second;
        auto res = wr.put(rowid, v.first, grown);
        ASSERT_TRUE(res) << "sweep " << sweep << " row " << rowid << ": " << res.error().to_string();
      }
      auto c = db.commit();
      ASSERT_TRUE(c) << c.error().to_string();
    }
    expect_sound_and_equal_to_model(db, wr, r, path);
  }
  // The same sweeps by sqlite3: the leaves left behind by the sweep are
  // full, so the file is not larger than sqlite3's own. Scattered rows are
  // updated one statement each, in the same order, by a trigger.
  const std::string grow = fmt::format("UPDATE t SET b = 'grown ' || rowid || ' ' || substr(hex(zeroblob({})), 1, {}) || b",
                                       w.pad, w.pad);
  for (int sweep = 0; sweep < w.sweeps; ++sweep) {
    if (!w.stride) {
      (void)sqlite(theirs, fmt::format("{} WHERE (rowid + {}) % {} = 0;", grow, sweep, w.every));
      continue;
    }
    (void)sqlite(theirs, fmt::format("CREATE TEMP TABLE go(id INTEGER);"
                                     " CREATE TEMP TRIGGER grow AFTER INSERT ON go BEGIN {} WHERE rowid = new.id; END;"
                                     " BEGIN; WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < {})"
                                     " INSERT INTO go SELECT id FROM (SELECT k * {} % {} + 1 AS id FROM s)"
                                     " WHERE (id + {}) % {} = 0; COMMIT;",
                                     grow, w.rows - 1, w.stride, w.rows, sweep, w.every));
  }
  EXPECT_EQ(sqlite(theirs, kRowsQuery), sqlite(path, kRowsQuery));
  const int ours = std::stoi(sqlite(path, "PRAGMA page_count;"));
  const int sqlites = std::stoi(sqlite(theirs, "PRAGMA page_count;"));
  EXPECT_LE(ours, sqlites + sqlites / 50 + 2) << "pages: here " << ours << ", sqlite3 " << sqlites;
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, BTreeGrowingSweep,
    ::testing::Values(Sweep{"EveryTenthGrows4096", 4096, 20000, 10, 0, 1}, Sweep{"EveryRowGrows1024", 1024, 4000, 1, 4, 2},
                      // Grown rows spill to overflow pages.
                      Sweep{"RowsSpill512", 512, 3000, 7, 600, 1}, Sweep{"RepeatedSweeps512", 512, 3000, 3, 10, 4},
                      // Scattered: every leaf grows a row now and then.
                      Sweep{"ScatteredFifthGrows4096", 4096, 20000, 5, 20, 1, 7919},
                      Sweep{"ScatteredRepeated1024", 1024, 6000, 3, 8, 3, 997}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace btree_write_test
