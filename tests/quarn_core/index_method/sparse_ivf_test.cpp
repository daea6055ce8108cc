// The sparse-vector inverted index: its options, the two backing indexes it
// makes and drops, the entries its write path keeps (checked against the
// table after every kind of write, rollback and reopen), its failures, and
// resumption after pending reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <map>
#include <random>
#include <set>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/schema.h"
#include "tests/quarn_core/delayed_read_io.h"
#include "tests/quarn_core/index_method/sparse_ivf_fixture.h"

namespace quarn_test {
namespace {

using quarn_core::Value;
using quarn_core::index_method::ScanOrder;
using quarn_core::index_method::VectorSparseInvertedIndexMethodCursor;

// Formats a double through Value's own text form, so that a sum in an expected line reads exactly
// as it does in a dump of the stored index.
std::string real(double d) { return Value::real(d).to_string(); }

// What the two backing indexes hold for the rows of `table` as they are now:
// the inverted entries exactly, and the count of rows per component.
struct Expected {
  // Lines of the form "component|sum|rowid", in the order the index keeps them.
  std::vector<std::string> inverted;
  // A component that no row carries has no key here, so a count of 0 never appears.
  std::map<int64_t, int64_t> counts;
};

// Recomputes the index contents from the vectors stored in the table, independently of what the
// write path did. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Expected expected_from_table(const SparseDb& f, const std::string& table = "t") {
  Expected e;
  auto s = quarn_core::statement::prepare(f.conn, "SELECT rowid, v FROM " + table + " ORDER BY rowid");
  EXPECT_TRUE(s.has_value());
  auto rows = (*s)->run_collect_rows();
  EXPECT_TRUE(rows.has_value());
  std::vector<std::tuple<int64_t, std::string, int64_t>> entries;
  for (const auto& row : *rows) {
    auto v = quarn_core::vector::Vector::from_vec(row[1].as_blob());
    EXPECT_TRUE(v.has_value());
    // There is one sum per vector, and it is repeated in the entry of each of its components: row
    // 1 holding {3: 0.5, 7: 2.0} gives "3|2.5|1" and "7|2.5|1".
    const double sum = quarn_core::index_method::sparse_vector_sum(*v);
    const auto sp = v->as_f32_sparse();
    for (size_t i = 0; i < sp.idx.size(); ++i) {
      entries.emplace_back(sp.idx[i], std::isnan(sum) ? "NULL" : real(sum), row[0].as_integer());
      ++e.counts[sp.idx[i]];
    }
  }
  // The index's order: component, then sum (by value), then rowid.
  std::map<std::tuple<int64_t, double, int64_t>, std::string> ordered;
  for (const auto& [c, sum, rowid] : entries) {
    // The key is numeric, so 10.0 sorts after 9.5, which plain text order would reverse. A NULL
    // sum takes minus infinity as its key and so comes before the finite sums of its component.
    ordered[{c, sum == "NULL" ? -HUGE_VAL : std::stod(sum), rowid}] = fmt::format("{}|{}|{}", c, sum, rowid);
  }
  for (auto& [k, line] : ordered) e.inverted.push_back(line);
  return e;
}

// The storage of index `idx` on `table` against the table's rows: every
// inverted entry, and the counts of every component still carried (the
// others keep a row with count 0).
void expect_storage_matches_table(const SparseDb& f, const std::string& table = "t", const std::string& idx = "idx") {
  const Expected e = expected_from_table(f, table);
  const auto inverted = f.dump(table, idx + "_inverted_index");
  std::vector<std::string> sorted_dump = inverted;
  // The sizes are compared on their own first, so a lost or extra entry shows up as a plain number
  // before the long list of differing lines.
  EXPECT_EQ(inverted.size(), e.inverted.size());
  // Compared as sets of lines: the dump is in the index's order already.
  std::sort(sorted_dump.begin(), sorted_dump.end());
  std::vector<std::string> want = e.inverted;
  std::sort(want.begin(), want.end());
  // Sorted vectors keep duplicates, unlike a std::set, so an entry stored twice fails here too.
  EXPECT_EQ(sorted_dump, want);
  std::map<int64_t, int64_t> counts;
  for (const auto& line : f.dump(table, idx + "_stats")) {
    const auto bar = line.find('|');
    const int64_t c = std::stoll(line.substr(0, bar));
    // Takes the second field of a statistics line: in "3|2|0.25|0.5" the bars are at 1 and 3, so
    // the substring starts at 2, has length 1 and reads 2. The last two fields are not compared
    // with the table, because deletes do not narrow them.
    const int64_t n = std::stoll(line.substr(bar + 1, line.find('|', bar + 1) - bar - 1));
    EXPECT_GE(n, 0) << line;
    EXPECT_FALSE(counts.contains(c)) << "two statistics rows for component " << c;
    // Zero counts are left out because the expected map has no key for a component without rows.
    if (n > 0) counts[c] = n;
  }
  EXPECT_EQ(counts, e.counts);
}

// Makes a vector of 1 to max_n distinct components. The set removes repeated picks and hands the
// indexes back in ascending order. The values are all positive, and the result depends only on the
// state of the generator, so a fixed seed repeats the same data.
Components random_components(std::mt19937& rng, uint32_t dims, size_t max_n) {
  std::uniform_int_distribution<size_t> count(1, max_n);
  std::uniform_int_distribution<uint32_t> index(0, dims - 1);
  std::uniform_real_distribution<float> value(0.01f, 1.0f);
  std::set<uint32_t> picked;
  // max_n must not exceed dims: with fewer distinct indexes than n, the loop that fills the set
  // would never end.
  const size_t n = count(rng);
  while (picked.size() < n) picked.insert(index(rng));
  Components c;
  for (uint32_t i : picked) c.emplace_back(i, value(rng));
  return c;
}

// A cast to a reference throws std::bad_cast for another cursor type instead of giving null. The
// result is valid only while the unique_ptr still holds the cursor.
const VectorSparseInvertedIndexMethodCursor& cursor_of(std::unique_ptr<quarn_core::index_method::IndexMethodCursor>& c) {
  return dynamic_cast<const VectorSparseInvertedIndexMethodCursor&>(*c);
}

TEST(SparseIvf, OptionsReadByTypeAndScanOrderByExactName) {
  struct Case {
    const char* with;
    double delta;
    double scan_portion;
    ScanOrder order;
  };
  // An option with a value of the wrong type is ignored, not converted: the integer in "delta = 1"
  // leaves 0.0, while "delta = 1.0" is taken. Scan order names are case-sensitive, so the
  // upper-case spelling falls back to QueryWeightDesc without an error.
  const Case cases[] = {
      {"", 0.0, 1.0, ScanOrder::QueryWeightDesc},
      {"WITH (delta = 1)", 0.0, 1.0, ScanOrder::QueryWeightDesc},
      {"WITH (delta = 1.0)", 1.0, 1.0, ScanOrder::QueryWeightDesc},
      {"WITH (scan_portion = 1, delta = 0.25)", 0.25, 1.0, ScanOrder::QueryWeightDesc},
      {"WITH (scan_portion = 0.5)", 0.0, 0.5, ScanOrder::QueryWeightDesc},
      {"WITH (scan_order = 'dataset_frequency_asc')", 0.0, 1.0, ScanOrder::DatasetFrequencyAsc},
      {"WITH (scan_order = 'DATASET_FREQUENCY_ASC')", 0.0, 1.0, ScanOrder::QueryWeightDesc},
      {"WITH (scan_order = 'query_weight_desc')", 0.0, 1.0, ScanOrder::QueryWeightDesc},
  };
  for (const auto& c : cases) {
    SparseDb f;
    f.exec("CREATE TABLE t(v BLOB)");
    f.exec(fmt::format("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v) {}", c.with));
    auto ix = f.conn->schema()->get_index("t", "idx");
    ASSERT_TRUE(ix && ix->index_method) << c.with;
    EXPECT_EQ(ix->index_method->definition().method_name, "toy_vector_sparse_ivf");
    EXPECT_TRUE(ix->index_method->definition().results_materialized);
    EXPECT_EQ(ix->index_method->definition().patterns.size(), 2u);
    auto cursor = ix->index_method->init();
    ASSERT_TRUE(cursor.has_value());
    const auto& p = cursor_of(*cursor).parameters();
    EXPECT_EQ(p.delta, c.delta) << c.with;
    EXPECT_EQ(p.scan_portion, c.scan_portion) << c.with;
    EXPECT_EQ(p.scan_order, c.order) << c.with;
  }
}

TEST(SparseIvf, BackingIndexesMadeAndDroppedWithTheIndex) {
  SparseDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  // The index itself owns no tree, hence "rootpage > 0" is 0 for idx; the two backing indexes have
  // real root pages and schema rows of their own.
  EXPECT_EQ(f.rows("SELECT name, rootpage > 0, sql FROM sqlite_schema WHERE type = 'index' ORDER BY name"),
            "idx|0|CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)\n"
            "idx_inverted_index|1|CREATE INDEX idx_inverted_index ON t USING backing_btree (v)\n"
            "idx_stats|1|CREATE INDEX idx_stats ON t USING backing_btree (v)");
  // Gives both backing trees content, so the drop below has stored entries to dispose of.
  f.exec("INSERT INTO t(v) VALUES (?1)", {sparse({{3, 0.5f}})});
  f.exec("DROP INDEX idx");
  EXPECT_EQ(f.rows("SELECT name FROM sqlite_schema WHERE type = 'index'"), "");
  f.close();
  // Run on the closed file, this check also catches pages that the drop left neither in a tree nor
  // on the free list.
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check"), "ok");

  // With rows already there the index is built through its own write
  // path: the backing indexes start empty.
  f.open();
  // The row inserted before the drop is still in the table, so the build sees two rows and
  // component 3 must end with a count of 2.
  f.exec("INSERT INTO t(v) VALUES (?1)", {sparse({{3, 0.25f}, {9, 1.0f}})});
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  expect_storage_matches_table(f);
  // Dropping the table has to take the index and both backing indexes along, leaving the schema
  // empty.
  f.exec("DROP TABLE t");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema"), "0");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check"), "ok");
}

