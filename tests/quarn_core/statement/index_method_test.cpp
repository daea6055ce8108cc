// Indexes kept by index methods (CREATE INDEX ... USING): the full-text
// method builds over existing rows, follows every write to its table,
// survives reopening, and leaves a file whose storage sqlite3 finds sound;
// the backing B-tree method is an ordinary tree nobody else writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/index_method/fts_text.h"
#include "sql_rows.h"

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

// The rowids whose title or body holds `word`, read from the index's own
// entries, against those a row-by-row match finds.
void expect_index_matches_rows(const MethodDb& f, const std::string& index) {
  std::map<int64_t, std::string> docs;
  auto rows = quarn_core::statement::prepare(f.conn, "SELECT id, title, body FROM t");
  ASSERT_TRUE(rows);
  auto all = (*rows)->run_collect_rows();
  ASSERT_TRUE(all);
  for (const auto& r : *all) {
    std::string text;
    for (size_t c = 1; c < 3; ++c) {
      if (r[c].is_null()) continue;
      text += (text.empty() ? "" : " ") + r[c].to_string();
    }
    docs[r[0].as_integer()] = text;
  }
  for (const std::string& word : kWords) {
    SCOPED_TRACE(word);
    std::string want;
    for (const auto& [id, text] : docs) {
      if (quarn_core::index_method::fts_match(text, word)) want += (want.empty() ? "" : "\n") + std::to_string(id);
    }
    std::string lower = word == "Berry" ? "berry" : word;
    EXPECT_EQ(f.rows(fmt::format("SELECT doc FROM __quarn_internal_fts_terms_{} WHERE term = '{}' ORDER BY doc", index,
                                 lower)),
              want);
  }
  // The totals under the empty term: word count and row count.
  EXPECT_EQ(f.rows(fmt::format("SELECT CAST(tf AS INTEGER) FROM __quarn_internal_fts_terms_{} WHERE term = '' AND doc = 1",
                               index)),
            std::to_string(docs.size()));
  EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM __quarn_internal_fts_docs_{}", index)),
            std::to_string(docs.size()));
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
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; PRAGMA integrity_check;"), "ok");
  f.open();
  ASSERT_EQ(run(f.conn, "INSERT INTO t(title, body) VALUES ('honey', 'date date'); DELETE FROM t WHERE id = 9;"), "");
  expect_index_matches_rows(f, "fx");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; PRAGMA integrity_check;"), "ok");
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
  EXPECT_EQ(f.rows("SELECT name FROM sqlite_schema WHERE name LIKE '%a1%' OR name LIKE '%a2' ORDER BY name"),
            "__quarn_internal_fts_docs_a2\n__quarn_internal_fts_terms_a2\na2");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; PRAGMA integrity_check;"), "ok");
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
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%ok1' OR name = 'ro'"), "3");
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
  EXPECT_EQ(f.rows("SELECT count(*) FROM __quarn_internal_fts_docs_w"), "2");
  EXPECT_EQ(f.rows("SELECT id FROM t WHERE fts_match(title, body, 'dog cat') ORDER BY id"), "1\n2");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; PRAGMA integrity_check; SELECT count(*) FROM sqlite_schema;"),
            "ok\n4");
}

}  // namespace
}  // namespace quarn_test
