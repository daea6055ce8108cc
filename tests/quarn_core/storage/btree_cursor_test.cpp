// Cursors over trees written by the sqlite3 command: every row and key read
// here, in both directions and after seeks, must be what sqlite3 returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "tests/quarn_core/storage/btree_test_harness.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_page.h"
#include "tests/quarn_core/sqlite_oracle.h"

using namespace quarn_test;

namespace {

constexpr const char* kSchema = R"(
PRAGMA page_size=1024;
CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<4000)
INSERT INTO t(rowid, a, b, c, d)
  SELECT i*3 - 2000, (i*7919) % 1000,
         CASE WHEN i % 50 = 0 THEN NULL
              WHEN i % 61 = 0 THEN printf('k%05d', (i*37) % 2000) || replace(hex(zeroblob(200)), '0', 'x')
              ELSE printf('k%05d', (i*37) % 2000) END,
         CASE WHEN i % 97 = 0 THEN randomblob(2000 + i) WHEN i % 5 = 0 THEN x'00ff' ELSE NULL END,
         i * 0.5
  FROM s;
INSERT INTO t(rowid, a, b) VALUES (9223372036854775807, 5, 'max'), (-9223372036854775808, 6, 'min');
CREATE INDEX ib ON t(b, a);
CREATE INDEX ia ON t(a DESC);
CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<3000)
INSERT INTO w SELECT CASE WHEN i % 40 = 0 THEN printf('w%06d', (i*13) % 100000) || hex(zeroblob(300))
                          WHEN i % 40 = 20 THEN printf('w%06d', (i*13) % 100000) || hex(zeroblob(80))
                          ELSE printf('w%06d', (i*13) % 100000) END, i FROM s;
CREATE TABLE wi(k INTEGER PRIMARY KEY) WITHOUT ROWID;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<3000)
INSERT OR IGNORE INTO wi SELECT (i - 1500) * CASE i % 4 WHEN 0 THEN 1 WHEN 1 THEN 300 WHEN 2 THEN 70000
                                                        ELSE 20000000 END FROM s;
CREATE TABLE mix(v, r INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<6000)
INSERT INTO mix SELECT CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN i * 1.0 WHEN 3 THEN i + 0.5
                                  WHEN 4 THEN printf('%d', i) ELSE -i END, i % 7 FROM s;
CREATE INDEX iv ON mix(v, r);
CREATE INDEX ivd ON mix(v DESC, r);
CREATE TABLE r(x, y);
INSERT INTO r(rowid, x, y) VALUES (0, 'zero', 1), (1, 'one', 2.5), (-1, NULL, x'00ff'), (127, 'a', -128),
  (128, 'a', 128), (-129, 'b', 32768), (32768, 'b', 'text'), (8388608, 'c', NULL), (-2147483649, 'c', 2147483648),
  (140737488355328, 'd', 0), (-140737488355329, 'd', 1), (9223372036854775807, 'e', 0.5),
  (-9223372036854775808, 'e', 9223372036854775807), (5, 'f' || hex(zeroblob(600)), 1);
CREATE INDEX ir ON r(x, y);
DELETE FROM t WHERE rowid BETWEEN 3000 AND 5000;
CREATE TABLE e(x);
CREATE INDEX ie ON e(x);
CREATE TABLE z1(v); INSERT INTO z1(rowid) VALUES (127), (0);
CREATE TABLE z2(v); INSERT INTO z2(rowid) VALUES (16383), (1);
CREATE TABLE z3(v); INSERT INTO z3(rowid) VALUES (2097151), (2);
CREATE TABLE z4(v); INSERT INTO z4(rowid) VALUES (268435455), (3);
CREATE TABLE z5(v); INSERT INTO z5(rowid) VALUES (34359738367), (4);
CREATE TABLE z6(v); INSERT INTO z6(rowid) VALUES (4398046511103), (5);
CREATE TABLE z7(v); INSERT INTO z7(rowid) VALUES (562949953421311), (6);
CREATE TABLE z8(v); INSERT INTO z8(rowid) VALUES (72057594037927935), (7);
CREATE TABLE z9(v); INSERT INTO z9(rowid) VALUES (-1), (-2);
)";

