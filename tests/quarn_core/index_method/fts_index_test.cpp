// The "fts" index end to end on the full-text library: every statement,
// transaction, savepoint and rollback leaves an index whose pattern queries
// find exactly the rows a row-by-row fts_match finds and that sqlite3's FTS5
// finds over a copy of the table; one answer whatever the plan, for every
// analyzer; writers of one index in turn; OPTIMIZE INDEX; batches; removal
// in an attached database; a file of the earlier storage refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/log.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "tests/quarn_core/index_method/fts_dir_fixture.h"
#include "tests/quarn_core/index_method/method_storage_integrity.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_test {
namespace {

using quarn_core::index_method::fts_dir_key_index_name;
using quarn_core::index_method::fts_dir_table_name;

const std::vector<std::string> kWords = {"apple", "Berry", "cherry", "date", "élan", "fig", "grape", "honey", "x1"};

std::string random_doc(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1), len(0, 6);
  std::string out;
  for (size_t i = len(rng); i > 0; --i) out += (out.empty() ? "" : (rng() % 3 ? " " : ", ")) + kWords[word(rng)];
  return out;
}

std::string text_or_null(std::mt19937& rng) { return rng() % 9 ? "'" + random_doc(rng) + "'" : "NULL"; }

// Queries both the library and FTS5 read alike.
const std::vector<std::string> kSharedQueries = {"apple",        "berry",          "élan",
                                                 "x1",           "fig OR grape",   "cherry AND date",
                                                 "\"honey fig\"", "apple NOT date", "(date OR fig) AND honey"};

std::string ids(const FtsDirDb& f, const std::string& from, const std::string& q) {
  return f.rows(fmt::format("SELECT coalesce(group_concat(id, ' '), '') FROM (SELECT id FROM {} WHERE "
                            "fts_match(title, body, '{}') ORDER BY id)",
                            from, q));
}

// After a statement: every pattern through the index equals the scan.
void expect_plans_agree(const FtsDirDb& f, const std::string& where) {
  for (const std::string& q : kSharedQueries) {
    SCOPED_TRACE(where + ": " + q);
    ASSERT_EQ(ids(f, "t", q), ids(f, "t NOT INDEXED", q));
    // Ranked, LIMIT, every column: the same rows.
    const std::string ranked = f.rows(fmt::format(
        "SELECT coalesce(group_concat(id, ' '), '') FROM (SELECT id FROM (SELECT id, fts_score(title, body, '{0}') AS s FROM t "
        "WHERE fts_match(title, body, '{0}') ORDER BY s DESC) ORDER BY id)",
        q));
    ASSERT_EQ(ranked, ids(f, "t", q));
    ASSERT_EQ(f.rows(fmt::format("SELECT count(*) FROM (SELECT * FROM t WHERE fts_match(title, body, '{}') LIMIT -1)", q)),
              f.rows(fmt::format("SELECT count(*) FROM t NOT INDEXED WHERE fts_match(title, body, '{}')", q)));
  }
}

