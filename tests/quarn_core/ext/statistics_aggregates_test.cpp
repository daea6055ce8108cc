// median, percentile, percentile_cont, percentile_disc and stddev: their
// cases and messages, and the same results as the SQLite that apsw bundles
// on random numbers (skipped without apsw).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../statement/sql_rows.h"
#include "../vdbe/schema_program_harness.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_test {
namespace {

std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true});
}

// The rows as a one-column table x, to aggregate over.
std::string over(const std::string& values) {
  std::string sql = "(SELECT column1 AS x, column2 AS p FROM (VALUES ";
  return sql + values + "))";
}

TEST(StatisticsAggregates, CasesAndMessages) {
  SchemaDb db;
  ASSERT_TRUE(db.conn);
  const std::pair<std::string, const char*> cases[] = {
      {"SELECT median(x) FROM " + over("(1, 0), (3, 0), (2, 0)"), "2.0"},
      {"SELECT median(x) FROM " + over("(1, 0), (2, 0), (3, 0), (4, 0)"), "2.5"},
      {"SELECT median(x) FROM " + over("(NULL, 0), (NULL, 0)"), "NULL"},
      {"SELECT median(x) FROM " + over("(1, 0)") + " WHERE 0", "NULL"},
      // Text that is no number is passed over, numeric text counts.
      {"SELECT median(x) FROM " + over("('5', 0), ('x', 0), (1, 0)"), "3.0"},
      {"SELECT median(x) FROM " + over("(' 5', 0), ('1e1', 0), (x'31', 0), ('-inf', 0), ('.5', 0)"), "0.5"},
      {"SELECT percentile(x, 50) FROM " + over("(1, 0), (2, 0), (3, 0), (4, 0), (5, 0)"), "3.0"},
      {"SELECT percentile(x, 25) FROM " + over("(1, 0), (2, 0), (3, 0), (4, 0)"), "1.75"},
      {"SELECT percentile_cont(x, 0.5), median(x), percentile_cont(x, 0), percentile_cont(x, 1) FROM " +
           over("(7, 0), (1, 0), (4, 0), (10, 0)"),
       "5.5|5.5|1.0|10.0"},
      {"SELECT percentile_disc(x, 0.5) FROM " + over("(1, 0), (2, 0), (3, 0), (4, 0)"), "2.0"},
      {"SELECT percentile_disc(x, 0.5) FROM " + over("(1, 0), (2, 0), (3, 0)"), "2.0"},
      // The percentile comes from each row; the first accepted one holds.
      {"SELECT percentile(x, p) FROM " + over("(1, 50), (2, 50.0005), (3, 50)"), "2.0"},
      {"SELECT percentile(x, p) FROM " + over("(1, 50), (2, 51)"), "error: Inconsistent percentile values across rows"},
      {"SELECT percentile(x, p) FROM " + over("(1, 50), (2, 150)"), "error: Invalid percentile value"},
      {"SELECT percentile(x, p) FROM " + over("(1, 150), (2, 50)"), "error: Invalid percentile value"},
      // Every row out of range is the error too, never taken for no input.
      {"SELECT percentile(x, p) FROM " + over("(1, 150), (2, 150)"), "error: Invalid percentile value"},
      {"SELECT percentile_cont(x, p) FROM " + over("(1, 50)"),
       "error: Percentile value must be between 0.0 and 1.0 inclusive"},
      {"SELECT percentile_disc(x, p) FROM " + over("(1, 2)"), "error: Invalid percentile value"},
      {"SELECT percentile(x, p) FROM " + over("(NULL, 150), (4, 10)"), "4.0"},
      {"SELECT percentile(x, p) FROM " + over("(4, NULL), (5, 'a')"), "NULL"},
      {"SELECT stddev(x) FROM " + over("(2, 0), (4, 0), (4, 0), (4, 0), (5, 0), (5, 0), (7, 0), (9, 0)"),
       "2.1380899352994"},
      {"SELECT stddev(x) FROM " + over("(2, 0)"), "NULL"},
      {"SELECT percentile_disc(x, 0), percentile_disc(x, 1) FROM " + over("(0.0, 0), (-0.0, 0)"), "0.0|0.0"},
      {"SELECT percentile_disc(x, 1), percentile_disc(x, 0) FROM " + over("('nan', 0), (1, 0), ('-inf', 0)"),
       "NULL|-Inf"},
      // The ordered-set form stays the engine's own aggregate, with the
      // same value on the same rows.
      {"SELECT percentile_cont(0.25) WITHIN GROUP (ORDER BY x), percentile_cont(x, 0.25) FROM " +
           over("(3, 0), (1, 0), (8, 0), (2, 0)"),
       "1.75|1.75"},
      {"SELECT g, median(x) FROM (SELECT column1 AS g, column2 AS x FROM (VALUES (1, 1), (2, 5), (1, 3), (2, 6))) "
       "GROUP BY g",
       "1|2.0\n2|5.5"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(db.conn, sql), want) << sql;
  // A statement stopped inside a group releases the group's state.
  EXPECT_EQ(rows(db.conn, "SELECT median(x), percentile(x, 5), stddev(x) FROM " + over("(1, 0), (2, 0)") +
                              " WHERE abs(-9223372036854775807 - x) > 0"),
            "error: Runtime error: integer overflow");
}

// apsw's SQLite as a black box: the query over the same file, each value
// printed with repr, a row per line.
std::string apsw_rows(const std::string& path, const std::string& sql) {
  const std::string script = ::testing::TempDir() + "statistics_apsw.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return "no script";
    std::fprintf(f,
                 "import apsw, sys\n"
                 "c = apsw.Connection(sys.argv[1], flags=apsw.SQLITE_OPEN_READONLY)\n"
                 "try:\n"
                 "    for r in c.execute(sys.argv[2]):\n"
                 "        print('|'.join('NULL' if v is None else repr(v) for v in r))\n"
                 "except apsw.Error as e:\n"
                 "    print('error: ' + str(e).split(': ', 1)[-1])\n");
    std::fclose(f);
  }
  std::string out;
  const std::string cmd = "python3 " + script + " '" + path + "' \"" + sql + "\"";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Rows of numbers compared value by value within a relative 1e-12.
void expect_close_rows(const std::string& ours, const std::string& theirs) {
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  size_t lines = 0;
  while (std::getline(a, la)) {
    ASSERT_TRUE(std::getline(b, lb)) << "sqlite has fewer rows after " << lines;
    ++lines;
    std::istringstream fa(la), fb(lb);
    std::string va, vb;
    while (std::getline(fa, va, '|')) {
      ASSERT_TRUE(std::getline(fb, vb, '|')) << la << " vs " << lb;
      if (va == vb) continue;
      const double x = std::strtod(va.c_str(), nullptr), y = std::strtod(vb.c_str(), nullptr);
      EXPECT_LE(std::fabs(x - y), 1e-12 * std::max(1.0, std::fabs(y))) << la << " vs " << lb;
    }
  }
  EXPECT_FALSE(std::getline(b, lb)) << "sqlite has more rows";
  EXPECT_GT(lines, 0u);
}

TEST(StatisticsAggregates, SameAsApswSqlite) {
  if (!quarn_test::have_apsw()) GTEST_SKIP() << "apsw not installed";
  std::mt19937_64 rng(11);
  std::string setup = "CREATE TABLE t(g INTEGER, x);";
  for (int i = 0; i < 3000; ++i) {
    const int kind = static_cast<int>(rng() % 10);
    std::string x;
    if (kind == 0) x = "NULL";
    else if (kind < 4) x = std::to_string(static_cast<int64_t>(rng() % 50) - 25);  // duplicates
    else x = std::to_string(static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0);
    setup += "INSERT INTO t VALUES(" + std::to_string(rng() % 40) + ", " + x + ");";
  }
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  const std::string text = "SELECT median(x) FROM (SELECT '5' AS x UNION ALL SELECT 'x' UNION ALL SELECT 1)";
  const std::string queries[] = {
      "SELECT g, median(x), percentile(x, 37.5), percentile(x, 100), percentile_cont(x, 0.9),"
      " percentile_cont(x, 0) FROM t GROUP BY g ORDER BY g",
      "SELECT median(x), percentile(x, 0.25), percentile_cont(x, 0.5) FROM t",
      "SELECT median(x) FROM t WHERE x IS NULL",
  };
  std::vector<std::string> ours;
  for (const auto& q : queries) ours.push_back(rows(db.conn, q));
  // By design text that is no number is passed over here, where that SQLite
  // refuses it.
  EXPECT_EQ(rows(db.conn, text), "3.0");
  db.close();
  for (size_t i = 0; i < std::size(queries); ++i) {
    SCOPED_TRACE(queries[i]);
    expect_close_rows(ours[i], apsw_rows(db.path, queries[i]));
  }
  EXPECT_EQ(apsw_rows(db.path, text), "error: input to median() is not numeric");
}

}  // namespace
}  // namespace quarn_test
