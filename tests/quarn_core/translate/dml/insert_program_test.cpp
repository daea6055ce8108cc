// The row-writing programs of INSERT (and UPDATE's index writes) for
// each shape a table and a statement can take: the rowid given or made,
// REPLACE with or without indexes, unique probes whose key the index
// write reuses, affinity applied by the record or before the checks,
// multi-row VALUES written in place, and each constraint kind beside them.
// Every shape runs its writes here and in sqlite3 over the same setup: the
// same writes must fail on the same kind of constraint, the tables must end
// alike, and the file's indexes must agree with its rows.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../sql_harness.h"

namespace quarn_test {
namespace {

// One table layout with the writes tried on it. The setup and each write must stay on a single
// line, because sqlite3's errors are matched to writes by line number. The name becomes part of
// the test's name, so it may hold only letters, digits and underscores and must be unique.
struct Shape {
  const char* name;
  const char* setup;  // one line
  std::vector<std::string> writes;
  const char* dump;   // rows in a fixed order
};

// sqlite3's error messages by the line that raised them.
std::vector<std::string> sqlite_errors(const std::string& output, size_t writes) {
  // One slot per write; an empty string means sqlite3 accepted that write.
  std::vector<std::string> errors(writes);
  size_t at = 0;
  while (at < output.size()) {
    // The last line may lack a newline; find then gives npos, and min turns it into the end of the
    // output.
    const size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    const size_t near = line.find("near line ");
    if (near == std::string::npos) continue;
    const size_t colon = line.find(": ", near);
    const size_t n = std::stoul(line.substr(near + 10, colon - near - 10));
    if (n >= 2 && n - 2 < writes) errors[n - 2] = line.substr(colon + 2);
  }
  return errors;
}

// The table of cases, built on the first call. It is a static inside the function because the
// instantiation at the end of the file asks for its size during static initialization, when a
// global might not be built yet.
const std::vector<Shape>& shapes() {
  // The writes of a shape build on each other. In the first, '10' is stored as integer 10, then
  // row 1 is replaced. A NULL seq takes the next rowid, 2, '7' becomes 7, and 'y' is refused as a
  // rowid. The multi-row write replaces 2 twice and gives its NULL row 8. Row 9 follows, a plain
  // INSERT of 9 fails, and OR IGNORE skips 9 but adds 10, which leaves 1, 2, 7, 8, 9 and 10.
  static const std::vector<Shape> all = {
      {"rowid_replace_without_index",
       "CREATE TABLE d(seq INTEGER PRIMARY KEY, len INTEGER, r REAL);",
       {"INSERT OR REPLACE INTO d(seq, len, r) VALUES (1, '10', 1)",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES (1, 11, '2.5')",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES (NULL, 12, 3)",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES ('7', 'x', 4)",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES ('y', 1, 1)",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES (2, 1, 1), (7, 2, 2), (2, 3, 3), (NULL, 4, 4)",
        "INSERT OR REPLACE INTO d(seq, len, r) VALUES (9, 1, 1) RETURNING seq, len, typeof(r)",
        "INSERT INTO d(seq, len, r) VALUES (9, 5, 5)",
        "INSERT OR IGNORE INTO d(seq, len, r) VALUES (9, 5, 5), (10, 6, 6)"},
       "SELECT seq, len, typeof(len), r, typeof(r) FROM d ORDER BY seq"},
      {"rowid_replace_by_column_clause",
       "CREATE TABLE d(seq INTEGER PRIMARY KEY ON CONFLICT REPLACE, v TEXT NOT NULL);",
       {"INSERT INTO d VALUES (1, 'a')", "INSERT INTO d VALUES (1, 'b')", "INSERT INTO d VALUES (1, NULL)",
        "INSERT INTO d VALUES (2, 'c'), (2, 'd'), (3, NULL)", "INSERT OR ABORT INTO d VALUES (1, 'e')"},
       "SELECT seq, v FROM d ORDER BY seq"},
      {"rowid_given_multi_row_in_place",
       "CREATE TABLE o(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB);",
       {"INSERT INTO o VALUES (1, '5', 1, x'01'), (NULL, 6.0, '2', x'02'), ('3', 7, 3, 'h')",
        "INSERT INTO o VALUES (10, 1, 1, NULL), (1, 2, 2, NULL)",
        "INSERT INTO o(op_seq, hlc, op, hash) VALUES (20, 1, 1, NULL), (20, 2, 2, NULL)",
        "INSERT INTO o(hlc, op_seq, op, hash) VALUES (1, 30, 1, NULL), (2, 31, 2, NULL)",
        "INSERT INTO o VALUES (5, 5, 5, 5), (5.5, 1, 1, 1)"},
       "SELECT op_seq, hlc, typeof(hlc), op, typeof(op), quote(hash) FROM o ORDER BY op_seq"},
      {"unique_probe_key_reused",
       "CREATE TABLE g(seq INTEGER PRIMARY KEY, hash BLOB, t TEXT, n NUMERIC, blob BLOB NOT NULL); "
       "CREATE UNIQUE INDEX g_hash ON g(hash); CREATE UNIQUE INDEX g_tn ON g(t, n); CREATE INDEX g_n ON g(n);",
       {"INSERT INTO g VALUES (1, x'aa', 1, '1', 'b')",
        "INSERT INTO g VALUES (2, x'bb', '1', 1.0, 'b')",
        "INSERT INTO g VALUES (3, x'aa', 'z', 1, 'b')",
        "INSERT INTO g VALUES (4, x'cc', 'z', 1, NULL)",
        "INSERT OR IGNORE INTO g VALUES (5, x'aa', 'q', 1, 'b'), (6, x'dd', 'q', 2, 'b')",
        "INSERT OR REPLACE INTO g VALUES (7, x'dd', '1', '1', 'r')",
        "INSERT OR REPLACE INTO g VALUES (8, x'ee', 'q', 2, 'r'), (9, x'ee', 'w', 3, 'r')",
        "UPDATE g SET t = 'q', n = '2' WHERE seq = 9",
        "UPDATE g SET hash = x'dd' WHERE seq = 9",
        "UPDATE OR REPLACE g SET hash = x'dd', n = 5 WHERE seq = 9",
        "INSERT INTO g VALUES (NULL, x'ff', 'new', 0, 'b')"},
       "SELECT seq, quote(hash), t, typeof(t), n, typeof(n), blob FROM g ORDER BY seq"},
      {"unique_on_real_and_text_affinity",
       "CREATE TABLE h(ns INTEGER, r REAL, s TEXT, seq INTEGER, PRIMARY KEY(ns, r, s));",
       {"INSERT INTO h VALUES (1, 1, 2, 1)", "INSERT INTO h VALUES ('1', 1.0, '2', 2)",
        "INSERT INTO h VALUES (1, '1e0', 2.0, 3)", "INSERT OR REPLACE INTO h VALUES (1, 1, '2', 4)",
        "INSERT INTO h VALUES (1, 1, '2.0', 5)"},
       "SELECT ns, r, typeof(r), s, typeof(s), seq FROM h ORDER BY ns, r, s"},
      {"one_unique_index_replaces",
       "CREATE TABLE e(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, hash BLOB, PRIMARY KEY(ns, s, p)); "
       "CREATE TABLE f(k TEXT UNIQUE ON CONFLICT REPLACE, v);",
       {"INSERT OR REPLACE INTO e VALUES (1, 2, 3, 4, 5, x'01')",
        "INSERT OR REPLACE INTO e VALUES (1, 2, 3, 6, 7, x'02')",
        "INSERT OR REPLACE INTO e VALUES ('1', '2', 3.0, 8, 9, x'03'), (1, 2, 4, 1, 1, NULL), (1, 2, 4, 2, 2, NULL)",
        "INSERT INTO e VALUES (1, 2, 3, 0, 0, NULL)",
        "INSERT OR REPLACE INTO e(rowid, ns, s, p) VALUES (1, 9, 9, 9), (3, 1, 2, 4)",
        "INSERT INTO f VALUES ('a', 1), ('b', 2), ('a', 3), (1, 4), ('1', 5)",
        "INSERT OR REPLACE INTO f VALUES ('b', 6) RETURNING k, v"},
       "SELECT 'e', rowid, ns, s, p, o, seq, quote(hash) FROM e "
       "UNION ALL SELECT 'f', rowid, k, typeof(k), v, NULL, NULL, NULL FROM f"},
      {"strict_unique",
       "CREATE TABLE s(id INTEGER PRIMARY KEY, k INTEGER UNIQUE, a ANY UNIQUE, r REAL UNIQUE) STRICT;",
       {"INSERT INTO s VALUES (1, '5', '5', 1)", "INSERT INTO s VALUES (2, 5, 5, 2)",
        "INSERT INTO s VALUES (3, 6, '5', 3)", "INSERT INTO s VALUES (4, 7, 7, '1')",
        "INSERT OR REPLACE INTO s VALUES (5, 8, 8, 1.0)", "INSERT INTO s VALUES (6, 'x', 9, 9)"},
       "SELECT id, k, typeof(k), a, typeof(a), r, typeof(r) FROM s ORDER BY id"},
      {"check_and_not_null_see_affinity",
       "CREATE TABLE c(id INTEGER PRIMARY KEY, x INTEGER CONSTRAINT x_int CHECK (typeof(x) = 'integer'), "
       "y TEXT NOT NULL DEFAULT 'dflt', z REAL CONSTRAINT z_pos CHECK (z > 0));",
       {"INSERT INTO c(x, y, z) VALUES ('5', 1, '2')", "INSERT INTO c(x, y, z) VALUES ('5x', 'a', 1)",
        "INSERT INTO c(x, y, z) VALUES (1, NULL, 1)", "INSERT OR REPLACE INTO c(id, x, y, z) VALUES (1, 2, NULL, 1)",
        "INSERT OR REPLACE INTO c(id, x, y, z) VALUES (1, 3, 'b', 0)",
        "INSERT INTO c(x, y, z) VALUES (7, 'a', 1), ('8', 'b', 2), (9, 'c', -1)"},
       "SELECT id, x, typeof(x), y, z, typeof(z) FROM c ORDER BY id"},
      {"triggers_and_generated_columns",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, g INTEGER AS (a * 2)); "
       "CREATE UNIQUE INDEX t_g ON t(g); CREATE TABLE log(w TEXT, v ANY, ty TEXT); "
       "CREATE TRIGGER tb BEFORE INSERT ON t BEGIN INSERT INTO log VALUES ('before', NEW.a, typeof(NEW.a)); END; "
       "CREATE TRIGGER ta AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('after', NEW.g, typeof(NEW.b)); END;",
       {"INSERT INTO t(id, a, b) VALUES (1, '3', 4)", "INSERT OR REPLACE INTO t(id, a, b) VALUES (1, '4', 5)",
        "INSERT INTO t(id, a, b) VALUES (2, 4, 6)", "INSERT OR REPLACE INTO t(id, a, b) VALUES (3, 4, 7), (4, 5, 8)"},
       "SELECT 't', id, a, b, g FROM t UNION ALL SELECT 'log', w, v, ty, NULL FROM log"},
      {"foreign_keys_with_replace",
       "PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY, v TEXT); "
       "CREATE TABLE k(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, w TEXT); "
       "INSERT INTO p VALUES (1, 'one'), (2, 'two'); INSERT INTO k VALUES (10, 1, 'a'), (11, 2, 'b');",
       {"INSERT OR REPLACE INTO p VALUES (1, 'uno')", "INSERT INTO k VALUES (12, 3, 'c')",
        "INSERT OR REPLACE INTO k VALUES (11, 1, 'd')", "INSERT OR REPLACE INTO k VALUES (13, 5, 'e')"},
       "SELECT 'p', id, v FROM p UNION ALL SELECT 'k', id, pid || w FROM k"},
      {"upserts_partial_and_expression_indexes",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT, n INTEGER, flag INTEGER); "
       "CREATE UNIQUE INDEX u_k ON u(k) WHERE flag = 1; CREATE UNIQUE INDEX u_lower ON u(lower(k), n);",
       {"INSERT INTO u VALUES (1, 'A', 1, 1)", "INSERT INTO u VALUES (2, 'A', 2, 0)",
        "INSERT INTO u VALUES (3, 'A', 3, 1)", "INSERT INTO u VALUES (4, 'a', 1, 0)",
        "INSERT INTO u VALUES (5, 'A', 9, 1) ON CONFLICT (k) WHERE flag = 1 DO UPDATE SET n = excluded.n + 100",
        "INSERT INTO u VALUES (1, 'B', 7, 0) ON CONFLICT (id) DO UPDATE SET k = excluded.k, n = '8'",
        "INSERT OR REPLACE INTO u VALUES (6, 'b', 8, 1)"},
       "SELECT id, k, n, typeof(n), flag FROM u ORDER BY id"},
      {"autoincrement_rowid_given",
       "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);",
       {"INSERT INTO a VALUES (5, 'x')", "INSERT INTO a(v) VALUES ('y')", "INSERT OR REPLACE INTO a VALUES (5, 'z')",
        "INSERT INTO a VALUES (NULL, 'w'), (3, 'q')"},
       "SELECT 'a', id, v FROM a UNION ALL SELECT 'seq', name, seq FROM sqlite_sequence"},
  };
  return all;
}