TEST(SparseIvf, QuotedNamesAndAttachedDatabase) {
  SparseDb f;
  const std::string aux = f.dir / "aux.db";
  f.exec(fmt::format("ATTACH '{}' AS \"my aux\"", aux));
  f.exec("CREATE TABLE \"my aux\".\"order\"(\"select\" BLOB)");
  f.exec("CREATE INDEX \"my aux\".\"Big Idx\" ON \"order\" USING toy_vector_sparse_ivf (\"select\")");
  // The index was created as "Big Idx" but is stored in lower case, and the backing names are
  // derived from that form.
  EXPECT_EQ(f.rows("SELECT name FROM \"my aux\".sqlite_schema WHERE type = 'index' ORDER BY name"),
            "big idx\nbig idx_inverted_index\nbig idx_stats");
  f.exec("INSERT INTO \"my aux\".\"order\" VALUES (?1), (?2)", {sparse({{1, 1.0f}}), sparse({{1, 0.5f}})});
  const std::string query =
      "SELECT rowid, vector_distance_jaccard(\"select\", ?1) AS distance FROM \"my aux\".\"order\" "
      "ORDER BY distance LIMIT 5";
  // Checks that the plan uses the index method; a plain scan and sort would give the same rows and
  // hide a failure to match quoted names.
  EXPECT_NE(f.rows("EXPLAIN QUERY PLAN " + query, {sparse({{1, 1.0f}})}).find("INDEX METHOD"), std::string::npos);
  // With one shared component the distance is 1 - min/max: row 1 gives 1 - 1.0/1.0 = 0.0 and row 2
  // gives 1 - 0.5/1.0 = 0.5.
  EXPECT_EQ(f.rows(query, {sparse({{1, 1.0f}})}), "1|0.0\n2|0.5");
  f.exec("DROP INDEX \"my aux\".\"big idx\"");
  EXPECT_EQ(f.rows("SELECT count(*) FROM \"my aux\".sqlite_schema WHERE type = 'index'"), "0");
  f.close();
  EXPECT_EQ(db_test::sqlite(aux, "PRAGMA integrity_check"), "ok");
}

