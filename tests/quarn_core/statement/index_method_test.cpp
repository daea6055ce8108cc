// Indexes kept by index methods (CREATE INDEX ... USING): the full-text
// method builds over existing rows, follows every write to its table,
// survives reopening, and leaves a file whose storage sqlite3 finds sound;
// the backing B-tree method is an ordinary tree nobody else writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/index_method/fts_text.h"
#include "sql_rows.h"
#include "tests/quarn_core/index_method/method_storage_integrity.h"

namespace quarn_test {
namespace {

using quarn_core::Connection;
using quarn_core::Database;
using quarn_core::DatabaseOptions;

const std::vector<std::string> kWords = {"apple", "Berry", "cherry", "date", "élan", "fig", "grape", "honey", "x1"};

// A file sqlite3 made, opened here with index methods on.
struct MethodDb {
  db_test::TempDir dir;
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit MethodDb(const std::string& setup) : path(dir / "fts.db") {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL;" + setup);
    open();
  }
  void open(bool methods = true, quarn_core::OpenFlags flags = quarn_core::OpenFlags::Create()) {
    DatabaseOptions opts;
    opts.enable_index_method = methods ? 1 : 0;
    opts.enable_vacuum = 1;
    auto d = db_test::open_path(path, flags, opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  ~MethodDb() { close(); }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  std::string sqlite(const std::string& sql) const { return db_test::sqlite(path, sql); }
  std::string rows(const std::string& sql) const { return rows_of(conn, sql); }
};

std::string random_doc(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1), len(0, 6);
  std::string out;
  for (size_t i = len(rng); i > 0; --i) out += (out.empty() ? "" : (rng() % 3 ? " " : ", ")) + kWords[word(rng)];
  return out;
}

std::string sql_text(const std::string& s) { return "'" + s + "'"; }

// For every word, and for pairs, phrases and operators of them, the rows
// the index finds are those a row-by-row match finds, and the index answers.
void expect_index_matches_rows(const MethodDb& f, const std::string& index) {
  std::vector<std::string> queries(kWords.begin(), kWords.end());
  for (const char* q : {"apple OR fig", "cherry AND date", "\"honey fig\"", "grape -apple", "NOT x1", "+date +élan"}) {
    queries.emplace_back(q);
  }
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string sql = "SELECT id FROM t {} WHERE fts_match(title, body, '" + q + "') ORDER BY id";
    const std::string by_index = fmt::format(fmt::runtime(sql), "");
    EXPECT_EQ(f.rows(by_index), f.rows(fmt::format(fmt::runtime(sql), "NOT INDEXED")));
    EXPECT_NE(f.rows("EXPLAIN QUERY PLAN " + by_index).find("QUERY INDEX METHOD fts"), std::string::npos) << index;
  }
}

std::string seed_rows(std::mt19937& rng, size_t n) {
  std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT, n INT);";
  for (size_t i = 1; i <= n; ++i) {
    sql += fmt::format("INSERT INTO t VALUES ({}, {}, {}, {});", i, i % 7 ? sql_text(random_doc(rng)) : "NULL",
                       sql_text(random_doc(rng)), i);
  }
  return sql;
}

TEST(IndexMethod, FullTextIndexBuiltOverRowsAndKeptThroughWrites) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::mt19937 rng(7);
  MethodDb f(seed_rows(rng, 60));
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  EXPECT_EQ(f.rows("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema WHERE name = 'fx'"),
            "index|fx|t|0|CREATE INDEX fx ON t USING fts (title, body)");
  expect_index_matches_rows(f, "fx");

  // Every kind of write, in autocommit and in an explicit transaction, a
  // rolled-back one included.
  for (int round = 0; round < 4; ++round) {
    std::string batch;
    for (int k = 0; k < 5; ++k) {
      batch += fmt::format("INSERT INTO t(title, body) VALUES ({}, {});", sql_text(random_doc(rng)),
                           sql_text(random_doc(rng)));
    }
    batch += fmt::format("UPDATE t SET body = {} WHERE id % 5 = {};", sql_text(random_doc(rng)), round);
    batch += fmt::format("UPDATE t SET n = n + 1 WHERE id % 3 = {};", round % 3);
    batch += fmt::format("DELETE FROM t WHERE id % 11 = {};", round);
    batch += fmt::format("INSERT OR REPLACE INTO t(id, title, body) VALUES ({}, 'fig fig', NULL);", 2 + round);
    if (round == 1) batch = "BEGIN;" + batch + "COMMIT;";
    ASSERT_EQ(run(f.conn, batch), "");
    ASSERT_EQ(run(f.conn, "BEGIN; DELETE FROM t WHERE id < 30; INSERT INTO t(body) VALUES ('apple'); ROLLBACK;"), "");
    expect_index_matches_rows(f, "fx");
  }