// FTS5 over a copy of the table, in sqlite3's temporary database, answers
// every shared query as the index does.
void expect_fts5_agrees(FtsDirDb& f) {
  std::vector<std::string> ours;
  for (const std::string& q : kSharedQueries) ours.push_back(ids(f, "t", q));
  f.close();
  std::string script =
      "PRAGMA writable_schema = ON;"
      "CREATE VIRTUAL TABLE temp.c USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 0');"
      "INSERT INTO temp.c(rowid, title, body) SELECT id, title, body FROM t;";
  for (const std::string& q : kSharedQueries) {
    std::string escaped;
    for (char ch : q) escaped += ch == '\'' ? "''" : std::string(1, ch);
    script += fmt::format("SELECT coalesce(group_concat(rowid, ' '), '') FROM (SELECT rowid FROM temp.c WHERE c MATCH "
                          "'{}' ORDER BY rowid);",
                          escaped);
  }
  const auto lines = sqlite3_lines(script, f.path);
  f.open();
  ASSERT_EQ(lines.size(), kSharedQueries.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << kSharedQueries[i];
}

TEST(FtsIndex, EveryStatementAgreesWithRowByRowAndWithFts5) {
  if (!have_sqlite3()) GTEST_SKIP();
  FtsDirDb f;
  std::mt19937 rng(99);
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT, n INT)");
  std::string seed = "INSERT INTO t(title, body, n) VALUES ";
  for (int i = 0; i < 120; ++i) seed += fmt::format("{}({}, {}, {})", i ? ", " : "", text_or_null(rng), text_or_null(rng), i);
  f.exec(seed);
  f.exec("CREATE INDEX fx ON t USING fts (title, body)");
  EXPECT_NE(f.rows("EXPLAIN QUERY PLAN SELECT id FROM t WHERE fts_match(title, body, 'fig')").find("INDEX METHOD fts"),
            std::string::npos);
  expect_plans_agree(f, "built");
  expect_fts5_agrees(f);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  bool in_tx = false;
  int savepoints = 0;
  for (int step = 0; step < 120; ++step) {
    std::string sql;
    const int r = pick(0, 99);
    if (r < 20) {
      sql = fmt::format("INSERT INTO t(title, body, n) VALUES ({}, {}, {})", text_or_null(rng), text_or_null(rng), step);
    } else if (r < 28) {
      sql = fmt::format("INSERT OR REPLACE INTO t(id, title, body) VALUES ({}, {}, {})", pick(1, 200), text_or_null(rng),
                        text_or_null(rng));
    } else if (r < 40) {
      sql = fmt::format("UPDATE t SET body = {} WHERE id % {} = {}", text_or_null(rng), pick(3, 11), pick(0, 2));
    } else if (r < 46) {
      sql = fmt::format("UPDATE t SET title = body, body = title WHERE id % {} = 0", pick(2, 7));
    } else if (r < 52) {
      sql = fmt::format("UPDATE t SET n = n + 1 WHERE id % {} = 1", pick(2, 5));
    } else if (r < 62) {
      sql = fmt::format("DELETE FROM t WHERE id % {} = {}", pick(7, 17), pick(0, 6));
    } else if (r < 68) {
      sql = fmt::format("DELETE FROM t WHERE fts_match(title, body, '{}') AND id % 3 = 0", kWords[pick(0, 8)]);
    } else if (r < 78) {
      sql = in_tx ? fmt::format("SAVEPOINT s{}", savepoints++) : "BEGIN";
      in_tx = true;
    } else if (r < 86 && savepoints > 0) {
      --savepoints;
      sql = (pick(0, 2) ? "ROLLBACK TO s" : "RELEASE s") + std::to_string(savepoints);
    } else if (in_tx) {
      sql = pick(0, 2) ? "COMMIT" : "ROLLBACK";
      in_tx = false;
      savepoints = 0;
    } else {
      continue;
    }
    SCOPED_TRACE(fmt::format("step {}: {}", step, sql));
    f.exec(sql);
    expect_plans_agree(f, sql);
    if (!in_tx && step % 15 == 0) expect_fts5_agrees(f);
  }
  if (in_tx) f.exec("COMMIT");
  expect_fts5_agrees(f);
  f.reopen();
  expect_plans_agree(f, "reopened");
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

// With every analyzer, a query finds the same rows through the index and
// row by row: only an index whose analyzer is fts_match's answers queries.
TEST(FtsIndex, EveryAnalyzerGivesOneAnswerOnEitherPlan) {
  for (const char* tokenizer : {"default", "raw", "simple", "whitespace", "ngram"}) {
    SCOPED_TRACE(tokenizer);
    FtsDirDb f;
    f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
           "INSERT INTO t(title, body) VALUES ('Hello World', 'quick fox'), ('hello world', NULL), ('quiet', 'Quick'),"
           " (NULL, NULL), ('HELLO-world', 'the quick, the dead')");
    f.exec(fmt::format("CREATE INDEX fx ON t USING fts (title, body) WITH (tokenizer = '{}')", tokenizer));
    const bool answers = std::string(tokenizer) == "default";
    const std::string plan = f.rows("EXPLAIN QUERY PLAN SELECT id FROM t WHERE fts_match(title, body, 'qu')");
    EXPECT_EQ(plan.find("INDEX METHOD fts") != std::string::npos, answers) << plan;
    for (const char* q : {"hello", "Hello", "qu", "quick", "\"hello world\"", "NOT hello", "world -quick", "Hello World"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(ids(f, "t", q), ids(f, "t NOT INDEXED", q));
    }
    // The index stays up to date all the same: once the default analyzer
    // is asked for, the rows are there.
    f.exec("INSERT INTO t(title) VALUES ('hello again'); DELETE FROM t WHERE id = 2");
    EXPECT_EQ(ids(f, "t", "hello"), ids(f, "t NOT INDEXED", "hello"));
  }
}

TEST(FtsIndex, QueryLanguageLimitsAndMessages) {
  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
         "INSERT INTO t(title, body) VALUES ('fox', 'dog'), ('dog', 'fox'), ('fox fox', 'cat'), (NULL, 'cat dog'),"
         " (NULL, NULL), ('the red fox', 'ran')");
  f.exec("CREATE INDEX fx ON t USING fts (title, body) WITH (weights = 'title=inf')");
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {"fox", "1 2 3 6"},       {"fox dog", "1 2 3 4 6"},   {"fox AND dog", "1 2"},  {"+fox -dog", "3 6"},
      {"\"red fox\"", "6"},     {"title:fox", "1 3 6"},     {"body:fox", "2"},       {"NOT fox", "4 5"},
      {"cat^3 OR fox", "1 2 3 4 6"}, {"...", ""},         {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(f, "t", c.query), c.want);
  }
  // A field prefix holds row by row too, but the values carry no names
  // there: the word may stand in any column.
  EXPECT_EQ(ids(f, "t NOT INDEXED", "title:fox"), "1 2 3 6");
  for (const std::string from : {"t", "t NOT INDEXED"}) {
    EXPECT_EQ(ids(f, from, "(fox"), "error: Internal error: FTS parse error: missing ')' for this '(' at position 0")
        << from;
  }
  EXPECT_EQ(ids(f, "t", "colour:red"), "error: Internal error: FTS parse error: unknown field 'colour' at position 0");
  // Negative and missing limits give every match; an infinite weight is
  // the largest.
  EXPECT_EQ(f.rows("SELECT count(*) FROM (SELECT id FROM t WHERE fts_match(title, body, 'fox OR cat') LIMIT -3)"), "5");
  EXPECT_EQ(f.rows("SELECT id FROM t WHERE fts_match(title, body, 'fox') ORDER BY fts_score(title, body, 'fox') DESC "
                   "LIMIT 1"),
            "3");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(title, body, NULL)"), "0");
}