// The parameter is an index into shapes(), not the shape itself.
class InsertProgramShapes : public ::testing::TestWithParam<size_t> {};

// Writes run one at a time here and as one script in sqlite3. Errors are compared write by write;
// the rows and the indexes are compared only once, after the last write.
TEST_P(InsertProgramShapes, WritesEndAsInSqlite) {
  const Shape& s = shapes()[GetParam()];
  DatabaseOptions opts;
  // Set for every shape, though only the one with triggers has a generated column.
  opts.enable_generated_columns = 1;
  SqlDb db(s.setup, opts);
  // SQLite keeps foreign_keys per connection and not in the file, so having it in the setup is not
  // enough for this connection. In the sqlite3 script the setup line itself turns it on.
  if (std::string_view(s.setup).find("foreign_keys = ON") != std::string_view::npos) {
    ASSERT_EQ(db.error("PRAGMA foreign_keys = ON"), "");
  }
  // One statement per line, in the order sqlite_errors counts them. A line added before the writes
  // would shift every error to the wrong write.
  std::string script = std::string(s.setup) + "\n";
  for (const auto& w : s.writes) script += w + ";\n";
  // The output mode changes only after the writes, so just the dump is printed as quoted values,
  // the form db.text gives. The separator comes after the mode because choosing quote mode sets a
  // separator of its own.
  script += ".mode quote\n.separator |\n" + std::string(s.dump) + ";\n";
  const std::string sqlite_out = sqlite3_output(script);
  const std::vector<std::string> want_errors = sqlite_errors(sqlite_out, s.writes.size());
  // The loop goes on after a failed write, as sqlite3 does with its script, so later writes meet
  // the same table contents on both sides.
  for (size_t i = 0; i < s.writes.size(); ++i) {
    const std::string got = db.error(s.writes[i]);
    if (want_errors[i].empty()) {
      EXPECT_EQ(got, "") << s.writes[i];
    } else {
      // The constraint kind; a key of several columns is named another way.
      const std::string& want = want_errors[i];
      // Keeps only the kind of failure. "UNIQUE constraint failed: h.ns, h.r, h.s" is cut at its
      // colon to "UNIQUE constraint failed". "FOREIGN KEY constraint failed (19)" has no colon and
      // is cut before the code in brackets. With neither, the whole message is used.
      const size_t colon = want.find(": ");
      EXPECT_NE(got.find(want.substr(0, colon != std::string::npos ? colon : want.rfind(" ("))), std::string::npos)
          << s.writes[i] << "\n want: " << want_errors[i] << "\n got: " << got;
    }
  }
  // What remains of sqlite3's output without error lines and empty lines: the rows of any
  // RETURNING writes, followed by the dump.
  std::string want_rows;
  size_t at = 0;
  while (at < sqlite_out.size()) {
    const size_t end = std::min(sqlite_out.find('\n', at), sqlite_out.size());
    const std::string line = sqlite_out.substr(at, end - at);
    at = end + 1;
    if (line.find("near line ") == std::string::npos && !line.empty()) want_rows += line + "\n";
  }
  // RETURNING rows print before the dump's.
  EXPECT_NE(want_rows.find(db.text(s.dump)), std::string::npos) << "want:\n" << want_rows << "got:\n"
                                                                 << db.text(s.dump);
  // The stricter check: the dump must close the output, so an extra sqlite3 row after the matching
  // part fails here even though the search above found a match. db.text has no newline at its end,
  // hence the one added.
  EXPECT_TRUE(want_rows.ends_with(db.text(s.dump) + "\n")) << s.name;
  // Equal rows don't prove equal indexes. A REPLACE that left the old row's index entry behind
  // could still dump correctly, and this check would report it.
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "'ok'") << s.name;
}

// Range excludes its end, so the indexes run from 0 to size - 1 and a shape added to the table is
// run without a change here. The lambda names each test after its shape, so a failure shows the
// shape and not a bare number.
INSTANTIATE_TEST_SUITE_P(Shapes, InsertProgramShapes, ::testing::Range<size_t>(0, shapes().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(shapes()[i.param].name); });

}  // namespace
}  // namespace quarn_test