  // Reopened, the index is attached again from its stored definition.
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
  f.open();
  ASSERT_EQ(run(f.conn, "INSERT INTO t(title, body) VALUES ('honey', 'date date'); DELETE FROM t WHERE id = 9;"), "");
  expect_index_matches_rows(f, "fx");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

TEST(IndexMethod, DropIndexAndDropTableFreeTheStorage) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::mt19937 rng(11);
  MethodDb f(seed_rows(rng, 200) + "CREATE TABLE keep(a); INSERT INTO keep VALUES (1), (2);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX a1 ON t USING fts (body); CREATE INDEX a2 ON t USING fts (title) "
                        "WITH (tokenizer = 'whitespace')"),
            "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '__quarn_internal_fts_%'"), "4");
  ASSERT_EQ(run(f.conn, "DROP INDEX a1"), "");
  EXPECT_EQ(f.rows("SELECT name FROM sqlite_schema WHERE name LIKE '%a1%' OR name LIKE '%a2%' ORDER BY name"),
            "__quarn_internal_fts_dir_a2\n__quarn_internal_fts_dir_a2_key\na2");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
  f.open();
  ASSERT_EQ(run(f.conn, "DROP TABLE t"), "");
  f.close();
  // Nothing of the method is left: sqlite3 reads the file without help and
  // the freed pages are on the free list.
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM sqlite_schema; SELECT count(*) FROM keep;"
                     " SELECT freelist_count > 0 FROM pragma_freelist_count;"),
            "ok\n1\n2\n1");
}

TEST(IndexMethod, BackingBtreeIsAnOrdinaryTreeNobodyElseWrites) {
  if (!have_sqlite3()) GTEST_SKIP();
  MethodDb f("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX bb ON t USING backing_btree (a); INSERT INTO t VALUES (3, 4);"
                        "UPDATE t SET a = 5; DELETE FROM t WHERE b = 2; CREATE INDEX plain ON t(b)"),
            "");
  EXPECT_EQ(f.rows("SELECT rootpage > 0 FROM sqlite_schema WHERE name = 'bb'"), "1");
  EXPECT_EQ(f.rows("SELECT name FROM pragma_index_list('t')"), "plain");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t INDEXED BY plain WHERE b > 0"), "1");
  EXPECT_EQ(run(f.conn, "REINDEX; REINDEX bb"), "");
  ASSERT_EQ(run(f.conn, "DROP TABLE t"), "");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM sqlite_schema;"), "ok\n0");
}