// A trigger writing the indexed table while a statement writes it: neither
// loses the other's rows.
TEST(FtsIndex, WritersOfOneIndexBuildOnEachOther) {
  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
         "CREATE TABLE src(i INTEGER PRIMARY KEY); INSERT INTO src SELECT value FROM generate_series(1, 40);"
         "CREATE INDEX fx ON t USING fts (title, body)");
  f.exec("INSERT INTO t(id, body) SELECT i, 'apple ' || i FROM src");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(title, body, 'apple')"), "40");
  f.exec("CREATE TRIGGER tr AFTER INSERT ON t WHEN new.id < 1000 BEGIN "
         "INSERT INTO t(id, title) VALUES (new.id + 1000, 'echo ' || new.body); END");
  f.exec("BEGIN; INSERT INTO t(id, body) VALUES (500, 'grape'), (501, 'grape fig'); COMMIT");
  EXPECT_EQ(ids(f, "t", "grape"), "500 501 1500 1501");
  EXPECT_EQ(ids(f, "t", "echo"), "1500 1501");
  EXPECT_EQ(ids(f, "t", "grape"), ids(f, "t NOT INDEXED", "grape"));
}

// The library's files as the storage holds them.
std::set<std::string> stored_paths(const FtsDirDb& f, std::string_view suffix) {
  auto files = quarn_core::index_method::scan_storage(f.pager(), f.key_root(), [](const std::string&) { return false; });
  EXPECT_TRUE(files.has_value());
  std::set<std::string> out;
  if (!files) return out;
  for (const auto& [path, _] : *files)
    if (path.ends_with(suffix)) out.insert(path);
  return out;
}

TEST(FtsIndex, BatchesMergesAndOptimize) {
  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, n INT);"
         "CREATE TABLE src(i INTEGER PRIMARY KEY); INSERT INTO src SELECT value FROM generate_series(1, 2500);"
         "CREATE INDEX fx ON t USING fts (body)");
  // One statement of 2,500 rows commits every 1,000: three segments, the
  // numeric column left out of the documents.
  f.exec("INSERT INTO t(id, body, n) SELECT i, 'w' || (i % 7) || ' all', i FROM src");
  f.exec("BEGIN");
  (void)f.rows("SELECT count(*) FROM t");
  EXPECT_EQ(stored_paths(f, ".idx").size(), 3u);
  f.exec("COMMIT");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(body, 'all')"), "2500");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(body, '5')"), "0");
  // Statements of one row each leave segments that merge as they add up.
  for (int i = 0; i < 30; ++i) f.exec(fmt::format("UPDATE t SET body = 'w{} one' WHERE id = {}", i, i + 1));
  f.exec("BEGIN");
  (void)f.rows("SELECT count(*) FROM t");
  const size_t segments = stored_paths(f, ".idx").size();
  f.exec("COMMIT");
  EXPECT_LT(segments, 15u);
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(body, 'one')"), "30");
  f.exec("OPTIMIZE INDEX fx");
  f.exec("BEGIN");
  (void)f.rows("SELECT count(*) FROM t");
  EXPECT_EQ(stored_paths(f, ".idx").size(), 1u);
  EXPECT_EQ(stored_paths(f, ".del").size(), 0u);
  f.exec("COMMIT");
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(body, 'all')"), "2470");
  f.exec("OPTIMIZE INDEX fx");
  f.reopen();
  EXPECT_EQ(f.rows("SELECT count(*) FROM t WHERE fts_match(body, 'one OR all')"), "2500");
}

