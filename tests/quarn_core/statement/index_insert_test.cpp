// Index inserts beside neighbours that are equal, equal in a prefix or equal
// but for their last byte, with keys short, long (a two-byte payload size)
// and spilled to overflow pages, run here and in sqlite3 on copies of one
// file: every insert, replace, duplicate refusal and de-duplicating query
// ends the same, sqlite3 finds ours sound and walks each index in the same
// order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../storage/btree_test_harness.h"
#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v);"
    "CREATE INDEX t_k ON t(k);"
    "CREATE INDEX t_kv ON t(k, v);"
    "CREATE TABLE n(id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE);"
    "CREATE INDEX n_k ON n(k);"
    "CREATE TABLE q(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Around each length a key of `len` bytes, the same key again, one that
// differs only in its last byte, its prefix one byte shorter and its
// capitalised twin. An entry (text, rowid) of a 120-byte text has a payload
// of 128 bytes, its size a two-byte varint; 57 bytes is where the text's own
// type code takes two bytes; 3000 bytes spill from a 4096-byte page.
std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const size_t len : {1, 2, 56, 57, 58, 118, 119, 120, 121, 122, 125, 126, 127, 128, 200, 3000}) {
    std::string k;
    for (size_t i = 0; i < len; ++i) k += static_cast<char>('a' + (i * 7 + len) % 26);
    std::string last = k;
    last.back() = last.back() == 'z' ? 'a' : static_cast<char>(last.back() + 1);
    std::string upper = k;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    out.insert(out.end(), {k, last, k, k.substr(0, len - 1), upper});
  }
  // Interleaved, so that each lands beside keys of other lengths and its
  // equals arrive apart.
  std::vector<std::string> mixed;
  for (size_t step = 0; step < 5; ++step)
    for (size_t i = step; i < out.size(); i += 5) mixed.push_back(out[i]);
  return mixed;
}

class IndexInsert : public ::testing::TestWithParam<bool> {};

TEST_P(IndexInsert, NeighboursOfEveryKindAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::shared_ptr<DelayedReadIO> delayed;
  if (GetParam()) delayed = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  std::vector<std::string> statements;
  const std::vector<std::string> ks = keys();
  for (size_t i = 0; i < ks.size(); ++i) {
    const std::string k = quoted(ks[i]);
    const std::string v = std::to_string(i % 4);
    statements.push_back("INSERT INTO t(k, v) VALUES (" + k + ", " + v + ")");
    statements.push_back("INSERT INTO n(k) VALUES (" + k + ")");
    // An equal key: refused, ignored, then replaced; a table without rowid refuses it.
    statements.push_back("INSERT INTO q(k, v) VALUES (" + k + ", " + v + ")");
    statements.push_back("INSERT OR IGNORE INTO q(k, v) VALUES (" + k + ", 'ignored')");
    statements.push_back("INSERT INTO w VALUES (" + k + ", " + v + ")");
  }
  statements.insert(statements.end(),
                    {
                        "INSERT OR REPLACE INTO q(k, v) SELECT k, 'replaced' FROM t WHERE id % 3 = 0",
                        // Every row written again with the same index keys.
                        "INSERT OR REPLACE INTO t SELECT * FROM t WHERE id % 2 = 0",
                        "UPDATE t SET v = v + 10 WHERE id % 5 = 1",
                        "CREATE INDEX t_late ON t(k, id)",
                        // De-duplicating queries meet each row's equals again.
                        "CREATE TABLE u AS SELECT k FROM t UNION SELECT k FROM n",
                        "CREATE TABLE d AS SELECT DISTINCT k, v FROM t ORDER BY v, k",
                        "CREATE TABLE e AS SELECT k FROM n EXCEPT SELECT k FROM t WHERE v > 1",
                    });
  // The entries in each index's own order, as sqlite3 walks them.
  const std::string after =
      "SELECT k, id FROM t INDEXED BY t_k WHERE k IS NOT NULL;\n"
      "SELECT k, v, id FROM t INDEXED BY t_kv WHERE k IS NOT NULL;\n"
      "SELECT k, id FROM t INDEXED BY t_late WHERE k IS NOT NULL;\n"
      "SELECT k, id FROM n INDEXED BY n_k WHERE k IS NOT NULL;\n"
      "SELECT k, id, v FROM q INDEXED BY sqlite_autoindex_q_1 WHERE k IS NOT NULL;\n"
      "SELECT * FROM w;\n"
      "SELECT * FROM u;\n"
      "SELECT * FROM e;\n";
  check_against_sqlite({"index inserts", kSetup, {"t", "n", "q", "u", "d", "e"}, statements, after, {}, delayed});
  if (delayed) {
    EXPECT_GT(delayed->delayed(), 0u);
  }
}

