// MIN or MAX answered by one seek, also when the aggregate is wrapped in an
// expression or sits beside constants: which statements take the seek (a
// handful of instructions over a table of 300 rows, where a scan runs
// hundreds), with every answer equal to sqlite3's.
#include <gtest/gtest.h>

#include "../sql_harness.h"

namespace quarn_test {
namespace {

using quarn_core::vdbe::ProgramState;

// The instructions one run of `sql` started, or nothing when it fails.
std::optional<uint64_t> insns_run(const SqlDb& db, std::string_view sql) {
  auto program = db.prepare(sql);
  if (!program) return std::nullopt;
  ProgramState state(program->prepared->max_registers, program->prepared->cursor_ref.size(), nullptr);
  if (!run_on_connection(*program, state, *db.connection())) return std::nullopt;
  return state.metrics.insns_started;
}

TEST(MinMaxAccess, WrappedAggregateSeeksOnceAndAnswersAsSqlite) {
  DatabaseOptions opts;
  opts.enable_without_rowid = 1;
  SqlDb db(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE NOCASE, c INTEGER);\n"
      "CREATE INDEX t_a ON t(a);\n"
      "CREATE INDEX t_b ON t(b);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)\n"
      "INSERT INTO t SELECT i * 3, CASE WHEN i % 7 = 0 THEN NULL ELSE i % 101 END,\n"
      "  CASE i % 3 WHEN 0 THEN 'Zed' WHEN 1 THEN 'alpha' ELSE NULL END, i FROM n;\n"
      "CREATE TABLE e(id INTEGER PRIMARY KEY, a INTEGER);\n"
      "CREATE INDEX e_a ON e(a);\n"
      "CREATE TABLE nulls(id INTEGER PRIMARY KEY, a INTEGER);\n"
      "CREATE INDEX nulls_a ON nulls(a);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)\n"
      "INSERT INTO nulls SELECT i, NULL FROM n;\n"
      "CREATE TABLE w(k INTEGER PRIMARY KEY, v) WITHOUT ROWID;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)\n"
      "INSERT INTO w SELECT i, i FROM n;\n",
      opts);
  struct Case {
    const char* sql;
    bool seek;  // answered by one seek
  };
  const Case cases[] = {
      {"SELECT max(id) FROM t", true},
      {"SELECT COALESCE(max(id), 0) FROM t", true},
      {"SELECT COALESCE(max(id), 0) FROM e", true},
      {"SELECT COALESCE(min(a), -1), min(a) + 1, 'k' FROM t", true},
      {"SELECT max(a) * 2 FROM e", true},
      {"SELECT max(a), 'k', 7 FROM e", true},
      {"SELECT COALESCE(max(a), 0) FROM nulls", true},
      {"SELECT COALESCE(min(a), 0) FROM nulls", true},
      {"SELECT COALESCE(max(b), '') || '!' FROM t", true},
      {"SELECT min(b) FROM t", true},
      {"SELECT max(id) FROM t ORDER BY 1", true},
      // Not for one seek: a bare column beside the aggregate, a WHERE, an
      // unindexed column, two aggregates, another collation than the
      // index's, a table without rowid.
      {"SELECT max(a) + a FROM t", false},
      {"SELECT max(id), c FROM t", false},
      {"SELECT COALESCE(max(id), 0) FROM t WHERE c > 10", false},
      {"SELECT COALESCE(max(c), 0) FROM t", false},
      {"SELECT max(id), count(*) FROM t", false},
      {"SELECT COALESCE(max(id), 0), min(id) FROM t", false},
      {"SELECT max(b COLLATE BINARY) FROM t", false},
      {"SELECT COALESCE(max(k), 0) FROM w", false},
      {"SELECT COALESCE(max(DISTINCT id), 0) FROM t", false},
  };
  for (const auto& c : cases) {
    const auto insns = insns_run(db, c.sql);
    ASSERT_TRUE(insns) << c.sql << ": " << db.error(c.sql);
    if (c.seek) {
      EXPECT_LT(*insns, 100u) << c.sql;
    } else {
      EXPECT_GT(*insns, 300u) << c.sql;
    }
    if (have_sqlite3()) {
      EXPECT_EQ(db.text(c.sql), db.sqlite_text(c.sql)) << c.sql;
    }
  }
}

}  // namespace
}  // namespace quarn_test