TEST(FtsIndex, StorageOfAnAttachedDatabaseGoesWithItsIndex) {
  FtsDirDb f;
  const std::string other = f.dir / "other.db";
  f.exec(fmt::format("ATTACH '{}' AS aux", other));
  f.exec("CREATE TABLE aux.t(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO aux.t(body) VALUES ('kiwi'), ('lime');"
         "CREATE INDEX aux.fa ON t USING fts (body)");
  EXPECT_EQ(f.rows("SELECT id FROM aux.t WHERE fts_match(body, 'lime')"), "2");
  EXPECT_EQ(f.rows("SELECT count(*) FROM aux.sqlite_schema WHERE name LIKE '__quarn_internal_fts_dir_fa%'"), "2");
  EXPECT_EQ(f.rows("SELECT count(*) FROM main.sqlite_schema WHERE name LIKE '__quarn_internal_fts%'"), "0");
  // Changes buffered over statements of one transaction commit with the
  // attached database, and its file is let go of after it.
  f.exec("BEGIN; INSERT INTO aux.t(body) VALUES ('lime pie'); INSERT INTO aux.t(body) VALUES ('key lime'); COMMIT");
  f.reopen();
  f.exec(fmt::format("ATTACH '{}' AS aux", other));
  EXPECT_EQ(f.rows("SELECT group_concat(id) FROM aux.t WHERE fts_match(body, 'lime')"), "2,3,4");
  f.exec("DROP TABLE aux.t");
  EXPECT_EQ(f.rows("SELECT count(*) FROM aux.sqlite_schema"), "0");
}

// A statement reuses the directory the last one left after one read of the
// stored "meta.json"; once the storage differs (a rollback took the last
// commit away), the directory is read from the storage again.
TEST(FtsIndex, CachedDirectoryServesUntilTheStorageDiffers) {
  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX fx ON t USING fts (body);"
         "INSERT INTO t(body) VALUES ('plum'), ('pear')");
  std::vector<std::string> lines;
  const auto level = quarn_core::log::level();
  quarn_core::log::set_level(quarn_core::log::Level::Debug);
  auto previous = quarn_core::log::set_subscriber([&](quarn_core::log::Level, std::string_view m) {
    if (m.starts_with("FTS open_read") || m.starts_with("FTS LoadingCatalog")) lines.emplace_back(m);
  });
  auto count = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(what); });
  };
  EXPECT_EQ(f.rows("SELECT id FROM t WHERE fts_match(body, 'plum')"), "1");
  EXPECT_EQ(count("FTS open_read: using cached directory"), 1);
  EXPECT_EQ(count("FTS LoadingCatalog"), 0);
  f.exec("BEGIN; INSERT INTO t(body) VALUES ('plum tree')");
  EXPECT_EQ(f.rows("SELECT group_concat(id) FROM t WHERE fts_match(body, 'plum')"), "1,3");
  f.exec("ROLLBACK");
  EXPECT_EQ(count("FTS LoadingCatalog"), 0);
  EXPECT_EQ(f.rows("SELECT group_concat(id) FROM t WHERE fts_match(body, 'plum')"), "1");
  EXPECT_EQ(count("FTS open_read: cached directory is stale"), 1);
  EXPECT_EQ(count("FTS LoadingCatalog"), 1);
  quarn_core::log::set_subscriber(std::move(previous));
  quarn_core::log::set_level(level);
}