// Multi-row INSERTs whose keys rise append each entry after the one the
// statement wrote last, without a seek, while that is still the index's
// last entry. The runs here break that in every way: equal keys (their
// rowids rise), a key below the last one, a unique key equal to the last
// one (refused, ignored, replaced), NULLs, a descending index and one
// descending only in its second column (which decides among equal first
// ones), texts long enough to spill, runs long enough to split the
// right-most leaf, and a trigger writing the same indexes through cursors
// of its own between two rows of one statement.
TEST(IndexInsertRuns, RisingKeysAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, s TEXT, u);"
      "CREATE INDEX t_k ON t(k);"
      "CREATE INDEX t_sk ON t(s, k);"
      "CREATE INDEX t_kd ON t(k DESC);"
      "CREATE INDEX t_kud ON t(k, u DESC);"
      "CREATE UNIQUE INDEX t_u ON t(u);"
      "CREATE TABLE g(a INTEGER, b INTEGER, UNIQUE(a, b));"
      "CREATE TRIGGER t_echo AFTER INSERT ON t WHEN new.k % 50 = 7 BEGIN"
      " INSERT INTO t(k, s, u) VALUES (new.k, new.s || '+', NULL);"
      " INSERT INTO t(k, s, u) VALUES (new.k - 30, 'low', NULL); END;";
  int64_t k = 0, u = 0;
  // `rows` rows of rising keys, `same` rows in a row sharing k, in one
  // statement; `extra` is one more row as given.
  auto run = [&](int rows, int same, const std::string& extra = "") {
    std::string sql = "INSERT INTO t(k, s, u) VALUES ";
    for (int j = 0; j < rows; ++j) {
      if (j % same == 0) ++k;
      ++u;
      const std::string s = k % 97 == 0 ? "printf('%.*c', 3000, 'x') || " + std::to_string(k) : "'s" + std::to_string(100000 + k) + "'";
      sql += (j ? ", (" : "(") + std::to_string(k) + ", " + s + ", " + std::to_string(u) + ")";
    }
    return sql + extra;
  };
  std::vector<std::string> statements;
  for (int i = 0; i < 12; ++i) statements.push_back(run(40, 1 + i % 4));
  // A unique key equal to the last one: the statement's appended entries go too.
  statements.push_back(run(30, 2, ", (" + std::to_string(k + 1) + ", 'dup', " + std::to_string(u + 30) + ")"));
  statements.push_back("INSERT OR IGNORE INTO t(k, s, u) VALUES (" + std::to_string(k + 1) + ", 'i', " + std::to_string(u) + "), (" +
                       std::to_string(k + 2) + ", 'j', " + std::to_string(u + 1) + ")");
  ++u;
  statements.push_back("INSERT OR REPLACE INTO t(k, s, u) VALUES (" + std::to_string(k + 3) + ", 'r', " + std::to_string(u) + "), (" +
                       std::to_string(k + 4) + ", 'r2', " + std::to_string(u + 1) + ")");
  ++u;
  // A key below the last one in the middle of a run, and NULLs.
  statements.push_back(run(20, 1, ", (1, 's0', NULL), (" + std::to_string(k + 50) + ", NULL, NULL)"));
  k += 50;
  for (int i = 0; i < 20; ++i) statements.push_back(run(64, 3));
  // Two-column unique keys: rising, then equal to the last in both, then
  // equal in the first only, with NULLs that never collide.
  statements.insert(statements.end(), {
                                          "INSERT INTO g VALUES (1, 1), (1, 2), (2, 1), (2, 2), (3, NULL), (3, NULL)",
                                          "INSERT INTO g VALUES (4, 1), (4, 1)",
                                          "INSERT INTO g VALUES (4, 2), (4, 3), (5, 0)",
                                          "INSERT OR IGNORE INTO g VALUES (5, 0), (5, 1)",
                                      });
  const std::string after =
      "SELECT k, id FROM t INDEXED BY t_k WHERE k IS NOT NULL;\n"
      "SELECT s, k, id FROM t INDEXED BY t_sk WHERE s IS NOT NULL;\n"
      "SELECT k, id FROM t INDEXED BY t_kd WHERE k IS NOT NULL;\n"
      "SELECT k, u, id FROM t INDEXED BY t_kud WHERE k IS NOT NULL;\n"
      "SELECT u, id FROM t INDEXED BY t_u WHERE u IS NOT NULL;\n"
      "SELECT a, b FROM g INDEXED BY sqlite_autoindex_g_1 WHERE a IS NOT NULL;\n"
      "SELECT count(*) > 40 FROM dbstat WHERE name = 't_k';\n";
  check_against_sqlite({"rising runs", setup, {"t", "g"}, statements, after});
}