// Run twice: reads finishing at once, and every read left pending until the
// caller waits, so that each step of each operation is re-entered.
class BTreeInterop : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    path_ = temp_db_path("interop");
    std::remove(path_.c_str());
    auto out = sqlite3_lines(kSchema, path_);
    ASSERT_TRUE(out.empty()) << out.front();
    for (const auto& line : sqlite3_lines("SELECT name || '|' || rootpage FROM sqlite_schema;", path_)) {
      auto bar = line.find('|');
      roots_[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    auto free = sqlite3_lines("PRAGMA freelist_count;", path_);
    ASSERT_GT(std::stoi(free.at(0)), 0) << "the file should have free pages";
  }
  static void TearDownTestSuite() { std::remove(path_.c_str()); }

  void SetUp() override {
    auto db = open_db(path_, GetParam());
    ASSERT_TRUE(db) << db.error().debug();
    db_ = *db;
  }
  void TearDown() override {
    if (GetParam()) {
      EXPECT_GT(static_cast<DelayedReadIO&>(*db_.io).delayed(), 0u);
    }
  }

  std::unique_ptr<BTreeCursor> table(const std::string& name) {
    auto c = BTreeCursor::new_(db_.pager, roots_.at(name));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::unique_ptr<BTreeCursor> index(const std::string& name, std::vector<IndexColumnKey> cols, bool has_rowid) {
    auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(cols, has_rowid, !has_rowid));
    auto c = BTreeCursor::new_index(db_.pager, roots_.at(name), info);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Every entry in one direction: "rowid|values" for tables, "values" for
  // indexes.
  std::vector<std::string> scan(BTreeCursor& c, bool forward) {
    std::vector<std::string> rows;
    auto first = block(*db_.io, [&] { return forward ? c.rewind() : c.last(); });
    EXPECT_TRUE(first) << first.error().debug();
    while (c.has_record()) {
      rows.push_back(entry(c));
      auto r = block(*db_.io, [&] { return forward ? c.next() : c.prev(); });
      if (!r) {
        ADD_FAILURE() << r.error().debug();
        break;
      }
    }
    return rows;
  }

  std::string entry(BTreeCursor& c) {
    auto rec = block(*db_.io, [&] { return c.record(); });
    if (!rec) return "<" + rec.error().debug() + ">";
    std::string s = quote_record(*rec->value());
    if (!c.get_index_info_or_null()) {
      auto id = block(*db_.io, [&] { return c.rowid(); });
      if (!id) return "<" + id.error().debug() + ">";
      s = std::to_string(*id->value()) + "|" + s;
    }
    return s;
  }

  // Positions by a seek and, when asked, the step a seek instruction takes.
  // Returns the entry reached then the one after it in the seek's direction,
  // or "none".
  template <class Seek>
  std::string resolve(BTreeCursor& c, SeekOp op, Seek&& seek, const std::function<bool(BTreeCursor&)>& equal) {
    auto r = block(*db_.io, seek);
    if (!r) return "<" + r.error().debug() + ">";
    SeekResult res = r->value();
    if (res == SeekResult::NotFound) return "none";
    if (res == SeekResult::TryAdvance) {
      auto m = block(*db_.io, [&] { return op.is_forward() ? c.next() : c.prev(); });
      if (!m) return "<" + m.error().debug() + ">";
    }
    if (!c.has_record()) return "none";
    if (op.eq_only && !equal(c)) return "none";
    std::string first = key_of(c);
    auto m = block(*db_.io, [&] { return op.is_forward() ? c.next() : c.prev(); });
    if (!m) return "<" + m.error().debug() + ">";
    return first + " then " + (c.has_record() ? key_of(c) : "none");
  }

  std::string key_of(BTreeCursor& c) {
    if (!c.get_index_info_or_null() || c.has_rowid()) {
      auto id = block(*db_.io, [&] { return c.rowid(); });
      if (!id) return "<" + id.error().debug() + ">";
      return std::to_string(*id->value());
    }
    auto rec = block(*db_.io, [&] { return c.record(); });
    if (!rec) return "<" + rec.error().debug() + ">";
    return quote(*rec->value()->get_value(0));
  }

  static std::string path_;
  static std::map<std::string, int64_t> roots_;
  OpenDb db_;
};

std::string BTreeInterop::path_;
std::map<std::string, int64_t> BTreeInterop::roots_;

const SeekOp kOps[] = {SeekOp::ge(false), SeekOp::ge(true), SeekOp::gt(), SeekOp::le(false), SeekOp::le(true),
                       SeekOp::lt()};

// The sqlite3 query giving the entry a seek lands on and the one after it.
// `where_ge` etc. are conditions on the key; `order` the index order.
std::string oracle_query(SeekOp op, const std::string& sel, const std::string& from, const std::string& eq,
                         const std::string& ge, const std::string& gt, const std::string& le, const std::string& lt,
                         const std::string& asc, const std::string& desc) {
  std::string cond, order;
  switch (op.kind) {
    case SeekOp::Kind::GE: cond = op.eq_only ? eq : ge; order = asc; break;
    case SeekOp::Kind::GT: cond = gt; order = asc; break;
    case SeekOp::Kind::LE: cond = op.eq_only ? eq : le; order = desc; break;
    case SeekOp::Kind::LT: cond = lt; order = desc; break;
  }
  // The entry after the first one is taken from the whole tree, not only
  // from entries that satisfy an equality.
  std::string first = fmt::format("(SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT 1)", sel, from, cond, order);
  std::string widened = op.eq_only ? (op.kind == SeekOp::Kind::GE ? ge : le) : cond;
  std::string second = fmt::format("(SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT 1 OFFSET 1)", sel, from, widened, order);
  return fmt::format("SELECT coalesce({} || ' then ' || coalesce({}, 'none'), 'none');", first, second);
}

TEST_P(BTreeInterop, TableScansBothWaysMatchSqlite) {
  auto expected = sqlite3_lines(
      "SELECT rowid || '|' || quote(a) || '|' || quote(b) || '|' || quote(c) || '|' || quote(d) FROM t ORDER BY rowid;",
      path_);
  ASSERT_GT(expected.size(), 2000u);
  auto c = table("t");
  EXPECT_EQ(scan(*c, true), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(scan(*c, false), expected);
  auto n = block(*db_.io, [&] { return c->count(); });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value(), expected.size());
  // A second count answers from the remembered total.
  EXPECT_EQ(block(*db_.io, [&] { return c->count(); })->value(), expected.size());
}

// The first row written, with no value, is the page's last cell: its rowid
// of every stored length (zK: K bytes, a smaller one before it) ends within
// the eight bytes a step within the leaf reads at once, or past them, or
// takes nine. Each comes back as stored, stepped to both ways.
TEST_P(BTreeInterop, RowidsAtThePageEndOfEveryLength) {
  for (int k = 1; k <= 9; ++k) {
    const std::string name = "z" + std::to_string(k);
    auto expected = sqlite3_lines("SELECT rowid || '|NULL' FROM " + name + " ORDER BY rowid;", path_);
    ASSERT_EQ(expected.size(), 2u) << name;
    auto c = table(name.c_str());
    EXPECT_EQ(scan(*c, true), expected) << name;
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(scan(*c, false), expected) << name;
  }
}

TEST_P(BTreeInterop, IndexAndWithoutRowidScansMatchSqlite) {
  struct Case {
    std::string name;
    std::vector<IndexColumnKey> cols;
    bool has_rowid;
    std::string query;
  } cases[] = {
      {"ib", {{}, {}}, true, "SELECT quote(b) || '|' || quote(a) || '|' || rowid FROM t ORDER BY b, a, rowid;"},
      {"ia", {{SortOrder::Desc, std::nullopt}}, true, "SELECT quote(a) || '|' || rowid FROM t ORDER BY a DESC, rowid;"},
      {"w", {{}}, false, "SELECT quote(k) || '|' || quote(v) FROM w ORDER BY k;"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto expected = sqlite3_lines(tc.query, path_);
    ASSERT_GT(expected.size(), 1000u);
    auto c = index(tc.name, tc.cols, tc.has_rowid);
    EXPECT_EQ(scan(*c, true), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(scan(*c, false), expected);
    EXPECT_EQ(block(*db_.io, [&] { return c->count(); })->value(), expected.size());
  }
}

// An index entry's rowid is read from the end of its payload, without the
// fields before it; every stored width of the rowid (0 and 1 as their own
// serial types, up to the extremes), entries of one to three fields of
// every kind before it, and entries too long to lie on the page (read the
// general way) must give the rowid sqlite3 has.
TEST_P(BTreeInterop, IndexRowidsMatchSqlite) {
  struct Case {
    std::string name;
    std::vector<IndexColumnKey> cols;
    std::string query;
  } cases[] = {
      {"ib", {{}, {}}, "SELECT rowid FROM t ORDER BY b, a, rowid;"},
      {"ia", {{SortOrder::Desc, std::nullopt}}, "SELECT rowid FROM t ORDER BY a DESC, rowid;"},
      {"iv", {{}, {}}, "SELECT rowid FROM mix ORDER BY v, r, rowid;"},
      {"ir", {{}, {}}, "SELECT rowid FROM r ORDER BY x, y, rowid;"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto expected = sqlite3_lines(tc.query, path_);
    auto c = index(tc.name, tc.cols, true);
    std::vector<std::string> got;
    ASSERT_TRUE(block(*db_.io, [&] { return c->rewind(); }));
    while (c->has_record()) {
      auto id = block(*db_.io, [&] { return c->rowid(); });
      ASSERT_TRUE(id) << id.error().debug();
      got.push_back(std::to_string(*id->value()));
      ASSERT_TRUE(block(*db_.io, [&] { return c->next(); }));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_P(BTreeInterop, TableSeeksMatchSqlite) {
  std::vector<int64_t> keys = {INT64_MIN, INT64_MIN + 1, -2000, -1999, -1998, -1, 0, 1, 2999, 3000, 5000, 5001,
                               9997, 9998, 9999, 10000, INT64_MAX - 1, INT64_MAX};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 60; ++i) keys.push_back(static_cast<int64_t>(rng() % 12500) - 2200);
  // Every rowid and gap of a run of leaves: each leaf's first and last
  // rowid is asked for from the leaf itself and from the one before it.
  for (int64_t k = 1000; k < 1300; ++k) keys.push_back(k);
  std::string script;
  for (int64_t k : keys)
    for (SeekOp op : kOps) {
      std::string K = std::to_string(k);
      script += oracle_query(op, "rowid", "t", "rowid = " + K, "rowid >= " + K, "rowid > " + K, "rowid <= " + K,
                             "rowid < " + K, "rowid", "rowid DESC") + "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), keys.size() * std::size(kOps));
  auto c = table("t");
  auto check = [&](size_t key, size_t op) {
    const int64_t k = keys[key];
    std::string got = resolve(*c, kOps[op], [&] { return c->seek(SeekKey::table_rowid(k), kOps[op]); },
                              [&](BTreeCursor& cur) { return block(*db_.io, [&] { return cur.rowid(); })->value() == k; });
    EXPECT_EQ(got, expected[key * std::size(kOps) + op]) << "key " << k << " op " << kOps[op].debug();
  };
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t op = 0; op < std::size(kOps); ++op) check(i, op);
  // The same cursor, the keys scattered above (the test for the cursor's own
  // leaf failed seek after seek and is mostly skipped), then ascending per
  // kind of seek: seeks that stay on the leaf must find it again.
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  for (size_t op = 0; op < std::size(kOps); ++op)
    for (size_t i : order) check(i, op);
  for (int64_t k : {int64_t{1}, int64_t{3001}, int64_t{-1997}, INT64_MAX}) {
    bool present = sqlite3_lines(fmt::format("SELECT count(*) FROM t WHERE rowid = {};", k), path_).at(0) == "1";
    EXPECT_EQ(block(*db_.io, [&] { return c->exists(k); })->value(), present) << k;
  }
}

// A cursor keeps the pages its last walk left (and, parked between two
// runs, every page of its path) for the next descent, without a pin: the
// cache may delete them meanwhile. A descent must then read the pages
// again, not step into the unloaded copies it kept.
TEST_P(BTreeInterop, SeeksAfterTheCacheDroppedTheirPages) {
  const std::vector<int64_t> keys = {5000, 10, 9000, 2500, 7000, 9999, 1, 5001};
  std::string script;
  for (int64_t k : keys) {
    const std::string K = std::to_string(k);
    script += oracle_query(SeekOp::ge(false), "rowid", "t", "", "rowid >= " + K, "", "", "", "rowid", "rowid DESC") + "\n";
  }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), keys.size());
  auto c = table("t");
  auto drop_unpinned = [&] {
    db_.pager->with_cache([](PageCache& cache) {
      for (const PageRef& p : cache.pages()) (void)cache.delete_page(PageCacheKey(p->get_id()));
    });
  };
  for (bool park : {false, true})
    for (bool drop : {false, true})
      for (size_t i = 0; i < keys.size(); ++i) {
        if (park) {
          ASSERT_TRUE(c->park());
          ASSERT_TRUE(c->reopen());
          // Nothing of the parked path stays pinned.
          db_.pager->with_cache([](PageCache& cache) {
            for (const PageRef& p : cache.pages()) EXPECT_FALSE(p->is_pinned()) << p->get_id();
          });
        }
        if (drop) drop_unpinned();
        const int64_t k = keys[i];
        std::string got = resolve(*c, SeekOp::ge(false), [&] { return c->seek(SeekKey::table_rowid(k), SeekOp::ge(false)); },
                                  [](BTreeCursor&) { return true; });
        EXPECT_EQ(got, expected[i]) << "key " << k << (drop ? " after the cache dropped its pages" : "")
                                    << (park ? " after parking" : "");
      }
}

// A less-than seek for a target near the top of the rowid range over
// interior keys that are all negative: the distance between them does not
// fit in a rowid, and the seek must still land on the largest smaller row.
// Rowids of every stored length, one to nine bytes, on leaves and as the
// dividers of interior pages: each seek lands where sqlite3's query does,
// keys at the edges of every length and between them included.
TEST(BTreeSeek, RowidsOfEveryStoredLength) {
  std::string path = temp_db_path("rowid_lengths");
  std::remove(path.c_str());
  std::string sql = "PRAGMA page_size=512; CREATE TABLE t(v);\n";
  std::vector<int64_t> probes = {INT64_MIN, -1, 0, 1, INT64_MAX};
  for (int bits = 7; bits <= 63; bits += 7) {
    // Rows on both sides of the first rowid that needs one byte more.
    const int64_t edge = bits == 63 ? INT64_MAX - 200 : int64_t{1} << bits;
    sql += fmt::format(
        "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM s WHERE i<60) "
        "INSERT OR IGNORE INTO t(rowid, v) SELECT {} - 90 + i * 3, printf('%030d', i) FROM s;\n",
        edge);
    sql += fmt::format("INSERT OR IGNORE INTO t(rowid, v) VALUES ({}, 'neg');\n", -edge);
    for (int64_t d : {-91, -90, -1, 0, 1, 2, 89, 90}) probes.push_back(edge + d);
    probes.push_back(-edge);
  }
  auto out = sqlite3_lines(sql, path);
  ASSERT_TRUE(out.empty()) << out.front();
  std::string script;
  for (int64_t k : probes) {
    script += fmt::format(
        "SELECT coalesce((SELECT rowid FROM t WHERE rowid = {0}), 'none') || ' ' ||"
        " coalesce((SELECT min(rowid) FROM t WHERE rowid >= {0}), 'none') || ' ' ||"
        " coalesce((SELECT min(rowid) FROM t WHERE rowid > {0}), 'none') || ' ' ||"
        " coalesce((SELECT max(rowid) FROM t WHERE rowid <= {0}), 'none') || ' ' ||"
        " coalesce((SELECT max(rowid) FROM t WHERE rowid < {0}), 'none');\n",
        k);
  }
  auto expected = sqlite3_lines(script, path);
  ASSERT_EQ(expected.size(), probes.size());
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto c = BTreeCursor::new_(db->pager, 2);
  ASSERT_TRUE(c);
  auto& cur = **c;
  auto land = [&](int64_t k, SeekOp op) -> std::string {
    auto r = block(*db->io, [&] { return cur.seek(SeekKey::table_rowid(k), op); });
    if (!r) return "<" + r.error().to_string() + ">";
    if (r->value() == SeekResult::NotFound) return "none";
    if (r->value() == SeekResult::TryAdvance && !block(*db->io, [&] { return op.is_forward() ? cur.next() : cur.prev(); }))
      return "<step failed>";
    if (!cur.has_record()) return "none";
    auto id = block(*db->io, [&] { return cur.rowid(); });
    if (!id || !id->value()) return "<no rowid>";
    return std::to_string(*id->value());
  };
  for (size_t i = 0; i < probes.size(); ++i) {
    const int64_t k = probes[i];
    std::string got;
    for (SeekOp op : {SeekOp::ge(true), SeekOp::ge(false), SeekOp::gt(), SeekOp::le(false), SeekOp::lt()})
      got += (got.empty() ? "" : " ") + land(k, op);
    EXPECT_EQ(got, expected[i]) << "key " << k;
  }
  // Steps within a leaf read the rowid on the way to the row: every length
  // must come back the same both ways.
  std::vector<std::string> rowids = sqlite3_lines("SELECT rowid FROM t ORDER BY rowid;", path);
  for (bool forward : {true, false}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(block(*db->io, [&] { return forward ? cur.rewind() : cur.last(); }));
    while (cur.has_record()) {
      auto id = block(*db->io, [&] { return cur.rowid(); });
      ASSERT_TRUE(id && id->value());
      seen.push_back(std::to_string(*id->value()));
      ASSERT_TRUE(block(*db->io, [&] { return forward ? cur.next() : cur.prev(); }));
    }
    if (!forward) std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, rowids) << (forward ? "forward" : "backward");
  }
  std::remove(path.c_str());
}

// A lookup of one rowid bounds its search by how far rowids can rise from
// cell to cell. Runs of consecutive rowids (where the bound is exact), gaps
// of every width, and runs at both ends of the rowid range (where the
// distances do not fit in a rowid): every rowid and every gap is looked up
// on one cursor in ascending, descending and scattered order, so that the
// cursor's last cell is each time the anchor of the bound. A lookup finds
// exactly the rowids present, and one that misses on a leaf stands on the
// first larger rowid, as the general seek's answer says.
TEST(BTreeSeek, LookupsOverRunsAndGapsFindWhatIsThere) {
  std::string path = temp_db_path("lookup_runs");
  std::remove(path.c_str());
  std::vector<int64_t> rows;
  for (int64_t i = 1; i <= 900; ++i) rows.push_back(i);
  for (int64_t i = 902; i <= 1200; i += 2) rows.push_back(i);
  for (int64_t i = 1300; i <= 1700; ++i)
    if (i % 37 != 0 && (i < 1450 || i > 1460)) rows.push_back(i);
  for (int64_t i = 5000; i <= 50000; i += 997) rows.push_back(i);
  for (int64_t i = 0; i < 120; ++i) rows.push_back(INT64_MIN + i);
  for (int64_t i = 0; i < 120; ++i) rows.push_back(INT64_MAX - i);
  rows.push_back(-3);
  std::sort(rows.begin(), rows.end());
  std::string sql = "PRAGMA page_size=512; CREATE TABLE t(v);\n";
  for (int64_t r : rows) sql += fmt::format("INSERT INTO t(rowid, v) VALUES ({}, printf('%020d', {}));\n", r, r % 1000);
  auto out = sqlite3_lines(sql, path);
  ASSERT_TRUE(out.empty()) << out.front();
  std::vector<int64_t> probes = {INT64_MIN, INT64_MAX, -4, -3, -2, 0};
  for (int64_t i = 0; i <= 1800; ++i) probes.push_back(i);
  for (int64_t i = 0; i < 130; ++i) probes.insert(probes.end(), {INT64_MIN + i, INT64_MAX - i});
  for (int64_t r : rows)
    if (r > 1800 && r < 60000) probes.insert(probes.end(), {r - 1, r, r + 1});
  std::sort(probes.begin(), probes.end());
  std::vector<std::vector<int64_t>> orders = {probes, {probes.rbegin(), probes.rend()}, probes};
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937_64(7));
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto c = BTreeCursor::new_(db->pager, 2);
  ASSERT_TRUE(c);
  auto& cur = **c;
  for (const auto& order : orders) {
    for (int64_t k : order) {
      auto r = block(*db->io, [&] { return cur.seek(SeekKey::table_rowid(k), SeekOp::ge(true)); });
      ASSERT_TRUE(r) << r.error().to_string();
      const auto at = std::lower_bound(rows.begin(), rows.end(), k);
      const bool present = at != rows.end() && *at == k;
      ASSERT_EQ(r->value() == SeekResult::Found, present) << "rowid " << k;
      if (!cur.has_record()) {
        ASSERT_FALSE(present) << "rowid " << k;
        continue;
      }
      auto id = block(*db->io, [&] { return cur.rowid(); });
      ASSERT_TRUE(id && id->value()) << "rowid " << k;
      ASSERT_NE(at, rows.end()) << "rowid " << k;
      EXPECT_EQ(*id->value(), *at) << "rowid " << k;
    }
  }
  std::remove(path.c_str());
}

TEST(BTreeSeek, LessThanNearTheEndsOfTheRowidRange) {
  std::string path = temp_db_path("lt_ends");
  std::remove(path.c_str());
  auto out = sqlite3_lines(R"(
PRAGMA page_size=1024;
CREATE TABLE t(v);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<2000)
INSERT INTO t(rowid, v) SELECT -100000 + i, printf('%040d', i) FROM s;
INSERT INTO t(rowid, v) VALUES (9223372036854775792, 'top');
)", path);
  ASSERT_TRUE(out.empty()) << out.front();
  auto db = open_db(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto c = BTreeCursor::new_(db->pager, 2);
  ASSERT_TRUE(c);
  auto& cur = **c;
  auto r = block(*db->io, [&] { return cur.seek(SeekKey::table_rowid(9223372036854775792), SeekOp::lt()); });
  ASSERT_TRUE(r) << r.error().to_string();
  if (r->value() == SeekResult::TryAdvance) {
    ASSERT_TRUE(block(*db->io, [&] { return cur.prev(); }));
  }
  auto rowid = block(*db->io, [&] { return cur.rowid(); });
  ASSERT_TRUE(rowid);
  EXPECT_EQ(rowid->value(), std::optional<int64_t>(-98000));
  std::remove(path.c_str());
}

TEST_P(BTreeInterop, IndexSeeksMatchSqlite) {
  // Keys on the first column of ib: present ones, absent ones between them,
  // ones before and after everything, and long keys whose entries spill.
  std::vector<std::string> texts = {"", "a", "k", "k00000", "k00001", "k00037", "k00500", "k00500x", "k01999",
                                    "k02000", "max", "min", "zzz"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 25; ++i) texts.push_back(fmt::format("k{:05}", rng() % 2100));
  texts.push_back("k00061" + std::string(400, 'x'));
  texts.push_back("k00061" + std::string(399, 'x'));
  std::string script;
  for (const auto& t : texts)
    for (SeekOp op : kOps) {
      std::string K = "'" + t + "'";
      script += oracle_query(op, "rowid", "t", "b = " + K, "b >= " + K, "b > " + K, "(b <= " + K + " OR b IS NULL)",
                             "(b < " + K + " OR b IS NULL)", "b, a, rowid", "b DESC, a DESC, rowid DESC") + "\n";
    }
  // Two-column keys (b, a).
  std::vector<std::pair<std::string, int64_t>> pairs = {{"k00037", -1}, {"k00037", 500}, {"k00074", 1000},
                                                        {"k01110", 0}, {"k00000", 999}};
  for (auto& [t, a] : pairs)
    for (SeekOp op : kOps) {
      std::string K = fmt::format("('{}', {})", t, a);
      script += oracle_query(op, "rowid", "t", "(b, a) = " + K, "(b, a) >= " + K, "(b, a) > " + K,
                             "((b, a) <= " + K + " OR b IS NULL)", "((b, a) < " + K + " OR b IS NULL)", "b, a, rowid",
                             "b DESC, a DESC, rowid DESC") + "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), (texts.size() + pairs.size()) * std::size(kOps));
  auto c = index("ib", {{}, {}}, true);
  size_t line = 0;
  auto check = [&](std::vector<Value> key, SeekOp op, const std::string& what) {
    std::vector<ValueRef> refs;
    for (auto& v : key) refs.push_back(v.as_ref());
    std::string got = resolve(*c, op, [&] { return c->seek_values(refs, op); }, [&](BTreeCursor& cur) {
      auto rec = block(*db_.io, [&] { return cur.record(); })->value();
      for (size_t i = 0; i < refs.size(); ++i)
        if (quote(*rec->get_value(i)) != quote(refs[i])) return false;
      return true;
    });
    EXPECT_EQ(got, expected[line++]) << what << " op " << op.debug();
  };
  for (const auto& t : texts)
    for (SeekOp op : kOps) check({Value::text(t)}, op, t);
  for (auto& [t, a] : pairs)
    for (SeekOp op : kOps) check({Value::text(t), Value::integer(a)}, op, t + "," + std::to_string(a));
}

// Keys asked for in order, as a join's inner loop asks: the seek stays on
// its leaf, between the entry the cursor stands on and its neighbour or
// between the leaf's ends, and starts looking where the cursor stands. Keys
// next to each other, a few entries apart and many apart must all land
// where sqlite3 says, after the step a scan takes between seeks too, for
// every kind of seek. Each cursor first takes the keys scattered (the leaf
// test then fails seek after seek and is mostly skipped), then in
// ascending and in descending order, where it must pay off again.
TEST_P(BTreeInterop, OrderedIndexSeeksMatchSqlite) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(fmt::format("k{:05}", i));
  for (int i = 300; i < 1200; i += 7) texts.push_back(fmt::format("k{:05}", i));
  for (int i = 1200; i < 2100; i += 61) texts.push_back(fmt::format("k{:05}", i));
  const auto& ops = kOps;
  std::string script;
  for (SeekOp op : ops)
    for (const auto& t : texts) {
      std::string K = "'" + t + "'";
      script += oracle_query(op, "rowid", "t", "b = " + K, "b >= " + K, "b > " + K, "(b <= " + K + " OR b IS NULL)",
                             "(b < " + K + " OR b IS NULL)", "b, a, rowid", "b DESC, a DESC, rowid DESC") + "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), texts.size() * std::size(ops));
  size_t line = 0;
  const size_t n = texts.size();
  for (SeekOp op : ops) {
    // One cursor per pass: each seek starts where the last one's step left it.
    auto c = index("ib", {{}, {}}, true);
    auto check = [&](size_t i) {
      const Value v = Value::text(texts[i]);
      std::vector<ValueRef> refs{v.as_ref()};
      std::string got = resolve(*c, op, [&] { return c->seek_values(refs, op); }, [&](BTreeCursor& cur) {
        auto rec = block(*db_.io, [&] { return cur.record(); })->value();
        return quote(*rec->get_value(0)) == quote(refs[0]);
      });
      EXPECT_EQ(got, expected[line + i]) << texts[i] << " op " << op.debug();
    };
    for (size_t k = 0; k < n; ++k) check(k * 211 % n);
    for (size_t i = 0; i < n; ++i) check(i);
    for (size_t i = n; i-- > 0;) check(i);
    line += n;
  }
}

TEST_P(BTreeInterop, DescendingAndWithoutRowidSeeksMatchSqlite) {
  std::string script;
  std::vector<int64_t> as = {-5, 0, 1, 500, 501, 998, 999, 1000};
  for (int64_t a : as)
    for (SeekOp op : kOps) {
      // In the order of a DESC index, "greater" entries hold smaller values.
      std::string K = std::to_string(a);
      script += oracle_query(op, "rowid", "t", "a = " + K, "a <= " + K, "a < " + K, "a >= " + K, "a > " + K,
                             "a DESC, rowid", "a, rowid DESC") + "\n";
    }
  std::vector<std::string> ks = {"", "w000000", "w000013", "w000014", "w000520", "w00052", "w039000", "w1", "x"};
  for (const auto& k : ks)
    for (SeekOp op : kOps) {
      std::string K = "'" + k + "'";
      script += oracle_query(op, "quote(k)", "w", "k = " + K, "k >= " + K, "k > " + K, "k <= " + K, "k < " + K, "k",
                             "k DESC") + "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), (as.size() + ks.size()) * std::size(kOps));
  size_t line = 0;
  auto ia = index("ia", {{SortOrder::Desc, std::nullopt}}, true);
  for (int64_t a : as)
    for (SeekOp op : kOps) {
      ValueRef key[] = {ValueRef::integer(a)};
      std::string got = resolve(*ia, op, [&] { return ia->seek_values(key, op); }, [&](BTreeCursor& cur) {
        return block(*db_.io, [&] { return cur.record(); })->value()->get_value(0)->as_integer() == a;
      });
      EXPECT_EQ(got, expected[line++]) << "a " << a << " op " << op.debug();
    }
  auto w = index("w", {{}}, false);
  for (const auto& k : ks)
    for (SeekOp op : kOps) {
      auto rec = ImmutableRecord::from_value_refs(std::vector<ValueRef>{ValueRef::text(k)});
      ASSERT_TRUE(rec);
      std::string got = resolve(*w, op, [&] { return w->seek(SeekKey::index_key(*rec), op); }, [&](BTreeCursor& cur) {
        return quote(*block(*db_.io, [&] { return cur.record(); })->value()->get_value(0)) == quote(ValueRef::text(k));
      });
      EXPECT_EQ(got, expected[line++]) << "k " << k << " op " << op.debug();
    }
}

// Integer keys probe interior and leaf pages through the integer-only
// comparison; entries it cannot read (NULLs, reals, texts) must be left to
// the general one there too. Keys run over the whole range in small steps,
// so that many land on, next to and between the interior dividers, and
// past both ends; reals equal to an integer tie with it.
TEST_P(BTreeInterop, IntegerSeeksOverMixedEntriesMatchSqlite) {
  std::vector<int64_t> vs;
  for (int64_t v = -6010; v <= 6010; v += 13) vs.push_back(v);
  for (int64_t v : std::initializer_list<int64_t>{-6000, -5999, -1, 0, 1, 2, 3, 4, 6001, INT64_MIN, INT64_MAX})
    vs.push_back(v);
  const std::vector<std::pair<int64_t, int64_t>> pairs = {{7, 0}, {7, 1}, {8, 1}, {8, 2}, {-11, 4}, {-11, 5}, {14, 0}};
  std::string script;
  const std::string asc = "v, r, rowid", desc = "v DESC, r DESC, rowid DESC";
  for (int64_t v : vs)
    for (SeekOp op : kOps) {
      const std::string K = std::to_string(v);
      script += oracle_query(op, "rowid", "mix", "v = " + K, "v >= " + K, "v > " + K, "(v <= " + K + " OR v IS NULL)",
                             "(v < " + K + " OR v IS NULL)", asc, desc) + "\n";
    }
  for (auto [v, r] : pairs)
    for (SeekOp op : kOps) {
      const std::string K = fmt::format("({}, {})", v, r);
      script += oracle_query(op, "rowid", "mix", "(v, r) = " + K, "(v, r) >= " + K, "(v, r) > " + K,
                             "((v, r) <= " + K + " OR v IS NULL)", "((v, r) < " + K + " OR v IS NULL)", asc, desc) +
                "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), (vs.size() + pairs.size()) * std::size(kOps));
  // Each seek in key order, then all of them scattered on a cursor of its
  // own: there the test for the cursor's own leaf fails seek after seek and
  // is mostly skipped, and the seeks take the descent's short road.
  std::vector<std::pair<std::vector<ValueRef>, SeekOp>> seeks;
  for (int64_t v : vs)
    for (SeekOp op : kOps) seeks.push_back({{ValueRef::integer(v)}, op});
  for (auto [v, r] : pairs)
    for (SeekOp op : kOps) seeks.push_back({{ValueRef::integer(v), ValueRef::integer(r)}, op});
  std::vector<size_t> order(seeks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  for (bool scattered : {false, true}) {
    if (scattered) std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    auto c = index("iv", {{}, {}}, true);
    for (const size_t line : order) {
      const auto& [key, op] = seeks[line];
      std::string got = resolve(*c, op, [&] { return c->seek_values(key, op); }, [&](BTreeCursor& cur) {
        auto rec = block(*db_.io, [&] { return cur.record(); })->value();
        for (size_t i = 0; i < key.size(); ++i) {
          const auto v = rec->get_value(i);
          if (!v || !v->is_numeric()) return false;
          if (v->is_integer() ? v->as_integer() != key[i].as_integer()
                              : v->as_float() != static_cast<double>(key[i].as_integer()))
            return false;
        }
        return true;
      });
      EXPECT_EQ(got, expected[line]) << key[0].as_integer() << (key.size() > 1 ? " and more" : "") << " op "
                                     << op.debug() << (scattered ? " scattered" : "");
    }
  }
}

// A NULL key, alone or before an integer, is what a seek for an index's
// first or last non-NULL entry (MIN, MAX) probes with: NULL sorts before
// every value and equals NULL, ascending and descending (where the NULLs
// come last), over runs of NULL entries longer than a leaf. Each seek on a
// fresh cursor, then all in a row on one cursor, in order and scattered,
// where the leaf test and the descent from the kept root answer them.
TEST_P(BTreeInterop, NullKeySeeksMatchSqlite) {
  struct Index {
    const char* name, *table, *col, *second;
    SortOrder order;
  } indexes[] = {{"iv", "mix", "v", "r", SortOrder::Asc}, {"ivd", "mix", "v", "r", SortOrder::Desc},
                 {"ib", "t", "b", "a", SortOrder::Asc}};
  const std::vector<std::optional<int64_t>> seconds = {std::nullopt, -1, 0, 3, 6, 7, 500, 1000};
  for (const Index& ix : indexes) {
    SCOPED_TRACE(ix.name);
    const std::string v = ix.col, r = ix.second;
    const bool desc = ix.order == SortOrder::Desc;
    // The index's order and its reverse; the NULLs, smallest, come last in
    // a descending column.
    const std::string asc_order = v + (desc ? " DESC, " : ", ") + r + ", rowid";
    const std::string desc_order = v + (desc ? ", " : " DESC, ") + r + " DESC, rowid DESC";
    std::string script;
    for (const auto& second : seconds)
      for (SeekOp op : kOps) {
        const std::string isnull = v + " IS NULL", notnull = v + " IS NOT NULL";
        // Past the NULL run: in an ascending index every value is, in a
        // descending one none is.
        const std::string after = desc ? "0" : notnull, before = desc ? notnull : "0";
        std::string eq = isnull, ge = "(" + isnull + " OR " + after + ")", gt = after, le = "(" + isnull + " OR " + before + ")",
                    lt = before;
        if (second) {
          const std::string k = std::to_string(*second);
          const auto in_run = [&](const char* cmp) { return "(" + isnull + " AND " + r + " " + cmp + " " + k + ")"; };
          eq = in_run("=");
          ge = "(" + in_run(">=") + " OR " + after + ")";
          gt = "(" + in_run(">") + " OR " + after + ")";
          le = "(" + in_run("<=") + " OR " + before + ")";
          lt = "(" + in_run("<") + " OR " + before + ")";
        }
        script += oracle_query(op, "rowid", ix.table, eq, ge, gt, le, lt, asc_order, desc_order) + "\n";
      }
    auto expected = sqlite3_lines(script, path_);
    ASSERT_EQ(expected.size(), seconds.size() * std::size(kOps));
    std::vector<std::pair<std::vector<Value>, SeekOp>> seeks;
    for (const auto& second : seconds)
      for (SeekOp op : kOps) {
        std::vector<Value> key = {Value::null()};
        if (second) key.push_back(Value::integer(*second));
        seeks.push_back({key, op});
      }
    auto equal = [this](const std::vector<ValueRef>& key) {
      return [this, &key](BTreeCursor& cur) {
        auto rec = block(*db_.io, [&] { return cur.record(); })->value();
        if (!rec->get_value(0)->is_null()) return false;
        return key.size() < 2 || rec->get_value(1)->as_integer() == key[1].as_integer();
      };
    };
    std::vector<size_t> order(seeks.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const std::vector<IndexColumnKey> cols = {{ix.order, std::nullopt}, {}};
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) std::shuffle(order.begin(), order.end(), std::mt19937_64(125));
      auto shared = index(ix.name, cols, true);
      for (const size_t line : order) {
        const auto& [keyv, op] = seeks[line];
        std::vector<ValueRef> key;
        for (const auto& k : keyv) key.push_back(k.as_ref());
        auto fresh = pass == 0 ? index(ix.name, cols, true) : nullptr;
        BTreeCursor& c = fresh ? *fresh : *shared;
        const std::string got = resolve(c, op, [&] { return c.seek_values(key, op); }, equal(key));
        EXPECT_EQ(got, expected[line]) << key.size() << " columns op " << op.debug() << " pass " << pass;
      }
    }
  }
}

// Entries of one integer and nothing after it (a WITHOUT ROWID key): its
// one-byte serial type follows a header of two bytes, and the value of
// every stored width ends the entry. Keys present, next to them and past
// both ends, every kind of seek, over leaves and interior pages.
TEST_P(BTreeInterop, SingleIntegerKeysMatchSqlite) {
  std::vector<int64_t> ks = {0, 1, -1, 2, 127, 128, -128, -129, INT64_MIN, INT64_MAX};
  const char* every_23rd = "SELECT k FROM (SELECT k, row_number() OVER (ORDER BY k) AS n FROM wi) WHERE n % 23 = 1;";
  for (const auto& line : sqlite3_lines(every_23rd, path_)) {
    const int64_t k = std::stoll(line);
    for (int64_t d : {-1, 0, 1}) ks.push_back(k + d);
  }
  std::string script;
  for (int64_t k : ks)
    for (SeekOp op : kOps) {
      const std::string K = std::to_string(k);
      script += oracle_query(op, "k", "wi", "k = " + K, "k >= " + K, "k > " + K, "k <= " + K, "k < " + K, "k",
                             "k DESC") + "\n";
    }
  auto expected = sqlite3_lines(script, path_);
  ASSERT_EQ(expected.size(), ks.size() * std::size(kOps));
  auto c = index("wi", {{}}, false);
  size_t line = 0;
  for (int64_t k : ks)
    for (SeekOp op : kOps) {
      ValueRef key[] = {ValueRef::integer(k)};
      std::string got = resolve(*c, op, [&] { return c->seek_values(key, op); }, [&](BTreeCursor& cur) {
        return block(*db_.io, [&] { return cur.record(); })->value()->get_value(0)->as_integer() == k;
      });
      EXPECT_EQ(got, expected[line++]) << "k " << k << " op " << op.debug();
    }
}

TEST_P(BTreeInterop, EmptyTreesFindNothing) {
  for (bool is_index : {false, true}) {
    SCOPED_TRACE(is_index ? "index" : "table");
    auto c = is_index ? index("ie", {{}}, true) : table("e");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(block(*db_.io, [&] { return c->rewind(); }));
      EXPECT_FALSE(c->has_record());
      ASSERT_TRUE(block(*db_.io, [&] { return c->next(); }));
      EXPECT_FALSE(c->has_record());
      ASSERT_TRUE(block(*db_.io, [&] { return c->last(); }));
      EXPECT_FALSE(c->has_record());
      ASSERT_TRUE(block(*db_.io, [&] { return c->prev(); }));
      EXPECT_FALSE(c->has_record());
      ASSERT_TRUE(block(*db_.io, [&] { return c->seek_to_last(); }));
      EXPECT_FALSE(c->has_record());
    }
    for (SeekOp op : kOps) {
      ValueRef key[] = {ValueRef::integer(1)};
      auto r = block(*db_.io, [&] {
        return is_index ? c->seek_values(key, op) : c->seek(SeekKey::table_rowid(1), op);
      });
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value(), SeekResult::NotFound) << op.debug();
      EXPECT_FALSE(c->has_record());
    }
    EXPECT_EQ(block(*db_.io, [&] { return c->count(); })->value(), 0u);
    EXPECT_EQ(block(*db_.io, [&] { return c->rowid(); })->value(), std::nullopt);
  }
}

TEST_P(BTreeInterop, SeekEndAndNullRow) {
  auto c = table("t");
  ASSERT_TRUE(block(*db_.io, [&] { return c->rewind(); }));
  ASSERT_TRUE(c->has_record());
  ASSERT_TRUE(block(*db_.io, [&] { return c->seek_end(); }));
  // Past the last cell of the right-most leaf; the record flag is untouched.
  EXPECT_TRUE(c->has_record());
  const auto& st = c->stack();
  BTreePage leaf(st.top()->get_contents(), st.top()->get_id());
  EXPECT_TRUE(leaf.is_leaf());
  EXPECT_EQ(st.cell_idx_at(st.current()), leaf.cell_count());
  ASSERT_TRUE(block(*db_.io, [&] { return c->last(); }));
  EXPECT_EQ(block(*db_.io, [&] { return c->rowid(); })->value(), INT64_MAX);
  c->set_null_flag(true);
  EXPECT_EQ(block(*db_.io, [&] { return c->rowid(); })->value(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Reads, BTreeInterop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Pending") : std::string("Immediate"); });

}  // namespace

namespace {

// Files written by sqlite3 and then damaged: every damage is reported as
// Corrupt, never followed into a loop or past the page.
class BTreeDamagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = temp_db_path("damaged");
    std::remove(path_.c_str());
    auto out = sqlite3_lines(R"(
PRAGMA page_size=512;
CREATE TABLE t(a INTEGER, b TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<1500)
INSERT INTO t SELECT i, printf('v%05d', i) FROM s;
CREATE INDEX ib ON t(b);
CREATE TABLE big(x);
INSERT INTO big VALUES (zeroblob(3000));
)",
                             path_);
    ASSERT_TRUE(out.empty()) << out.front();
    for (const auto& line : sqlite3_lines("SELECT name || '|' || rootpage FROM sqlite_schema;", path_)) {
      auto bar = line.find('|');
      roots_[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    bytes_ = read_file(path_);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::span<uint8_t> page(size_t n) { return std::span(bytes_).subspan((n - 1) * 512, 512); }
  void put_u32(size_t n, size_t off, uint32_t v) {
    auto p = page(n);
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // Turns page n into a table interior page with no cells whose right-most
  // child is `child`.
  void make_chain_link(size_t n, uint32_t child) {
    auto p = page(n);
    std::fill(p.begin(), p.begin() + 12, 0);
    p[0] = kTableInteriorType;
    p[5] = 0x02;  // content area at 512
    put_u32(n, 8, child);
  }

  OpenDb reopen() {
    write_file(path_, bytes_);
    auto db = open_db(path_);
    EXPECT_TRUE(db);
    return *db;
  }
  std::string scan_error(OpenDb& db, std::unique_ptr<BTreeCursor>& c, bool forward = true) {
    auto r = block(*db.io, [&] { return forward ? c->rewind() : c->last(); });
    while (r && c->has_record()) {
      auto rec = block(*db.io, [&] { return c->record(); });
      if (!rec) return rec.error().to_string();
      r = block(*db.io, [&] { return forward ? c->next() : c->prev(); });
    }
    return r ? "ok" : r.error().to_string();
  }

  std::string path_;
  std::map<std::string, int64_t> roots_;
  std::vector<uint8_t> bytes_;
};

TEST_F(BTreeDamagedFile, ChildPointersThatLoopOrGoTooDeep) {
  const uint32_t root = static_cast<uint32_t>(roots_.at("t"));
  ASSERT_EQ(page(root)[0], kTableInteriorType);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
    bool rightmost_path_damaged = true;  // else only a forward walk meets the damage
  } cases[] = {
      {"a cell whose child is its own page", [&] { put_u32(root, (page(root)[12] << 8) | page(root)[13], root); },
       fmt::format("Corrupt database: corrupt: current page and left child page are the same | cell=0, page_id={}", root)},
      {"a right-most child pointing back up",
       [&] {
         make_chain_link(root, 40);
         make_chain_link(40, 41);
         make_chain_link(41, root);
       },
       fmt::format("Corrupt database: corrupt: child page {} of page 41 is already on the path from the root", root)},
      {"a chain deeper than twenty pages",
       [&] {
         make_chain_link(root, 30);
         for (uint32_t p = 30; p < 60; ++p) make_chain_link(p, p + 1);
       },
       "Corrupt database: corrupted database, stack is bigger than expected"},
      {"a child pointer of zero", [&] { make_chain_link(root, 0); },
       fmt::format("Corrupt database: invalid child page number 0 on page {}", root)},
      // Ten levels of pages whose twenty cells all lead to the same child: a
      // walk would enter the bottom page 21^10 times.
      {"pages shared by many parents",
       [&] {
         make_chain_link(root, 30);
         for (uint32_t p = 30; p < 40; ++p) {
           make_chain_link(p, p + 1);
           auto pg = page(p);
           pg[3] = 0;
           pg[4] = 20;
           pg[5] = 0x01;
           pg[6] = 0x90;  // content area at 400
           for (uint32_t k = 0; k < 20; ++k) {
             size_t cell = 400 + 5 * k;
             put_u32(p, cell, p + 1);
             pg[cell + 4] = static_cast<uint8_t>(k);
             pg[12 + 2 * k] = static_cast<uint8_t>(cell >> 8);
             pg[13 + 2 * k] = static_cast<uint8_t>(cell);
           }
         }
         auto leaf = page(40);
         std::fill(leaf.begin(), leaf.begin() + 8, 0);
         leaf[0] = kTableLeafType;
         leaf[5] = 0x02;
       },
       "Corrupt database: corrupt: page 40 entered more often than the file has pages", false},
  };
  const auto pristine = bytes_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes_ = pristine;
    c.damage();
    OpenDb db = reopen();
    auto cur = std::move(*BTreeCursor::new_(db.pager, root));
    EXPECT_EQ(scan_error(db, cur), c.error);
    if (!c.rightmost_path_damaged) continue;
    EXPECT_EQ(scan_error(db, cur, false), c.error);
    auto seek = block(*db.io, [&] { return cur->seek(SeekKey::table_rowid(1), SeekOp::ge(false)); });
    ASSERT_FALSE(seek);
    EXPECT_EQ(seek.error().to_string(), c.error);
  }
}

TEST_F(BTreeDamagedFile, UndecodableIndexKeyFailsTheSeek) {
  const uint32_t root = static_cast<uint32_t>(roots_.at("ib"));
  auto p = page(root);
  ASSERT_EQ(p[0], kIndexInteriorType);
  // The header-size byte of the first interior cell's record claims 127
  // bytes; the record is far shorter.
  size_t cell = (p[12] << 8) | p[13];
  size_t payload = p[cell + 4];
  p[cell + 5] = 0x7F;
  OpenDb db = reopen();
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  auto cur = std::move(*BTreeCursor::new_index(db.pager, root, info));
  for (ValueRef key : {ValueRef::text("v00700"), ValueRef::integer(3), ValueRef::null()}) {
    auto r = block(*db.io, [&] { return cur->seek_values(std::span(&key, 1), SeekOp::ge(true)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Corrupt database: Record payload too short: claimed header size 127 but payload only {} bytes",
                          payload));
  }
}

TEST_F(BTreeDamagedFile, OverflowChainsThatDoNotFitThePayload) {
  const uint32_t root = static_cast<uint32_t>(roots_.at("big"));
  BTreePage leaf(page(root), root);
  auto cell = leaf.cell_get(0, 512);
  ASSERT_TRUE(cell && cell->first_overflow_page);
  const uint32_t first = *cell->first_overflow_page;
  auto next_of = [&](uint32_t n) { return BTreePage(page(n), n).read_u32_no_offset(0); };
  const uint32_t second = next_of(first);
  ASSERT_NE(second, 0u);
  const auto pristine = bytes_;
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"chain too short", [&] { put_u32(first, 0, 0); },
       "Corrupt database: inconsistent overflow chain observed during payload read"},
      {"chain going round", [&] { put_u32(second, 0, first); },
       "Corrupt database: inconsistent overflow chain observed during payload read"},
      {"chain to page 1", [&] { put_u32(first, 0, 1); }, "Corrupt database: Invalid overflow page number"},
      {"chain too long", [&] {
         uint32_t last = first;
         while (next_of(last) != 0) last = next_of(last);
         put_u32(last, 0, 3);
       },
       "Corrupt database: inconsistent overflow chain observed during payload read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes_ = pristine;
    c.damage();
    OpenDb db = reopen();
    auto cur = std::move(*BTreeCursor::new_(db.pager, root));
    EXPECT_EQ(scan_error(db, cur), c.error);
  }
  // Undamaged, the payload reads back whole.
  bytes_ = pristine;
  OpenDb db = reopen();
  auto cur = std::move(*BTreeCursor::new_(db.pager, root));
  ASSERT_TRUE(block(*db.io, [&] { return cur->rewind(); }));
  auto rec = block(*db.io, [&] { return cur->record(); });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->value()->get_value(0)->as_blob().size(), 3000u);
}

// Mixed directions over index trees, whose interior cells are entries too:
// after any number of steps one way, a step back returns the entry before.
TEST_F(BTreeDamagedFile, IndexWalksTurnAroundAnywhere) {
  OpenDb db = reopen();
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  auto cur = std::move(*BTreeCursor::new_index(db.pager, roots_.at("ib"), info));
  auto key = [&] { return block(*db.io, [&] { return cur->rowid(); })->value().value_or(-1); };
  ASSERT_TRUE(block(*db.io, [&] { return cur->rewind(); }));
  std::mt19937 rng(3);
  int64_t expect = 1;
  for (int step = 0; step < 4000; ++step) {
    ASSERT_EQ(key(), expect) << "step " << step;
    bool forward = expect == 1 || (expect < 1500 && rng() % 3 != 0);
    ASSERT_TRUE(block(*db.io, [&] { return forward ? cur->next() : cur->prev(); }));
    expect += forward ? 1 : -1;
  }
}

}  // namespace

namespace {
// The left child of interior cell `i` of a page image.
uint32_t left_child(std::span<const uint8_t> p, size_t i) {
  const size_t cell = (p[12 + 2 * i] << 8) | p[13 + 2 * i];
  return uint32_t(p[cell]) << 24 | uint32_t(p[cell + 1]) << 16 | uint32_t(p[cell + 2]) << 8 | p[cell + 3];
}
}  // namespace

// A seek whose pages are all cached walks down without the resumable
// machinery and leaves a level it cannot take to the general walk. A damaged
// interior page below the root must fail that seek with the error the walk
// that reads the page gives: the same from a cold cache (where the general
// walk meets it) and from a warm one (where the cached walk meets it first),
// with reads finishing at once and with every read left pending.
TEST(BTreeSeek, DamagedInteriorPagesFailCachedAndUncachedDescentsAlike) {
  const std::string path = temp_db_path("deep_damage");
  std::remove(path.c_str());
  auto out = sqlite3_lines(R"(
PRAGMA page_size=512;
CREATE TABLE t(a INTEGER, b TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<20000)
INSERT INTO t SELECT i, printf('v%05d', i) FROM s;
CREATE INDEX ib ON t(b);
)",
                           path);
  ASSERT_TRUE(out.empty()) << out.front();
  std::map<std::string, uint32_t> roots;
  for (const auto& line : sqlite3_lines("SELECT name || '|' || rootpage FROM sqlite_schema;", path)) {
    auto bar = line.find('|');
    roots[line.substr(0, bar)] = static_cast<uint32_t>(std::stoul(line.substr(bar + 1)));
  }
  const std::vector<uint8_t> pristine = read_file(path);
  auto page_of = [](std::vector<uint8_t>& bytes, uint32_t n) { return std::span(bytes).subspan((n - 1) * 512, 512); };
  std::vector<uint8_t> probe = pristine;
  // The first interior page below each root, on the path of the smallest key.
  const uint32_t troot = roots.at("t"), iroot = roots.at("ib");
  ASSERT_EQ(page_of(probe, troot)[0], kTableInteriorType);
  ASSERT_EQ(page_of(probe, iroot)[0], kIndexInteriorType);
  const uint32_t tmid = left_child(page_of(probe, troot), 0);
  const uint32_t imid = left_child(page_of(probe, iroot), 0);
  ASSERT_EQ(page_of(probe, tmid)[0], kTableInteriorType) << "the table needs three levels";
  ASSERT_EQ(page_of(probe, imid)[0], kIndexInteriorType) << "the index needs three levels";
  auto first_cell = [](std::span<uint8_t> p) -> size_t { return (p[12] << 8) | p[13]; };
  auto put_u32 = [](std::span<uint8_t> p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  struct Case {
    const char* what;
    bool index;
    std::function<void(std::span<uint8_t>)> damage;
    std::string error;
  } cases[] = {
      {"an index page in a table tree", false, [](std::span<uint8_t> p) { p[0] = kIndexInteriorType; },
       fmt::format("Corrupt database: page {} of type 2 does not belong to a table tree", tmid)},
      {"a table page in an index tree", true, [](std::span<uint8_t> p) { p[0] = kTableInteriorType; },
       fmt::format("Corrupt database: page {} of type 5 does not belong to a index tree", imid)},
      {"a pointer array running past the page", false, [](std::span<uint8_t> p) { p[3] = 1, p[4] = 0; }, ""},
      {"a cell pointer past the page's end", false,
       [&](std::span<uint8_t> p) {
         const size_t n = (p[3] << 8) | p[4];
         for (size_t i = 0; i < n; ++i) p[12 + 2 * i] = 0x01, p[13 + 2 * i] = 0xFE;
       },
       "Corrupt database: cell pointer 510 out of bounds for page size 512"},
      {"a child pointer of one", false, [&](std::span<uint8_t> p) { put_u32(p, first_cell(p), 1); },
       fmt::format("Corrupt database: invalid child page number 1 on page {}", tmid)},
      {"a child pointer back to the root", false, [&](std::span<uint8_t> p) { put_u32(p, first_cell(p), troot); },
       fmt::format("Corrupt database: corrupt: child page {} of page {} is already on the path from the root", troot,
                   tmid)},
      {"an index key whose size runs off the page", true,
       [&](std::span<uint8_t> p) {
         const size_t n = (p[3] << 8) | p[4];
         for (size_t i = 0; i < n; ++i) {
           const size_t cell = (p[12 + 2 * i] << 8) | p[13 + 2 * i];
           p[cell + 4] = 0xFF, p[cell + 5] = 0xFF;
         }
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = pristine;
    const uint32_t mid = c.index ? imid : tmid;
    c.damage(page_of(bytes, mid));
    write_file(path, bytes);
    std::string first_error;
    for (bool delayed : {false, true}) {
      auto db = open_db(path, delayed);
      ASSERT_TRUE(db) << db.error().to_string();
      // A new cursor for each seek: one that failed stays where its walk
      // stopped.
      auto open_cursor = [&]() -> std::unique_ptr<BTreeCursor> {
        if (!c.index) return std::move(*BTreeCursor::new_(db->pager, troot));
        auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
        return std::move(*BTreeCursor::new_index(db->pager, iroot, info));
      };
      const ValueRef key = ValueRef::text("v00001");
      for (bool warm : {false, true}) {
        if (warm) {
          // The damaged page was read by the cold seek: the warm one meets
          // it in the cache.
          ASSERT_TRUE(db->pager->cached_page(mid));
          ASSERT_TRUE(db->pager->cached_page(c.index ? iroot : troot));
        }
        auto cur = open_cursor();
        auto r = block(*db->io, [&] {
          return c.index ? cur->seek_values(std::span(&key, 1), SeekOp::ge(true))
                         : cur->seek(SeekKey::table_rowid(1), SeekOp::ge(true));
        });
        ASSERT_FALSE(r) << (warm ? "warm" : "cold") << (delayed ? ", reads pending" : "");
        // The error and the level it was met at.
        const std::string got = r.error().to_string() + " at depth " + std::to_string(cur->stack().depth());
        if (first_error.empty()) first_error = got;
        EXPECT_EQ(got, first_error) << (warm ? "warm" : "cold") << (delayed ? ", reads pending" : "");
        if (!c.error.empty()) {
          EXPECT_EQ(got, c.error + " at depth 2");
        }
        EXPECT_NE(got.find("Corrupt"), std::string::npos) << got;
      }
    }
  }
  std::remove(path.c_str());
}
