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

INSTANTIATE_TEST_SUITE_P(Io, IndexInsert, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DelayedReads" : "Direct"; });

}  // namespace
}  // namespace quarn_test