// sqlite3 finds every page of the file in use once and only once after
// each way the index writes its storage: built over rows, inserts in
// batches and one by one, updates and deletes, merges, OPTIMIZE INDEX,
// rollbacks of whole transactions and of savepoints, DROP INDEX.
TEST(FtsIndex, StorageLeavesNoPageUnaccounted) {
  if (!have_sqlite3()) GTEST_SKIP();
  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
         "CREATE TABLE src(i INTEGER PRIMARY KEY); INSERT INTO src SELECT value FROM generate_series(1, 2500);"
         "INSERT INTO t(id, body) SELECT i, 'seed w' || (i % 13) FROM src WHERE i <= 300");
  const std::vector<std::string> steps = {
      "CREATE INDEX fx ON t USING fts (body)",
      "INSERT INTO t(body) VALUES ('plum')",
      "INSERT INTO t(id, body) SELECT i + 1000, 'bulk w' || (i % 7) FROM src",
      "UPDATE t SET body = 'changed ' || id WHERE id % 5 = 0",
      "DELETE FROM t WHERE id % 3 = 0",
      "BEGIN; INSERT INTO t(body) VALUES ('gone'); DELETE FROM t WHERE id % 4 = 1; ROLLBACK",
      "BEGIN; INSERT INTO t(body) VALUES ('kept'); SAVEPOINT s; UPDATE t SET body = 'undone'; ROLLBACK TO s;"
      " INSERT INTO t(body) VALUES ('kept too'); COMMIT",
      "UPDATE t SET body = 'one ' || id WHERE id = 1; UPDATE t SET body = 'two ' || id WHERE id = 2;"
      " UPDATE t SET body = 'three' WHERE id = 4; UPDATE t SET body = 'four' WHERE id = 5;"
      " UPDATE t SET body = 'five' WHERE id = 7; UPDATE t SET body = 'six' WHERE id = 8;"
      " UPDATE t SET body = 'seven' WHERE id = 10; UPDATE t SET body = 'eight' WHERE id = 11;"
      " UPDATE t SET body = 'nine' WHERE id = 13; UPDATE t SET body = 'ten' WHERE id = 14",
      "OPTIMIZE INDEX fx",
      "BEGIN; OPTIMIZE INDEX fx; INSERT INTO t(body) VALUES ('late'); ROLLBACK",
      "DELETE FROM t",
      "OPTIMIZE INDEX fx",
      "DROP INDEX fx",
      "CREATE INDEX fx ON t USING fts (body); INSERT INTO t(body) VALUES ('again')",
      "DROP TABLE t",
  };
  for (const std::string& sql : steps) {
    SCOPED_TRACE(sql);
    f.exec(sql);
    f.close();
    EXPECT_EQ(method_storage_integrity(f.path), "ok");
    f.open();
  }
}

// A file whose index keeps the two tables of the earlier storage: the index
// is refused with what to do, and dropping it removes them.
TEST(FtsIndex, EarlierStorageIsRefusedUntilRecreated) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "old.db";
  sqlite3_output(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO t VALUES (1, 'plum');"
      "CREATE TABLE __quarn_internal_fts_terms_fx(term TEXT, doc INTEGER, tf REAL, PRIMARY KEY (term, doc)) "
      "WITHOUT ROWID; CREATE TABLE __quarn_internal_fts_docs_fx(len INTEGER);"
      "INSERT INTO __quarn_internal_fts_terms_fx VALUES ('plum', 1, 1);"
      "PRAGMA writable_schema = ON;"
      "INSERT INTO sqlite_schema VALUES ('index', 'fx', 't', 0, 'CREATE INDEX fx ON t USING fts (body)');",
      path);
  quarn_core::DatabaseOptions opts;
  opts.enable_index_method = 1;
  auto d = db_test::open_path(path, quarn_core::OpenFlags::Create(), opts);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto conn = *(*d)->connect();
  const std::string refused =
      "error: Internal error: full-text index fx keeps its entries in the storage of an earlier version, which this "
      "version does not read: drop the index and create it again";
  EXPECT_EQ(rows_of(conn, "SELECT id FROM t WHERE fts_match(body, 'plum')"), refused);
  EXPECT_EQ(run(conn, "INSERT INTO t VALUES (2, 'pear')"), refused.substr(7));
  EXPECT_EQ(rows_of(conn, "SELECT id FROM t NOT INDEXED WHERE fts_match(body, 'plum')"), "1");
  ASSERT_EQ(run(conn, "DROP INDEX fx"), "");
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '__quarn%'"), "0");
  ASSERT_EQ(run(conn, "CREATE INDEX fx ON t USING fts (body); INSERT INTO t VALUES (2, 'plum pear')"), "");
  EXPECT_EQ(rows_of(conn, "SELECT group_concat(id) FROM t WHERE fts_match(body, 'plum')"), "1,2");
  (void)conn->close();
}

}  // namespace
}  // namespace quarn_test