// Entries placed without a seek (after the one a statement appended last,
// between the neighbours of one an UPDATE deleted) are told from those
// neighbours on columns after an equal first one: runs of one sequence
// number whose second column is a constant 0 or 1, an integer of another
// width, NULL, a real, a text or a blob, rising or not, in ascending and
// descending indexes of two and three columns and a unique one whose key
// ends in the third.
TEST(IndexInsertRuns, ColumnsAfterAnEqualFirstOfEveryKindAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE p(seq INTEGER, ns, term INTEGER);"
      "CREATE INDEX p_sn ON p(seq, ns);"
      "CREATE INDEX p_snt ON p(seq, ns DESC, term);"
      "CREATE UNIQUE INDEX p_u ON p(seq, ns, term);";
  const std::vector<std::string> seconds = {"0",    "1",    "2",   "300", "-5",     "70000",  "1099511627776",
                                            "NULL", "1.5",  "'a'", "'b'", "x'01'", "0",      "1"};
  std::vector<std::string> statements;
  int64_t term = 0;
  for (int seq = 1; seq <= 60; ++seq) {
    std::string sql = "INSERT OR IGNORE INTO p VALUES ";
    // Within a run the second column rises through the integers, or comes
    // in an order of its own, or repeats (the third column then decides).
    const int rows = 2 + seq % 5;
    for (int j = 0; j < rows; ++j) {
      const size_t at = seq % 3 == 0 ? static_cast<size_t>(j) : static_cast<size_t>(seq * 7 + j * 5) % seconds.size();
      const std::string ns = seq % 4 == 1 ? seconds[seq % seconds.size()] : seconds[at % seconds.size()];
      term += seq % 2 ? 1 : 3;
      sql += (j ? ", (" : "(") + std::to_string(seq) + ", " + ns + ", " + std::to_string(term % 9) + ")";
    }
    statements.push_back(sql);
  }
  statements.insert(statements.end(),
                    {
                        // Each entry written again next to where its old one stood.
                        "UPDATE p SET term = term + 1 WHERE seq % 3 = 1",
                        "UPDATE p SET ns = 1 WHERE seq % 5 = 2 AND ns IS NOT 0",
                        "UPDATE p SET ns = NULL WHERE seq % 7 = 3",
                        "INSERT OR REPLACE INTO p SELECT seq, ns, term FROM p WHERE seq % 2 = 0",
                    });
  const std::string after =
      "SELECT seq, ns, rowid FROM p INDEXED BY p_sn WHERE seq IS NOT NULL;\n"
      "SELECT seq, ns, term, rowid FROM p INDEXED BY p_snt WHERE seq IS NOT NULL;\n"
      "SELECT seq, ns, term FROM p INDEXED BY p_u WHERE seq IS NOT NULL;\n";
  check_against_sqlite({"columns after an equal first", setup, {"p"}, statements, after});
}

INSTANTIATE_TEST_SUITE_P(Io, IndexInsert, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DelayedReads" : "Direct"; });

}  // namespace
}  // namespace quarn_test