TEST(IndexMethod, RefusalsAndTheirTexts) {
  MethodDb f("CREATE TABLE t(a TEXT, b TEXT); CREATE TABLE \"select\"(a);");
  ASSERT_TRUE(f.conn);
  struct Case {
    std::string sql, error;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX i ON t USING FTS (a)", "Parse error: Error: unknown module name 'FTS'"},
      {"CREATE INDEX i ON t USING fts (a) WITH (tokenizer = 'Simple')",
       "Parse error: unsupported FTS tokenizer 'Simple'. Supported tokenizers: default, raw, simple, whitespace, ngram"},
      {"CREATE INDEX i ON t USING fts (a, b) WITH (weights = 'a')",
       "Parse error: invalid weight format 'a'. Expected 'column=weight' (e.g., 'title=2.0')"},
      {"CREATE INDEX i ON t USING fts (a, b) WITH (weights = 'c=1')",
       "Parse error: unknown column 'c' in weights. Valid columns: a, b"},
      {"CREATE INDEX i ON t USING fts (a, b) WITH (weights = 'a=abc')",
       "Parse error: invalid weight value 'abc' for column 'a'. Expected a number (e.g., 2.0)"},
      {"CREATE INDEX i ON t USING fts (a, b) WITH (weights = 'a=-1')",
       "Parse error: weight for column 'a' must be positive, got -1"},
      {"CREATE INDEX i ON t USING fts (a) WHERE a > 0", "Parse error: custom index module do not support partial indices"},
      {"CREATE UNIQUE INDEX i ON t USING fts (a)", "Parse error: custom index module do not support UNIQUE indices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(f.conn, c.sql), c.error);
  }
  // Accepted forms: quotes around a tokenizer name, spaced weights, a
  // number where a name is expected (ignored).
  EXPECT_EQ(run(f.conn, "CREATE INDEX ok1 ON t USING fts (a, b) WITH (tokenizer = '\"simple\"', weights = ' a = 2 ,, b=1')"),
            "");
  EXPECT_EQ(run(f.conn, "CREATE INDEX ok2 ON t USING fts (a) WITH (tokenizer = 5)"), "");
  EXPECT_EQ(run(f.conn, "REINDEX ok1"),
            "Parse error: REINDEX is not supported for custom index methods without a backing btree");
  EXPECT_EQ(run(f.conn, "OPTIMIZE INDEX ok1; OPTIMIZE INDEX"), "");
  f.close();

  // Without the switch neither USING nor WITH is taken.
  f.open(false);
  EXPECT_EQ(run(f.conn, "CREATE INDEX i ON t USING fts (a)"),
            "Parse error: index method is an experimental feature. Enable with --experimental-index-method flag");
  f.close();

  // A read-only connection changes nothing.
  f.open(true, quarn_core::OpenFlags::ReadOnly());
  for (const char* sql : {"CREATE INDEX ro ON t USING fts (a)", "DROP INDEX ok1", "OPTIMIZE INDEX ok1",
                          "INSERT INTO t VALUES ('a', 'b')"}) {
    EXPECT_EQ(run(f.conn, sql), "Error: Resource is read-only") << sql;
  }
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%ok1%' OR name = 'ro'"), "3");
}

// The full-text functions evaluated row by row.
TEST(FullTextFunctions, ArgumentsNullsAndTexts) {
  MethodDb f("CREATE TABLE t(a);");
  ASSERT_TRUE(f.conn);
  struct Case {
    std::string expr, want;
  };
  const std::vector<Case> cases = {
      {"fts_match('Hello, World', 'world')", "1"},
      {"fts_match('Hello', 'hell')", "0"},
      {"fts_match('', 'x')", "0"},
      {"fts_match('x', '')", "0"},
      {"fts_match('abc', '!!!')", "0"},
      {"fts_match('hello', NULL)", "0"},
      {"fts_match(NULL, 'world', 'world')", "1"},
      {"fts_match('ÉLAN vital', 'élan')", "1"},
      {"fts_match(12, 'x 12')", "1"},
      {"fts_score('x', 'q')", "0.0"},
      {"fts_highlight('The Quick fox', '[', ']', 'quick')", "The [Quick] fox"},
      {"fts_highlight('a-b a', '<', '>', 'A')", "<a>-b <a>"},
      {"fts_highlight('Grüße aus Köln', '[', ']', 'köln')", "Grüße aus [Köln]"},
      {"fts_highlight('a b', '[', ']', '...')", "a b"},
      {"fts_highlight(NULL, 'x y', '[', ']', 'x')", "[x] y"},
      {"fts_highlight('a b', '<b>', NULL, 'a') IS NULL", "1"},
      {"fts_highlight('a', '[', ']')",
       "error: Invalid argument supplied: fts_highlight requires at least 4 arguments: text, before_tag, after_tag, "
       "query"},
      {"fts_match('a')", "error: Invalid argument supplied: fts_match requires at least 2 arguments: text, query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(f.rows("SELECT " + c.expr), c.want);
  }
}

// Queries of the full-text patterns are answered by the index; the same
// queries read row by row (NOT INDEXED) find the same rows.
TEST(IndexMethod, QueriesThroughTheIndexEqualAScan) {
  std::mt19937 rng(23);
  MethodDb f(seed_rows(rng, 300));
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  auto plan = [&](const std::string& sql) { return f.rows("EXPLAIN QUERY PLAN " + sql); };
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
  for (int round = 0; round < 12; ++round) {
    const std::string q = kWords[word(rng)] + (round % 2 ? " " + kWords[word(rng)] : "");
    SCOPED_TRACE(q);
    const std::string by_index = fmt::format("SELECT id FROM t WHERE fts_match(title, body, '{}') ORDER BY id", q);
    const std::string by_scan =
        fmt::format("SELECT id FROM t NOT INDEXED WHERE fts_match(title, body, '{}') ORDER BY id", q);
    const std::string by_match = fmt::format("SELECT id FROM t WHERE (body, title) MATCH '{}' ORDER BY id", q);
    EXPECT_NE(f.rows(by_scan), "");
    EXPECT_EQ(f.rows(by_index), f.rows(by_scan));
    EXPECT_EQ(f.rows(by_match), f.rows(by_scan));
    EXPECT_NE(plan(by_index).find("QUERY INDEX METHOD fts"), std::string::npos) << plan(by_index);
    EXPECT_EQ(plan(by_scan).find("INDEX METHOD"), std::string::npos);

    // Ranked: the scores come highest first, and LIMIT takes the best.
    const std::string ranked = fmt::format(
        "SELECT id, fts_score(title, body, '{0}') AS score FROM t WHERE fts_match(title, body, '{0}') "
        "ORDER BY score DESC",
        q);
    EXPECT_NE(plan(ranked).find("QUERY INDEX METHOD fts"), std::string::npos) << plan(ranked);
    auto rows = quarn_core::statement::prepare(f.conn, ranked);
    ASSERT_TRUE(rows);
    auto got = (*rows)->run_collect_rows();
    ASSERT_TRUE(got);
    std::set<int64_t> ids;
    double last = 1e300;
    for (const auto& r : *got) {
      ids.insert(r[0].as_integer());
      ASSERT_TRUE(r[1].is_float());
      EXPECT_GT(r[1].as_float(), 0);
      EXPECT_LE(r[1].as_float(), last);
      last = r[1].as_float();
    }
    std::string want;
    for (int64_t id : ids) want += (want.empty() ? "" : "\n") + std::to_string(id);
    EXPECT_EQ(want, f.rows(by_scan));
    const std::string top3 = ranked + " LIMIT 3";
    std::string first3;
    for (size_t k = 0; k < std::min<size_t>(3, got->size()); ++k) {
      first3 += (k ? "\n" : "") + std::to_string((*got)[k][0].as_integer());
    }
    EXPECT_EQ(f.rows("SELECT id FROM (" + top3 + ")"), first3);
  }
  // An offset the method cannot apply keeps the query on its own plan.
  EXPECT_EQ(f.rows("SELECT count(*) FROM (SELECT fts_score(title, body, 'fig') AS s FROM t WHERE "
                   "fts_match(title, body, 'fig') LIMIT 2 OFFSET 1)"),
            "2");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(title, body, '')"), "0");
}

TEST(IndexMethod, MatchNeedsAFullTextIndex) {
  MethodDb f("CREATE TABLE t(a TEXT, b TEXT); CREATE TABLE u(a TEXT); INSERT INTO t VALUES ('red fox', 'x');"
             "INSERT INTO u VALUES ('red');");
  ASSERT_TRUE(f.conn);
  const std::string refused = "error: Parse error: unable to use function MATCH in the requested context";
  EXPECT_EQ(f.rows("SELECT a FROM t WHERE a MATCH 'fox'"), refused);
  ASSERT_EQ(run(f.conn, "CREATE INDEX ft ON t USING fts (a, b)"), "");
  EXPECT_EQ(f.rows("SELECT a FROM t WHERE (a, b) MATCH 'fox'"), "red fox");
  EXPECT_EQ(f.rows("SELECT a FROM t WHERE a NOT MATCH 'fox'"), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE a MATCH 'fox' OR b MATCH 'y'"), "1");
  EXPECT_EQ(f.rows("SELECT a FROM t WHERE lower(a) MATCH 'fox'"), refused);
  // A query that depends on the row itself is tested row by row.
  EXPECT_EQ(f.rows("SELECT a FROM t WHERE fts_match(a, b, a)"), "red fox");
  EXPECT_EQ(f.rows("EXPLAIN QUERY PLAN SELECT a FROM t WHERE fts_match(a, b, a)").find("INDEX METHOD"),
            std::string::npos);
  EXPECT_EQ(f.rows("SELECT a FROM u WHERE a MATCH 'red'"), refused);
  EXPECT_EQ(f.rows("SELECT t.a FROM t, u WHERE u.a MATCH 'red'"), refused);
  ASSERT_EQ(run(f.conn, "DELETE FROM t WHERE a MATCH 'fox'"), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t"), "0");
}

// VACUUM makes the index again from the rows; weights raise the score of
// matches in the weighted column.
TEST(IndexMethod, VacuumAndWeights) {
  if (!have_sqlite3()) GTEST_SKIP();
  MethodDb f("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
             "INSERT INTO t VALUES (1, 'fox', 'dog'), (2, 'dog', 'fox'), (3, 'cat', 'cat');");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX w ON t USING fts (title, body) WITH (weights = 'title=3.0')"), "");
  const std::string ranked = "SELECT id FROM t WHERE fts_match(title, body, 'fox') ORDER BY fts_score(title, body, 'fox') DESC";
  // Row 1 holds fox in the weighted title, row 2 in the body.
  EXPECT_EQ(f.rows(ranked), "1\n2");
  EXPECT_NE(f.rows("EXPLAIN QUERY PLAN " + ranked).find("QUERY INDEX METHOD fts"), std::string::npos);
  ASSERT_EQ(run(f.conn, "DELETE FROM t WHERE id = 3; VACUUM"), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(title, body, 'fox OR dog OR cat')"), "2");
  EXPECT_EQ(f.rows("SELECT id FROM t WHERE fts_match(title, body, 'dog cat') ORDER BY id"), "1\n2");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; SELECT count(*) FROM sqlite_schema;"), "4");
}

// The rows of `sql` sorted, so that plans that meet them in another order
// compare equal.
std::string sorted_rows(const MethodDb& f, const std::string& sql) {
  const std::string text = f.rows(sql);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// `sql` with every {t}, {a} or {b} made a FROM item of t (under the alias),
// NOT INDEXED when `row_by_row`: the reference that tests fts_match on
// every row.
std::string with_t(std::string sql, bool row_by_row) {
  const std::pair<std::string, std::string> items[] = {{"{t}", "t"}, {"{a}", "t AS a"}, {"{b}", "t AS b"}};
  for (const auto& [key, item] : items) {
    for (size_t at; (at = sql.find(key)) != std::string::npos;) {
      sql.replace(at, key.size(), item + (row_by_row ? " NOT INDEXED" : ""));
    }
  }
  return sql;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The method's price of one query: a tenth of a row per result row found
// (a hundredth of the table) plus a logarithmic search, halved for the
// patterns that stop at a LIMIT.
TEST(IndexMethod, FullTextCursorPricesEachPattern) {
  quarn_core::index_method::IndexMethodConfiguration cfg;
  cfg.table_name = "t";
  cfg.index_name = "fx";
  cfg.columns = {{"title", 1}, {"body", 2}};
  auto attached = quarn_core::index_method::FtsIndexMethod().attach(cfg);
  ASSERT_TRUE(attached) << attached.error().to_string();
  auto cursor = (*attached)->init();
  ASSERT_TRUE(cursor);
  struct Case {
    size_t pattern;
    double rows;
    uint64_t want_rows;
    double want_cost;
  };
  const double big = 10 * std::log(1e6) + 1000;  // 1138.155...
  const Case cases[] = {
      {0, 1e6, 10000, big * 0.5}, {1, 1e6, 10000, big * 0.5}, {2, 1e6, 10000, big},
      {3, 1e6, 10000, big * 0.5}, {4, 1e6, 10000, big},       {5, 1e6, 10000, big * 0.5},
      {6, 1e6, 10000, big},       {9, 1e6, 10000, big},       {4, 100, 1, 10 * std::log(100.0) + 0.1},
      {5, 0, 1, 0.05},            {4, std::nan(""), 1, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pattern {} over {} rows", c.pattern, c.rows));
    const auto e = (*cursor)->estimate_cost(c.pattern, c.rows);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->rows, c.want_rows);
    EXPECT_NEAR(e->cost, c.want_cost, 1e-9 * std::max(1.0, c.want_cost));
  }
}

// A table of a join is read through its full-text index where that is the
// cheapest way: behind other tables (once per row of theirs, with a query
// that may come from their columns) or in front of them. The rows are
// those that testing fts_match on every row finds, in every join order.
TEST(IndexMethod, JoinsReadTheIndexAndFindWhatRowByRowMatchingFinds) {
  std::mt19937 rng(23);
  MethodDb f(seed_rows(rng, 300) +
             "CREATE TABLE u(id INTEGER PRIMARY KEY, tid INT, w);"
             "INSERT INTO u SELECT id, id % 20, CASE id % 5 WHEN 0 THEN 'fig' WHEN 1 THEN 'apple date' WHEN 2 THEN 'zzz'"
             " WHEN 3 THEN NULL ELSE 1 END FROM t WHERE id <= 40;"
             "CREATE TABLE v(k INT, lbl TEXT); INSERT INTO v SELECT id % 9, 'l' || id FROM t WHERE id <= 60;");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  struct Case {
    // The same query in several join orders (CROSS JOIN keeps the order
    // written); the first is planned freely.
    std::vector<std::string> forms;
    // How many tables the free plan reads through the method.
    size_t method_reads;
  };
  const Case cases[] = {
      // The query text comes from the outer table's column: NULL finds
      // nothing, a number is searched as its text.
      {{"SELECT u.id, t.id FROM u, {t} WHERE fts_match(t.title, t.body, u.w)",
        "SELECT u.id, t.id FROM u CROSS JOIN {t} WHERE fts_match(t.title, t.body, u.w)",
        "SELECT u.id, t.id FROM {t} CROSS JOIN u WHERE fts_match(t.title, t.body, u.w)"},
       1},
      {{"SELECT t.id, u.id FROM u, {t} WHERE u.id = t.n AND fts_match(t.title, t.body, 'cherry grape')",
        "SELECT t.id, u.id FROM {t} CROSS JOIN u WHERE u.id = t.n AND (t.title, t.body) MATCH 'cherry grape'",
        "SELECT t.id, u.id FROM u CROSS JOIN {t} WHERE u.id = t.n AND fts_match(t.title, t.body, 'cherry grape')"},
       1},
      // Both sides of a self-join, with a term on each that the method
      // does not test.
      {{"SELECT a.id, b.id FROM {a} JOIN {b} ON a.n = b.id + 1 WHERE fts_match(a.title, a.body, 'fig') AND "
        "fts_match(b.title, b.body, 'apple') AND a.n % 3 = 0",
        "SELECT a.id, b.id FROM {b} CROSS JOIN {a} WHERE a.n = b.id + 1 AND fts_match(a.title, a.body, 'fig') AND "
        "fts_match(b.title, b.body, 'apple') AND a.n % 3 = 0"},
       2},
      {{"SELECT t.id, u.id FROM {t} LEFT JOIN u ON u.tid = t.id WHERE fts_match(t.title, t.body, 'honey')"}, 1},
      // The right table of an outer join keeps its WHERE terms for the
      // NULL row, and its ON terms are not the method's.
      {{"SELECT u.id, t.id FROM u LEFT JOIN {t} ON t.n < u.tid * 3 WHERE fts_match(t.title, t.body, 'honey')"}, 0},
      {{"SELECT u.id, t.id FROM u LEFT JOIN {t} ON t.n = u.tid WHERE fts_match(t.title, t.body, 'honey') OR t.id IS NULL"},
       0},
      {{"SELECT u.id, t.id FROM u LEFT JOIN {t} ON t.n = u.tid AND fts_match(t.title, t.body, 'honey')"}, 0},
      {{"SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM {t} WHERE t.n = u.id AND fts_match(t.title, t.body, 'grape'))",
        "SELECT u.id FROM u WHERE u.id IN (SELECT t.n FROM {t} WHERE fts_match(t.title, t.body, 'grape'))"},
       1},
      {{"SELECT u.id FROM u WHERE NOT EXISTS (SELECT 1 FROM {t} WHERE t.n = u.id AND fts_match(t.title, t.body, 'grape'))"},
       1},
      {{"SELECT t.id, u.id, v.lbl FROM u, v, {t} WHERE v.k = u.id % 9 AND t.n % 9 = v.k AND "
        "fts_match(t.title, t.body, 'cherry') AND u.id < 5",
        "SELECT t.id, u.id, v.lbl FROM {t} CROSS JOIN u CROSS JOIN v WHERE v.k = u.id % 9 AND t.n % 9 = v.k AND "
        "fts_match(t.title, t.body, 'cherry') AND u.id < 5",
        "SELECT t.id, u.id, v.lbl FROM v CROSS JOIN {t} CROSS JOIN u WHERE v.k = u.id % 9 AND t.n % 9 = v.k AND "
        "fts_match(t.title, t.body, 'cherry') AND u.id < 5"},
       1},
      // The join's ORDER BY and LIMIT stay with the join.
      {{"SELECT t.id, u.id FROM {t}, u WHERE fts_match(t.title, t.body, 'fig') AND u.id < 3 "
        "ORDER BY fts_score(t.title, t.body, 'fig') DESC, t.id, u.id LIMIT 4",
        "SELECT t.id, u.id FROM u CROSS JOIN {t} WHERE fts_match(t.title, t.body, 'fig') AND u.id < 3 "
        "ORDER BY fts_score(t.title, t.body, 'fig') DESC, t.id, u.id LIMIT 4"},
       1},
      {{"SELECT count(*) FROM u, {t} WHERE fts_match(t.title, t.body, 'fig') LIMIT 3",
        "SELECT count(*) FROM {t} CROSS JOIN u WHERE fts_match(t.title, t.body, 'fig') LIMIT 3"},
       1},
      {{"SELECT DISTINCT t.n % 4 FROM u, {t} WHERE fts_match(t.title, t.body, 'fig') LIMIT 3"}, 1},
      // The query comes from the row of an enclosing query.
      {{"SELECT o.id, (SELECT count(*) FROM u, {t} WHERE u.id = t.n AND fts_match(t.title, t.body, o.w)) FROM u AS o"},
       1},
      // A grouped join tests the term on every row.
      {{"SELECT t.n % 5, count(*) FROM u, {t} WHERE u.id = t.n AND fts_match(t.title, t.body, 'fig') GROUP BY 1"}, 0},
  };
  for (const auto& c : cases) {
    const std::string reference = sorted_rows(f, with_t(c.forms.front(), true));
    SCOPED_TRACE(with_t(c.forms.front(), true));
    ASSERT_EQ(reference.find("error"), std::string::npos) << reference;
    ASSERT_GT(reference.size(), 2u);
    EXPECT_EQ(count_of(f.rows("EXPLAIN QUERY PLAN " + with_t(c.forms.front(), true)), "INDEX METHOD"), 0u);
    const std::string plan = f.rows("EXPLAIN QUERY PLAN " + with_t(c.forms.front(), false));
    EXPECT_EQ(count_of(plan, "QUERY INDEX METHOD fts"), c.method_reads) << plan;
    for (const auto& form : c.forms) {
      SCOPED_TRACE(form);
      EXPECT_EQ(sorted_rows(f, with_t(form, false)), reference);
      EXPECT_EQ(sorted_rows(f, with_t(form, true)), reference);
    }
  }
}

// A query of one table hands its LIMIT to the method only when the
// method's first rows are the query's: not under another ORDER BY, an
// aggregate, DISTINCT or a window.
TEST(IndexMethod, LimitGoesToTheMethodOnlyWhenItsRowsAreTheAnswer) {
  std::mt19937 rng(23);
  MethodDb f(seed_rows(rng, 300));
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  const char* queries[] = {
      "SELECT count(*) FROM {t} WHERE fts_match(title, body, 'fig') LIMIT 5",
      "SELECT id FROM {t} WHERE fts_match(title, body, 'fig') ORDER BY id LIMIT 5",
      "SELECT id FROM {t} WHERE fts_match(title, body, 'fig') ORDER BY n DESC LIMIT 3 OFFSET 2",
      "SELECT DISTINCT n % 3 FROM {t} WHERE fts_match(title, body, 'fig') LIMIT 3",
      "SELECT count(*) OVER () FROM {t} WHERE fts_match(title, body, 'fig') LIMIT 2",
      "SELECT max(id) FROM {t} WHERE fts_match(title, body, 'fig') LIMIT 1",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const std::string reference = sorted_rows(f, with_t(q, true));
    ASSERT_EQ(reference.find("error"), std::string::npos) << reference;
    EXPECT_EQ(sorted_rows(f, with_t(q, false)), reference);
    EXPECT_NE(f.rows("EXPLAIN QUERY PLAN " + with_t(q, false)).find("QUERY INDEX METHOD fts"), std::string::npos);
  }
  // Without another order the method's best rows are an answer: exactly
  // LIMIT of them, all matching.
  EXPECT_EQ(f.rows("SELECT count(*) FROM (SELECT id FROM t WHERE fts_match(title, body, 'fig') LIMIT 4) x "
                   "WHERE x.id IN (SELECT id FROM t NOT INDEXED WHERE fts_match(title, body, 'fig'))"),
            "4");
}

// The method's price decides: over a table the planner believes large the
// index beats a scan behind another table; once ANALYZE has counted a small
// table, the scan is cheaper than the method's search.
TEST(IndexMethod, JoinPlannerWeighsTheMethodsOwnPrice) {
  std::mt19937 rng(5);
  MethodDb f(seed_rows(rng, 120) + "CREATE TABLE u(id INTEGER PRIMARY KEY, w TEXT);"
                                   "INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c');");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  const std::string q = "SELECT u.id, t.id FROM u CROSS JOIN t WHERE fts_match(t.title, t.body, 'date')";
  const std::string reference = sorted_rows(f, "SELECT u.id, t.id FROM u CROSS JOIN t NOT INDEXED WHERE "
                                               "fts_match(t.title, t.body, 'date')");
  EXPECT_EQ(f.rows("EXPLAIN QUERY PLAN " + q), "1|0|0|SCAN u\n2|0|0|QUERY INDEX METHOD fts");
  EXPECT_EQ(sorted_rows(f, q), reference);
  ASSERT_EQ(run(f.conn, "ANALYZE"), "");
  EXPECT_EQ(f.rows("EXPLAIN QUERY PLAN " + q), "1|0|0|SCAN u\n2|0|0|SCAN t");
  EXPECT_EQ(sorted_rows(f, q), reference);
}

// UPDATE and DELETE find their rows through the index (UPDATE ... FROM as
// one table of its join) and leave the same table, and the same index
// entries, as the statements that test every row; sqlite3 finds the file
// sound.
TEST(IndexMethod, UpdateAndDeleteFindTheirRowsThroughTheIndex) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string seed = [] {
    std::mt19937 rng(31);
    return seed_rows(rng, 200) + "CREATE TABLE u(id INTEGER PRIMARY KEY, tid INT);"
                                 "INSERT INTO u SELECT id, id * 3 FROM t WHERE id <= 50;";
  }();
  MethodDb by_index(seed), by_rows(seed);
  ASSERT_TRUE(by_index.conn && by_rows.conn);
  for (auto* f : {&by_index, &by_rows}) ASSERT_EQ(run(f->conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  const char* statements[] = {
      "DELETE FROM {t} WHERE fts_match(title, body, 'grape')",
      "UPDATE {t} SET n = n + 1000 WHERE (title, body) MATCH 'cherry'",
      // The update changes the indexed text of the rows the index found.
      "UPDATE {t} SET body = 'honey fig', title = NULL WHERE fts_match(title, body, 'apple')",
      "DELETE FROM {t} WHERE fts_match(title, body, 'date') AND n % 2 = 0",
      "UPDATE {t} SET n = u.tid FROM u WHERE u.id = t.n AND fts_match(t.title, t.body, 'honey')",
      "DELETE FROM {t} WHERE (body, title) MATCH 'berry'",
  };
  for (const char* s : statements) {
    SCOPED_TRACE(s);
    const std::string plan = by_index.rows("EXPLAIN QUERY PLAN " + with_t(s, false));
    EXPECT_NE(plan.find("QUERY INDEX METHOD fts"), std::string::npos) << plan;
    EXPECT_EQ(by_rows.rows("EXPLAIN QUERY PLAN " + with_t(s, true)).find("INDEX METHOD"), std::string::npos);
    ASSERT_EQ(run(by_index.conn, with_t(s, false)), "");
    ASSERT_EQ(run(by_rows.conn, with_t(s, true)), "");
    const std::string all = "SELECT id, title, body, n FROM t ORDER BY id";
    EXPECT_EQ(by_index.rows(all), by_rows.rows(all));
    expect_index_matches_rows(by_index, "fx");
  }
  EXPECT_NE(by_index.rows("SELECT count(*) FROM t"), "200");
  // A LIMIT takes that many of the matching rows.
  const std::string matching = by_index.rows("SELECT count(*) FROM t NOT INDEXED WHERE fts_match(title, body, 'fig')");
  ASSERT_GT(std::stoi(matching), 3);
  ASSERT_EQ(run(by_index.conn, "DELETE FROM t WHERE fts_match(title, body, 'fig') LIMIT 3"), "");
  EXPECT_EQ(by_index.rows("SELECT count(*) FROM t NOT INDEXED WHERE fts_match(title, body, 'fig')"),
            std::to_string(std::stoi(matching) - 3));
  expect_index_matches_rows(by_index, "fx");
  by_index.close();
  EXPECT_EQ(method_storage_integrity(by_index.path), "ok");
}

// Random writes, savepoints and rollbacks; after every statement the index
// answers as a row-by-row match does. Rows are rewritten with the words
// they had (a whole-row swap of title and body), so a row is deleted and
// added again with the same words.
TEST(IndexMethod, RandomWritesLeaveOneEntryPerWordAndRow) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::string nums = "CREATE TABLE nums(i INTEGER PRIMARY KEY); INSERT INTO nums VALUES (1)";
  for (int i = 2; i <= 300; ++i) nums += fmt::format(", ({})", i);
  MethodDb f(nums + "; CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX fx ON t USING fts (title, body)"), "");
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int savepoints = 0;
  bool in_tx = false;
  for (int step = 0; step < 160; ++step) {
    std::string sql;
    const int r = pick(0, 99);
    if (r < 12) {
      sql = fmt::format("INSERT OR REPLACE INTO t(id, title, body) SELECT i * {0}, 'apple w' || (i * {0}), "
                        "'cherry x' || (i % 17) || ' fig y' || i FROM nums WHERE i <= {1}",
                        pick(1, 5), pick(20, 300));
    } else if (r < 30) {
      sql = fmt::format("INSERT OR REPLACE INTO t(id, title, body) VALUES ({}, {}, {})", pick(1, 900),
                        sql_text(random_doc(rng)), sql_text(random_doc(rng)));
    } else if (r < 45) {
      sql = fmt::format("UPDATE t SET title = body, body = title WHERE id % {} = {}", pick(2, 9), pick(0, 1));
    } else if (r < 55) {
      sql = fmt::format("UPDATE t SET body = {} WHERE id BETWEEN {} AND {}", sql_text(random_doc(rng)), pick(1, 400),
                        pick(400, 900));
    } else if (r < 62) {
      sql = fmt::format("UPDATE OR REPLACE t SET id = {} WHERE id = {}", pick(1, 900), pick(1, 900));
    } else if (r < 72) {
      sql = fmt::format("DELETE FROM t WHERE id % {} = 0", pick(5, 13));
    } else if (r < 80) {
      sql = fmt::format("UPDATE t SET title = {} WHERE fts_match(title, body, '{}')", sql_text(random_doc(rng)),
                        kWords[pick(0, 3)]);
    } else if (r < 88) {
      if (!in_tx) {
        sql = "BEGIN";
        in_tx = true;
      } else {
        sql = fmt::format("SAVEPOINT s{}", savepoints++);
      }
    } else if (r < 94 && savepoints > 0) {
      --savepoints;
      sql = (pick(0, 2) ? "ROLLBACK TO s" : "RELEASE s") + std::to_string(savepoints);
    } else if (in_tx) {
      sql = pick(0, 1) ? "ROLLBACK" : "COMMIT";
      in_tx = false;
      savepoints = 0;
    } else {
      continue;
    }
    SCOPED_TRACE(fmt::format("step {}: {}", step, sql));
    ASSERT_EQ(run(f.conn, sql), "");
    for (const std::string& word : {std::string("apple"), std::string("cherry"), std::string("fig")}) {
      const std::string q = "SELECT group_concat(id) FROM (SELECT id FROM t {} WHERE fts_match(title, body, '" + word +
                            "') ORDER BY id)";
      ASSERT_EQ(f.rows(fmt::format(fmt::runtime(q), "")), f.rows(fmt::format(fmt::runtime(q), "NOT INDEXED")))
          << word;
    }
  }
  if (in_tx) {
    ASSERT_EQ(run(f.conn, "COMMIT"), "");
  }
  expect_index_matches_rows(f, "fx");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

}  // namespace
}  // namespace quarn_test
