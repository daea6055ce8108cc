/*
 * Checks that a BTreeTable can be written back as CREATE TABLE text that defines the same table.
 * Fixed statements pin the exact text, while random and corpus statements are turned into tables,
 * written, read again and compared. The last test has sqlite3 describe both the original and the
 * written statement and compares the answers. Random tables come from TableGen through
 * generated_tables, which keeps what the parser and table_from accept and names the tables t0, t1
 * and so on. sqlite3_reports derives its table names from list positions, so both numberings must
 * stay in step.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../quarn_parser/src/sql_corpus.h"
#include "catalog_test_util.h"
#include "quarn_core/btree_table.h"
#include "sqlite_oracle.h"
#include "tests/test_paths.h"

namespace {

using namespace quarn_core::schema;
using quarn_test::table;
using quarn_test::table_from;

// A failed to_sql is recorded as a non-fatal failure and yields an empty string, so a caller
// looping over many tables carries on with the next one.
std::string sql_of(const BTreeTable& t) {
  auto s = t.to_sql();
  if (!s) {
    ADD_FAILURE() << s.error().to_string();
    return {};
  }
  return *s;
}

// The expected texts fix which letter case survives. A column's own definition keeps its spelling,
// but references and table names are lowered: ID TEXT, PRIMARY KEY(ID) comes out as ID TEXT,
// PRIMARY KEY (id), and REFERENCES P as REFERENCES p. Declared types keep their text, and
// collation names in the output are upper case.
TEST(TableSql, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
       "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"},
      {"CREATE TABLE t(a)", "CREATE TABLE t (a)"},
      {"CREATE TABLE \"Order\"(\"select\", \"a b\", \"9x\", \"q\"\"x\")",
       "CREATE TABLE \"order\" (\"select\", \"a b\", \"9x\", \"q\"\"x\")"},
      {"CREATE TABLE t(a UNIQUE, b, c, UNIQUE(b, c))", "CREATE TABLE t (a UNIQUE, b, c, UNIQUE (b, c))"},
      {"CREATE TABLE t(k TEXT PRIMARY KEY, v) WITHOUT ROWID", "CREATE TABLE t (k TEXT PRIMARY KEY, v) WITHOUT ROWID"},
      {"CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY, v) WITHOUT ROWID",
       "CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v) WITHOUT ROWID"},
      {"CREATE TABLE t(k INT PRIMARY KEY) STRICT, WITHOUT ROWID",
       "CREATE TABLE t (k INT PRIMARY KEY) STRICT, WITHOUT ROWID"},
      {"CREATE TABLE t(a, g AS (a * 2) CHECK(g > 0) DEFAULT 1, CHECK(a < 9))", nullptr},
      {"CREATE TABLE t(a DEFAULT 3, g AS (a * 2) CHECK (g > 0), CHECK (a < 9))",
       "CREATE TABLE t (a DEFAULT 3, g AS (a * 2) CHECK(g > 0), CHECK(a < 9))"},
      // Clauses a bare canonical form would drop: collations, orders, conflict
      // clauses, AUTOINCREMENT, implicit parent keys.
      {"CREATE TABLE t(a TEXT COLLATE NOCASE, b INT NOT NULL ON CONFLICT IGNORE, UNIQUE(a COLLATE rtrim DESC) ON "
       "CONFLICT REPLACE)",
       "CREATE TABLE t (a TEXT COLLATE NOCASE, b INT NOT NULL ON CONFLICT IGNORE, UNIQUE (a COLLATE RTRIM DESC) ON "
       "CONFLICT REPLACE)"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, p REFERENCES parent)",
       "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, p REFERENCES parent)"},
      {"CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES P ON DELETE CASCADE)",
       "CREATE TABLE t (a, b, FOREIGN KEY (a, b) REFERENCES p ON DELETE CASCADE)"},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC))", "CREATE TABLE t (id INTEGER, PRIMARY KEY (id DESC))"},
      {"CREATE TABLE t(ID TEXT, PRIMARY KEY(ID))", "CREATE TABLE t (ID TEXT, PRIMARY KEY (id))"},
      {"CREATE TABLE t(a TEXT, UNIQUE(a), PRIMARY KEY(a))", "CREATE TABLE t (a TEXT, UNIQUE (a), PRIMARY KEY (a))"},
      {"CREATE TABLE t(a TEXT, b UNIQUE, PRIMARY KEY(a))", "CREATE TABLE t (a TEXT, b UNIQUE, PRIMARY KEY (a))"},
      {"CREATE TABLE t(a varchar [x](10), b DECIMAL(10, 2), c INT[][])",
       "CREATE TABLE t (a varchar [x](10), b DECIMAL(10, 2), c INT[][])"},
  };
  for (const auto& c : cases) {
    // A row with a null expected text is passed over before its statement is even parsed.
    if (!c.out) continue;
    EXPECT_EQ(sql_of(table(c.in)), c.out) << c.in;
  }
  // The name is an optional field, so it is cleared by hand on a parsed table to reach the error
  // path of to_sql.
  BTreeTable unnamed = table("CREATE TABLE t(a)");
  unnamed.columns[0].name.reset();
  ASSERT_FALSE(unnamed.to_sql().has_value());
  EXPECT_EQ(unnamed.to_sql().error().to_string(), "Internal error: column name is None");
}

// create_table(parse(to_sql(t))) is t again, field by field, and writing it
// again gives the same text.
void expect_round_trip(const std::string& sql, const BTreeTable& t) {
  std::string text = sql_of(t);
  // The root page is handed over separately because the text being read back is only the SQL
  // statement.
  auto again = table_from(text, t.root_page);
  // A fatal assertion leaves only this helper. It has to come before the comparison, which
  // dereferences the result, and the calling test's loop still goes on to its next table.
  ASSERT_TRUE(again.has_value()) << sql << "\n  wrote: " << text << "\n  " << again.error().to_string();
  EXPECT_TRUE(again->same_definition(t)) << sql << "\n  wrote: " << text << "\n  was:   " << t.debug()
                                         << "\n  reads: " << again->debug();
  EXPECT_EQ(sql_of(*again), text) << sql;
}

// Random CREATE TABLE statements over the clauses create_table reads.
class TableGen {
 public:
  // A given seed repeats the same statements on one standard library, but uniform_int_distribution
  // may map the same engine output differently on another, so no test should rely on a particular
  // statement.
  explicit TableGen(uint32_t seed) : rng_(seed) {}

  std::string next(const std::string& name) {
    const size_t ncols = 1 + pick(4);
    // All names are chosen before any column text is written, because a constraint on an early
    // column can refer to a later one through cols_.
    cols_.clear();
    std::string s = "CREATE TABLE " + name + "(";
    for (size_t i = 0; i < ncols; ++i) {
      std::string col = kNames[pick(std::size(kNames))];
      bool dup = false;
      // Column names are compared without regard to case, as SQL does. If "Id" is taken and "id"
      // is drawn for column 1, that column becomes "c1", which no entry of kNames can clash with.
      for (const auto& c : cols_) dup = dup || lower(c) == lower(col);
      if (dup) col = "c" + std::to_string(i);
      cols_.push_back(col);
    }
    for (size_t i = 0; i < ncols; ++i) {
      if (i) s += ", ";
      s += quoted(cols_[i]);
      if (chance(80)) s += std::string(" ") + kTypes[pick(std::size(kTypes))];
      // Zero to three constraints are drawn independently, so a column can get repeated or
      // contradictory ones. Such statements are left for generated_tables to filter.
      const size_t ncons = pick(4);
      for (size_t k = 0; k < ncons; ++k) s += " " + column_constraint(i);
    }
    const size_t ntable = pick(4);
    for (size_t k = 0; k < ntable; ++k) s += ", " + table_constraint();
    s += ")";
    // Two of the five draws fall to the default and leave a plain rowid table.
    switch (pick(5)) {
      case 0: s += " STRICT"; break;
      case 1: s += " WITHOUT ROWID"; break;
      case 2: s += " STRICT, WITHOUT ROWID"; break;
      default: break;
    }
    return s;
  }

 private:
  static constexpr const char* kNames[] = {"a", "B", "Col C", "select", "_x9", "we\"ird", "Id", "id", "n"};
  static constexpr const char* kTypes[] = {"INTEGER", "INT", "TEXT", "VARCHAR(10)", "DECIMAL(10, 2)", "REAL",
                                           "BLOB", "[big int]", "ANY", "integer", "BIGINT", "\"my type\""};
  // Each non-empty entry starts with a space so it can be appended directly. Callers draw with a
  // literal 4, and with a literal 3 for kCollations, so those numbers must change together with
  // the array lengths.
  static constexpr const char* kConflicts[] = {"", " ON CONFLICT IGNORE", " ON CONFLICT REPLACE", " ON CONFLICT ABORT"};
  static constexpr const char* kDefaults[] = {"1", "-1", "'x'", "NULL", "(1 + 2)", "CURRENT_TIMESTAMP", "x'00'",
                                              "1.5", "+7", "abc"};
  static constexpr const char* kCollations[] = {"nocase", "RTRIM", "binary"};

  // Returns an index from 0 to n - 1, both ends included. n must not be zero, since n - 1 would
  // wrap to the largest size_t and the index would run past the array.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(80) holds for the 80 values 0 to 79.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  static std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Doubles embedded quotes as SQL requires, so we"ird becomes "we""ird". Quoting also lets select
  // and Col C serve as column names.
  static std::string quoted(const std::string& n) {
    std::string q = "\"";
    for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  }
  // A reference to column i, in a random letter case.
  std::string ref(size_t i) {
    std::string n = cols_[i];
    if (chance(30)) n = lower(n);
    return quoted(n);
  }
  std::string column_constraint(size_t i) {
    switch (pick(10)) {
      case 0: {
        // The pieces are appended in the order the grammar wants: sort order, conflict clause,
        // then AUTOINCREMENT.
        std::string s = "PRIMARY KEY";
        if (chance(30)) s += chance(50) ? " DESC" : " ASC";
        s += kConflicts[pick(4)];
        if (chance(20)) s += " AUTOINCREMENT";
        return s;
      }
      case 1: return std::string(chance(80) ? "NOT NULL" : "NULL") + kConflicts[pick(4)];
      case 2: return std::string("UNIQUE") + kConflicts[pick(4)];
      case 3: return (chance(30) ? "CONSTRAINT ck" + std::to_string(i) + " " : std::string()) + "CHECK(" + ref(i) +
                     " > 0)";
      case 4: return std::string("DEFAULT ") + kDefaults[pick(std::size(kDefaults))];
      case 5: return std::string("COLLATE ") + kCollations[pick(3)];
      case 6: {
        std::string s = chance(50) ? "REFERENCES Parent(X)" : "REFERENCES parent";
        if (chance(40)) s += " ON DELETE CASCADE";
        if (chance(30)) s += " ON UPDATE SET NULL";
        if (chance(30)) s += " DEFERRABLE INITIALLY DEFERRED";
        return s;
      }
      // The column is drawn from the whole table, so a generated column may refer to itself or to
      // one defined later.
      case 7: return "AS (" + ref(pick(cols_.size())) + " + 1)";
      default: return "NOT NULL";
    }
  }
  std::string key_list(bool allow_literal) {
    std::string s = "(";
    // One or two entries are drawn, and only one when the table has a single column. The same
    // column can be drawn twice.
    const size_t n = 1 + pick(std::min<size_t>(2, cols_.size()));
    for (size_t k = 0; k < n; ++k) {
      if (k) s += ", ";
      size_t c = pick(cols_.size());
      // The name is pasted between single quotes without escaping, so a name containing one is
      // kept out of this form.
      if (allow_literal && chance(15) && cols_[c].find('\'') == std::string::npos) {
        s += "'" + cols_[c] + "'";
      } else {
        s += ref(c);
      }
      if (chance(20)) s += std::string(" COLLATE ") + kCollations[pick(3)];
      if (chance(20)) s += " DESC";
    }
    return s;
  }
  std::string table_constraint() {
    switch (pick(4)) {
      case 0: {
        std::string s = "PRIMARY KEY" + key_list(true);
        if (chance(10)) s.insert(s.size() - 1, " AUTOINCREMENT");
        return s + kConflicts[pick(4)];
      }
      case 1: return "UNIQUE" + key_list(false) + kConflicts[pick(4)];
      case 2: return "CHECK(" + ref(pick(cols_.size())) + " < 10)";
      default: {
        std::string child = ref(pick(cols_.size()));
        return "FOREIGN KEY(" + child + ") REFERENCES p" + (chance(50) ? "(y)" : "") +
               (chance(30) ? " ON DELETE RESTRICT" : "");
      }
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> cols_;
};

struct Accepted {
  std::string sql;  // as generated or found
  BTreeTable table;
};

std::vector<Accepted> generated_tables(size_t want) {
  std::vector<Accepted> out;
  TableGen gen(20240611);
  // The cap on attempts ends the loop even if few statements are accepted: for 600 tables it stops
  // after 12000 tries, and the result may then be shorter than asked.
  for (size_t i = 0; out.size() < want && i < want * 20; ++i) {
    // The number is the count accepted so far, not the attempt. A rejected statement's number is
    // used again, so the table at index i is named t followed by i, as sqlite3_reports expects.
    std::string sql = gen.next("t" + std::to_string(out.size()));
    quarn_parser::parser::Parser p(sql);
    auto cmd = p.next_cmd();
    if (!cmd || !*cmd) continue;
    auto t = table_from(sql);
    if (t) out.push_back({sql, std::move(*t)});
  }
  return out;
}

TEST(TableSql, GeneratedTablesRoundTrip) {
  auto tables = generated_tables(600);
  // Fails if the attempt cap was reached before enough statements were accepted.
  ASSERT_GE(tables.size(), 600u);
  for (const auto& a : tables) expect_round_trip(a.sql, a.table);
}

TEST(TableSql, CorpusTablesRoundTrip) {
  auto records = sql_corpus::read_dir(std::string(QUARN_SHARED_DIR) + "/sqllogictest");
  size_t n = 0;
  for (const auto& r : records) {
    // rfind with position 0 matches only at the start, so this is a prefix test. It is
    // case-sensitive.
    if (r.expect_error || r.sql.rfind("CREATE TABLE", 0) != 0) continue;
    auto t = table_from(r.sql);
    if (!t) continue;
    ++n;
    expect_round_trip(r.sql, *t);
  }
  // Statements that table_from refuses are skipped silently, so this bound keeps the test from
  // passing on an empty or mostly refused corpus.
  EXPECT_GT(n, 20u);
}

// What sqlite3 reports for each table: columns and automatic indexes, after
// a marker line per table; an error inside a block marks the statement as
// refused there.
std::vector<std::string> sqlite3_reports(const std::vector<std::string>& statements) {
  std::string script;
  for (size_t i = 0; i < statements.size(); ++i) {
    const std::string name = "t" + std::to_string(i);
    // The marker is printed before the statement runs, so whatever the statement outputs falls in
    // its own block. Statement i must create the table named t followed by i. Defaults are
    // compared without spaces, single quotes or letter case, so (1 + 2) and (1+2) count as equal.
    script += "SELECT '== " + std::to_string(i) + "';\n" + statements[i] + ";\n" +
              "SELECT cid, name, type, \"notnull\", lower(replace(replace(dflt_value, ' ', ''), '''', '')), pk, hidden FROM "
              "pragma_table_xinfo('" + name + "');\n" +
              "SELECT seq, name, \"unique\", origin, partial FROM pragma_index_list('" + name + "');\n" +
              "SELECT l.name, i.seqno, i.cid, i.name, i.desc, lower(i.coll), i.key FROM pragma_index_list('" + name +
              "') l, pragma_index_xinfo(l.name) i ORDER BY l.name, i.seqno;\n";
  }
  std::vector<std::string> out(statements.size());
  // Output ahead of the first marker belongs to no statement and is dropped while this is
  // negative.
  long cur = -1;
  for (const auto& line : quarn_test::sqlite3_lines(script)) {
    if (line.rfind("== ", 0) == 0) {
      // The number follows the three characters of the marker, so "== 12" selects entry 12.
      cur = std::stol(line.substr(3));
      continue;
    }
    if (cur >= 0) out[static_cast<size_t>(cur)] += line + "\n";
  }
  return out;
}

// For tables in SQLite's dialect, sqlite3 accepts the written text and
// describes it exactly as it describes the original statement.
TEST(TableSql, Sqlite3DescribesTheTextLikeTheOriginal) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  auto tables = generated_tables(600);
  std::vector<std::string> originals, written;
  for (const auto& a : tables) {
    originals.push_back(a.sql);
    written.push_back(sql_of(a.table));
  }
  auto theirs = sqlite3_reports(originals);
  auto ours = sqlite3_reports(written);
  // A NULL constraint clears an earlier NOT NULL here; sqlite3 ignores it.
  auto has_null_constraint = [](const std::string& sql) {
    for (size_t p = sql.find(" NULL"); p != std::string::npos; p = sql.find(" NULL", p + 1)) {
      // Looks back from the space before NULL. In NOT NULL the four characters before it are "
      // NOT", and in DEFAULT NULL the eight before it are " DEFAULT"; neither counts, and the
      // search moves on.
      if (sql.compare(p >= 4 ? p - 4 : 0, 4, " NOT") != 0 && sql.compare(p >= 8 ? p - 8 : 0, 8, " DEFAULT") != 0) {
        return true;
      }
    }
    return false;
  };
  size_t compared = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    // Leaving off the first letter matches both Error and error. Only the report on the original
    // is tested, so if sqlite3 accepts the original but refuses the written text, the comparison
    // below fails.
    if (theirs[i].find("rror") != std::string::npos) continue;  // not SQLite's dialect
    if (has_null_constraint(originals[i])) continue;
    ++compared;
    EXPECT_EQ(ours[i], theirs[i]) << originals[i] << "\n  wrote: " << written[i];
  }
  // Both filters above drop tables, so this makes sure that more than 200 of the 600 were really
  // compared.
  EXPECT_GT(compared, 200u);
}

}  // namespace
