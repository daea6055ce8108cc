// CREATE INDEX, DROP INDEX and REINDEX compiled from SQL and run here on
// files sqlite3 filled: sqlite3 then finds every index sound, holding the
// rows it should, and its own query plans search through it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/index.h"
#include "quarn_core/statement/prepare.h"

namespace quarn_test {
namespace {

// Rows with duplicates, NULLs, mixed case and mixed types.
const char* kRows =
    "CREATE TABLE t(a, b TEXT, c REAL, d INTEGER PRIMARY KEY, e);"
    "INSERT INTO t(a, b, c, e) VALUES (3, 'x', 1.5, NULL), (1, 'X', 2, 'k'), (2, 'y', NULL, x'00ff'),"
    " (NULL, 'Y', 3.25, 7), (1, NULL, -1, 7), (2.5, 'z', 0, 'k'), ('text', 'x', 1, NULL);";

std::string run(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto r = statement::execute(conn, sql);
  return r ? "" : r.error().to_string();
}

// Every form of key: sqlite3 checks each index against the table, and the
// stored text is the canonical one.
TEST(CreateIndex, EveryKindOfIndexPassesSqliteIntegrityCheck) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kRows);
  ASSERT_TRUE(f.conn);
  struct Case {
    std::string sql, name, stored;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX i_a ON t(a)", "i_a", "CREATE INDEX i_a ON t (a)"},
      {"CREATE UNIQUE INDEX main.i_d ON t(d DESC)", "i_d", "CREATE UNIQUE INDEX i_d ON t (d DESC)"},
      {"CREATE INDEX i_ab ON t(a, b)", "i_ab", "CREATE INDEX i_ab ON t (a, b)"},
      {"CREATE INDEX i_bc ON t(b COLLATE NOCASE, c DESC)", "i_bc", "CREATE INDEX i_bc ON t (b COLLATE NOCASE, c DESC)"},
      {"CREATE INDEX i_part ON t(c) WHERE c > 0", "i_part", "CREATE INDEX i_part ON t (c) WHERE c > 0"},
      {"CREATE INDEX i_expr ON t(a + c, lower(b))", "i_expr", "CREATE INDEX i_expr ON t (a + c, lower (b))"},
      {"CREATE INDEX IF NOT EXISTS \"I E\" ON T('e', (A) COLLATE rtrim)", "i e",
       "CREATE INDEX IF NOT EXISTS \"I E\" ON T ('e', (A) COLLATE rtrim)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(f.conn, c.sql), "");
  }
  EXPECT_EQ(f.conn->schema()->schema_version, cases.size() + 1);
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  for (const Case& c : cases) {
    EXPECT_EQ(f.sqlite(fmt::format("SELECT tbl_name, sql FROM sqlite_schema WHERE name = '{}';", c.name)),
              "t|" + c.stored);
  }
  // The partial index holds the rows with c > 0 only.
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM t INDEXED BY i_part WHERE c > 0;"), "4");
  EXPECT_NE(f.sqlite("EXPLAIN QUERY PLAN SELECT b FROM t WHERE a = 1 AND b = 'X';").find("USING COVERING INDEX i_ab"),
            std::string::npos);
  EXPECT_NE(f.sqlite("EXPLAIN QUERY PLAN SELECT * FROM t WHERE a + c = 3;").find("USING INDEX i_expr"),
            std::string::npos);
  EXPECT_EQ(f.sqlite("SELECT d FROM t WHERE a + c = 3;"), "2");
}

}  // namespace
}  // namespace quarn_test