TEST(SparseIvf, OpenIndexCursorLooksOnlyInItsOwnDatabase) {
  SparseDb f;
  f.exec(fmt::format("ATTACH '{}' AS aux", f.dir / "aux.db"));
  f.exec("CREATE TABLE aux.t(v BLOB)");
  f.exec("CREATE INDEX aux.idx ON t USING toy_vector_sparse_ivf (v)");
  // The main database gets a table of the same name but no index, so a lookup by table name alone
  // could wrongly end up in the attached database.
  f.exec("CREATE TABLE t(v BLOB)");
  TestMethodConnection mc(f.conn);
  static const std::array<quarn_core::KeyInfo, 1> kKey{};
  auto missing = quarn_core::index_method::open_index_cursor(mc, 0, "t", "idx_stats", kKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Internal error: index idx_stats for table t not found");
  // The same names resolve once the database number is that of the attached file, which is 2 here.
  EXPECT_TRUE(quarn_core::index_method::open_index_cursor(mc, 2, "t", "idx_stats", kKey).has_value());
}

TEST(SparseIvf, WritePathEntriesAndStatistics) {
  SparseDb f;
  f.exec("CREATE TABLE t(v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  f.exec("INSERT INTO t(rowid, v) VALUES (1, ?1)", {sparse({{3, 0.5f}, {7, 2.0f}})});
  // Both entries carry the sum of the whole vector, 0.5 + 2.0 = 2.5, not the value of their own
  // component.
  EXPECT_EQ(f.dump("t", "idx_inverted_index"), (std::vector<std::string>{"3|2.5|1", "7|2.5|1"}));
  EXPECT_EQ(f.dump("t", "idx_stats"), (std::vector<std::string>{"3|1|0.5|0.5", "7|1|2.0|2.0"}));
  f.exec("INSERT INTO t(rowid, v) VALUES (2, ?1)", {sparse({{3, 0.25f}})});
  // A statistics line is component, row count, smallest value and largest value. The second row
  // brings 0.25 for component 3, so its count rises to 2 and its minimum falls from 0.5 to 0.25.
  EXPECT_EQ(f.dump("t", "idx_stats"), (std::vector<std::string>{"3|2|0.25|0.5", "7|1|2.0|2.0"}));
  f.exec("DELETE FROM t WHERE rowid = 2");
  // A delete lowers the count but leaves the range alone: the minimum stays 0.25 though the only
  // remaining value is 0.5. The range is therefore a bound on the values present, not always an
  // exact one.
  EXPECT_EQ(f.dump("t", "idx_stats"), (std::vector<std::string>{"3|1|0.25|0.5", "7|1|2.0|2.0"}));
  EXPECT_EQ(f.dump("t", "idx_inverted_index"), (std::vector<std::string>{"3|2.5|1", "7|2.5|1"}));
  // An empty vector writes nothing.
  f.exec("INSERT INTO t(rowid, v) VALUES (3, ?1)", {sparse({})});
  EXPECT_EQ(f.dump("t", "idx_inverted_index").size(), 2u);

  // NULL, text that looks like a vector and a dense f32 vector are all refused; the index converts
  // none of them.
  for (const auto& bad : {Value::null(), Value::text("[1,2]"), *quarn_core::vector::vector_serialize(
                                                                   quarn_core::vector::Vector::from_f32({1, 2}))}) {
    EXPECT_EQ(f.rows("INSERT INTO t(v) VALUES (?1)", {bad}), "error: Internal error: first value must be sparse vector");
  }
  // A vector whose values sum to NaN keeps its entries, with a NULL sum.
  f.exec("INSERT INTO t(rowid, v) VALUES (9, ?1)", {sparse({{4, HUGE_VALF}, {5, -HUGE_VALF}})});
  // Infinity plus minus infinity is NaN. The entry is at position 1 because the dump runs by
  // component: 3, 4, 5, 7.
  EXPECT_EQ(f.dump("t", "idx_inverted_index")[1], "4|NULL|9");
  EXPECT_EQ(f.rows("PRAGMA integrity_check"), "ok");
}

TEST(SparseIvf, StorageFollowsSqlWritesRollbacksAndReopen) {
  SparseDb f;
  std::mt19937 rng(7);
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, tag TEXT, v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  // Successive calls draw from the same generator, so each batch holds new vectors while the whole
  // test stays repeatable.
  auto insert = [&](int n) {
    for (int i = 0; i < n; ++i) f.exec("INSERT INTO t(tag, v) VALUES ('x', ?1)", {sparse(random_components(rng, 400, 12))});
  };
  insert(600);
  expect_storage_matches_table(f);
  // This update leaves the vector column alone, so the index entries must come out unchanged for
  // these rows.
  f.exec("UPDATE t SET tag = 'y' WHERE id % 3 = 0");
  for (int id = 5; id < 600; id += 7) f.exec("UPDATE t SET v = ?1 WHERE id = ?2", {sparse(random_components(rng, 400, 12)), Value::integer(id)});
  f.exec("DELETE FROM t WHERE id % 5 = 1");
  expect_storage_matches_table(f);

  // Rolled back work leaves the storage as it was.
  const auto inverted_before = f.dump("t", "idx_inverted_index");
  const auto stats_before = f.dump("t", "idx_stats");
  f.exec("BEGIN");
  insert(50);
  f.exec("DELETE FROM t WHERE id % 4 = 0");
  f.exec("ROLLBACK");
  // The dumps are compared whole here, so the value ranges in the statistics must be restored as
  // well, which the check against the table does not cover.
  EXPECT_EQ(f.dump("t", "idx_inverted_index"), inverted_before);
  EXPECT_EQ(f.dump("t", "idx_stats"), stats_before);

  f.exec("BEGIN");
  f.exec("DELETE FROM t WHERE id % 6 = 2");
  f.exec("SAVEPOINT s");
  insert(40);
  // All rows hit by this update get the same vector and so the same sum; only the rowid tells
  // their entries apart.
  f.exec("UPDATE t SET v = ?1 WHERE id % 9 = 4", {sparse({{1, 0.5f}, {2, 0.5f}})});
  // Undoes the 40 inserts and the update but keeps the earlier DELETE and the open transaction, so
  // the commit joins work from before and after the savepoint.
  f.exec("ROLLBACK TO s");
  insert(10);
  f.exec("COMMIT");
  expect_storage_matches_table(f);

  // After reopening, later writes must continue from what was stored in the file, not from state
  // held by the old connection.
  f.reopen();
  expect_storage_matches_table(f);
  f.exec("DELETE FROM t WHERE id % 2 = 0");
  insert(30);
  expect_storage_matches_table(f);
  EXPECT_EQ(f.rows("PRAGMA integrity_check"), "ok");
  f.exec("DROP TABLE t");
  f.close();
  EXPECT_EQ(db_test::sqlite(f.path, "PRAGMA integrity_check"), "ok");
}

TEST(SparseIvf, IntegrityCheckReadsTheBackingIndexes) {
  SparseDb f;
  f.exec("CREATE TABLE t(v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  // Each row has a component of its own, so the statistics tree receives 50 rows.
  for (int i = 0; i < 50; ++i) f.exec("INSERT INTO t VALUES (?1)", {sparse({{static_cast<uint32_t>(i), 1.0f}})});
  EXPECT_EQ(f.rows("PRAGMA integrity_check"), "ok");
  const int64_t root = std::stoll(f.rows("SELECT rootpage FROM sqlite_schema WHERE name = 'idx_stats'"));
  // Pages are numbered from 1, so page N starts at byte (N - 1) * page_size. Both numbers must be
  // read while the database is still open and intact.
  const int64_t page_size = std::stoll(f.rows("PRAGMA page_size"));
  // Moves the log's pages into the database file and empties the log; otherwise a newer copy of
  // the page in the log could mask the patched byte.
  f.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  f.close();
  // The statistics tree's root page loses its page type.
  db_test::patch(f.path, static_cast<size_t>((root - 1) * page_size), {0x00});
  f.open();
  EXPECT_NE(f.rows("PRAGMA integrity_check"), "ok");
}

TEST(SparseIvf, DeleteOfAbsentEntryFailsAndRemovesNothing) {
  SparseDb f;
  std::mt19937 rng(11);
  f.exec("CREATE TABLE anchor(x)");
  f.exec("CREATE TABLE t(v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  std::vector<Components> rows;
  f.exec("BEGIN");
  for (int i = 0; i < 1500; ++i) {
    rows.push_back(random_components(rng, 50, 8));
    f.exec("INSERT INTO t(v) VALUES (?1)", {sparse(rows.back())});
  }
  f.exec("COMMIT");
  const auto inverted = f.dump("t", "idx_inverted_index");
  const auto stats = f.dump("t", "idx_stats");

  f.exec("BEGIN");
  // A write to an unrelated table puts the connection into a write transaction, in which the
  // direct cursor calls below then run, without touching t or its index.
  f.exec("INSERT INTO anchor VALUES (1)");
  TestMethodConnection mc(f.conn);
  auto cursor = *f.conn->schema()->get_index("t", "idx")->index_method->init();
  ASSERT_TRUE(cursor->open_write(mc, 0).has_value());
  auto& io = *(*f.conn->get_pager_from_database_index(0))->io();
  // Every row's entries looked up under another sum, and a rowid the table
  // never had: each seek misses, some of them just before an entry that
  // sits in an interior page.
  for (size_t r = 0; r < rows.size(); ++r) {
    Components other = rows[r];
    // Changing one value changes the vector's sum, and the sum is part of every entry's key, so
    // none of the row's entries match although the components are the same.
    other.front().second += 0.125f;
    // Rowids start at 1, hence r + 1 for the real row. The second pair keeps the right sum but
    // uses a rowid from 100000 up, far beyond the 1500 rows.
    for (const auto& [v, rowid] : {std::pair{sparse(other), static_cast<int64_t>(r + 1)},
                                   std::pair{sparse(rows[r]), static_cast<int64_t>(r + 100000)}}) {
      // The arguments live outside the lambda, so a repeated call after pending I/O sees the same
      // values.
      const std::array<Value, 2> args{v, Value::integer(rowid)};
      auto got = quarn_core::io::block_on(io, [&] { return cursor->delete_(args); });
      ASSERT_FALSE(got.has_value()) << r;
      EXPECT_EQ(got.error().to_string(), "Corrupt database: inverted index corrupted");
    }
  }
  // Compared before the ROLLBACK, which would otherwise undo, and so hide, anything the failed
  // deletes had removed.
  EXPECT_EQ(f.dump("t", "idx_inverted_index"), inverted);
  EXPECT_EQ(f.dump("t", "idx_stats"), stats);
  f.exec("ROLLBACK");
}

TEST(SparseIvf, ResumesAfterPendingReadsWithTheSameResults) {
  // The same work on a back end that finishes reads at once and on one that
  // leaves every read pending: each B-tree step of the write path and of
  // the search then returns I/O pending and is called again.
  auto run = [](std::shared_ptr<quarn_core::io::IO> io, size_t* delayed) {
    SparseDb f(io);
    std::mt19937 rng(3);
    // A cache of ten pages is too small for the trees built here, so pages have to be read again
    // and again.
    f.exec("PRAGMA cache_size = 10");
    f.exec("CREATE TABLE t(v BLOB)");
    f.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) f.exec("INSERT INTO t(v) VALUES (?1)", {sparse(random_components(rng, 60, 10))});
    f.exec("COMMIT");
    f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
    f.reopen();
    // The cache size set above belonged to the old connection and has to be set again after
    // reopening.
    f.exec("PRAGMA cache_size = 10");
    for (int i = 0; i < 100; ++i) f.exec("INSERT INTO t(v) VALUES (?1)", {sparse(random_components(rng, 60, 10))});
    f.exec("DELETE FROM t WHERE rowid % 3 = 0");
    std::string out;
    for (int q = 0; q < 20; ++q) {
      out += f.rows("SELECT rowid, vector_distance_jaccard(v, ?1) AS d FROM t ORDER BY d LIMIT 7",
                    {sparse(random_components(rng, 60, 10))}) +
             "\n";
    }
    expect_storage_matches_table(f);
    for (const auto& line : f.dump("t", "idx_stats")) out += line + "\n";
    // Only the delayed run passes a pointer; on the plain back end this reference cast would
    // throw.
    if (delayed) *delayed = dynamic_cast<DelayedReadIO&>(*io).delayed();
    return out;
  };
  size_t delayed = 0;
  const std::string plain = run(quarn_core::io::UnixIO::new_(), nullptr);
  const std::string pending = run(std::make_shared<DelayedReadIO>(quarn_core::io::UnixIO::new_()), &delayed);
  EXPECT_EQ(pending, plain);
  // Guards against an empty comparison: equal results prove nothing unless many reads were really
  // left pending.
  EXPECT_GT(delayed, 50u);
}

}  // namespace
}  // namespace quarn_test
