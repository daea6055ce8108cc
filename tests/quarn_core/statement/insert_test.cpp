// INSERT compiled from SQL and run here, checked against the sqlite3
// command as a black box (sqlite_script_check.h).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "../vdbe/schema_program_harness.h"
#include "conflict_clauses.h"
#include "sqlite_script_check.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

TEST(Insert, RowidsColumnsAndDefaults) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"rowids",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT DEFAULT 'x', b INT, c REAL DEFAULT 1.5);"
                        "CREATE TABLE u(a, b NUMERIC DEFAULT (2 + 3));",
                        {"t", "u"},
                        {"INSERT INTO t VALUES(1, 'a', '12', 3)",
                         "INSERT INTO t(a) VALUES('gen')",
                         "INSERT INTO t(id, a) VALUES(NULL, 'null id')",
                         "INSERT INTO t(b, id) VALUES('7', '40')",
                         "INSERT INTO t VALUES(1, 'again', 0, 0)",
                         "INSERT INTO t(id) VALUES('abc')",
                         "INSERT INTO t(rowid, a) VALUES(100, 'by rowid')",
                         "INSERT INTO t DEFAULT VALUES",
                         "INSERT INTO t(a, a) VALUES('first', 'second')",
                         "INSERT INTO u VALUES(\"text\", 1)",
                         "INSERT INTO u VALUES(bare, 1)",
                         "INSERT INTO u(oid, a) VALUES(9, 'x')",
                         "INSERT INTO u(_rowid_, a) VALUES(9, 'dup')",
                         "INSERT INTO u DEFAULT VALUES",
                         "INSERT INTO u(a) VALUES('1e3')",
                         "INSERT INTO u VALUES(1)",
                         "INSERT INTO u(a, b) VALUES(1)",
                         "INSERT INTO u(zz) VALUES(1)",
                         "INSERT INTO nowhere VALUES(1)",
                         "INSERT INTO u VALUES(x'00ff', -0.0), (2, 3), ('4', '5.0')",
                         "INSERT INTO t(a, b) SELECT a, b FROM u WHERE b > 1",
                         "INSERT INTO u SELECT a, b FROM u",
                         "INSERT INTO u VALUES((SELECT max(b) FROM u), 1)",
                         "INSERT INTO u SELECT a, (SELECT count(*) FROM u) FROM u WHERE a = 2",
                         "INSERT INTO u SELECT 7, (SELECT count(*) FROM u) FROM t WHERE id < 4",
                         "INSERT INTO t(b, a) SELECT b, a FROM u ORDER BY b DESC, a LIMIT 3",
                         "INSERT INTO t(a, b) SELECT DISTINCT b, count(*) FROM u GROUP BY b ORDER BY 2, 1",
                         "INSERT INTO u(b) SELECT max(id) FROM t"}});
}

TEST(Insert, ConstraintsAndConflictActions) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"conflicts",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b NOT NULL DEFAULT 5, c, d CHECK (d IS NULL OR d > 0));"
       "CREATE UNIQUE INDEX t_cd ON t(c, d);"
       "CREATE INDEX t_b ON t(b DESC);"
       "CREATE TABLE p(x INTEGER PRIMARY KEY ON CONFLICT REPLACE, y UNIQUE ON CONFLICT IGNORE, z NOT NULL ON CONFLICT IGNORE);"
       "CREATE TABLE k(a UNIQUE, b);"
       "CREATE UNIQUE INDEX k_b ON k(b) WHERE b > 10;"
       "CREATE TABLE f(a UNIQUE ON CONFLICT FAIL, b NOT NULL ON CONFLICT ROLLBACK, c NOT NULL ON CONFLICT FAIL);",
       {"t", "p", "k", "f"},
       {"INSERT INTO t VALUES(1, 'a', 1, 1, 1)",
        "INSERT INTO t VALUES(2, 'a', 1, 2, 2)",
        "INSERT INTO t VALUES(1, 'z', 1, 3, 3)",
        "INSERT INTO t VALUES(3, 'c', NULL, 1, 1)",
        "INSERT INTO t VALUES(4, 'd', 1, 1, 1)",
        "INSERT INTO t VALUES(5, 'e', 1, NULL, NULL), (6, 'f', 1, NULL, NULL)",
        "INSERT INTO t VALUES(7, 'g', 1, 5, 0)",
        "INSERT OR IGNORE INTO t VALUES(8, 'a', 1, 9, 9)",
        "INSERT OR IGNORE INTO t VALUES(9, 'i', NULL, 9, 9)",
        "INSERT OR IGNORE INTO t VALUES(10, 'j', 1, 9, -1)",
        "INSERT OR REPLACE INTO t VALUES(11, 'a', NULL, 1, 1)",
        "INSERT OR REPLACE INTO t VALUES(5, 'five', 2, 2, 2)",
        "INSERT OR FAIL INTO t VALUES(20, 'u', 1, 20, 20), (21, 'a', 1, 21, 21), (22, 'w', 1, 22, 22)",
        "INSERT OR ABORT INTO t VALUES(30, 'x', 1, 30, 30), (31, 'x', 1, 31, 31)",
        "INSERT OR ROLLBACK INTO t VALUES(40, 'y', 1, 40, 40), (41, 'y', 1, 41, 41)",
        "INSERT INTO t(a, b) VALUES('n', NULL)",
        "INSERT INTO p VALUES(1, 'one', 'z')",
        "INSERT INTO p VALUES(1, 'uno', 'z')",
        "INSERT INTO p VALUES(2, 'uno', 'z')",
        "INSERT INTO p VALUES(3, 'three', NULL)",
        "INSERT OR ABORT INTO p VALUES(1, 'x', 'z')",
        "INSERT INTO k VALUES(1, 5), (2, 5), (3, 11)",
        "INSERT INTO k VALUES(4, 11)",
        "INSERT INTO k VALUES(1, 50)",
        "INSERT INTO k VALUES(5, 11) ON CONFLICT DO NOTHING",
        "INSERT INTO k VALUES(1, 12) ON CONFLICT(b) WHERE b > 10 DO NOTHING",
        "INSERT INTO k VALUES(1, 13) ON CONFLICT(a) DO NOTHING",
        "INSERT INTO k VALUES(6, 11) ON CONFLICT(a) DO NOTHING",
        "INSERT INTO k VALUES(7, 11) ON CONFLICT(a) DO NOTHING ON CONFLICT DO NOTHING",
        "INSERT INTO k VALUES(8, 8) ON CONFLICT(b) DO NOTHING",
        "INSERT OR REPLACE INTO k VALUES(1, 11)",
        "INSERT INTO t SELECT id + 100, a || '2', b, c, d FROM t",
        "INSERT INTO f VALUES(1, 1, 1), (2, 2, 2), (1, 3, 3), (4, 4, 4)",
        "INSERT INTO f VALUES(5, 5, 5), (6, NULL, 6), (7, 7, 7)",
        "INSERT INTO f VALUES(8, 8, 8), (9, 9, NULL), (10, 10, 10)",
        "INSERT OR ABORT INTO f VALUES(11, 11, 11), (1, 12, 12)",
        "INSERT OR IGNORE INTO f VALUES(1, 13, 13), (14, NULL, 14), (15, 15, 15)"}});
}

// Single rows inside an open transaction, into indexes deep enough to have
// interior pages: a row its checks stop leaves nothing behind and the
// transaction goes on; written entries land where the unique probes found
// room (NULL keys, NOCASE and partial keys included).
TEST(Insert, SingleRowsInTransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::vector<std::string> statements = {"BEGIN"};
  for (int i = 0; i < 400; ++i) {
    const int n = (i * 7919) % 3001;
    const std::string k = i % 37 == 5 ? "NULL" : "'k" + std::to_string((n * 13) % 6007) + "'";
    const std::string j = i % 11 == 3 ? "NULL" : i % 2 ? "'J" + std::to_string(n % 97) + "'" : "'j" + std::to_string(n % 97) + "'";
    statements.push_back("INSERT INTO m(k, j, n, p) VALUES(" + k + ", " + j + ", " + std::to_string(n % 50) + ", " +
                         std::to_string(i % 7) + ")");
    if (i % 50 == 7) statements.push_back("INSERT INTO m(id, k) VALUES(" + std::to_string(i) + ", 'pk clash')");
  }
  statements.push_back("COMMIT");
  check_against_sqlite({"single rows in a transaction",
                        "CREATE TABLE m(id INTEGER PRIMARY KEY, k TEXT UNIQUE, j TEXT COLLATE NOCASE, n INT, p INT);"
                        "CREATE UNIQUE INDEX m_jn ON m(j, n);"
                        "CREATE INDEX m_n ON m(n);"
                        "CREATE UNIQUE INDEX m_p ON m(p, n) WHERE p > 4;"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                        "INSERT INTO m(k, j, n, p) SELECT 'k' || (x * 2), 'seed' || x, x, NULL FROM c;",
                        {"m"},
                        statements,
                        "SELECT count(*), sum(n) FROM m INDEXED BY m_jn WHERE j >= 'j' AND j < 'k';"});
}

// A statement of many rows that fails on a later row, inside BEGIN and in
// autocommit mode, for every conflict clause: ABORT takes back only the
// statement's rows (the transaction's earlier row stays), FAIL keeps the
// rows before the failing one, IGNORE and REPLACE go on, ROLLBACK ends the
// transaction. The rows are wide, so the statement splits pages before it
// fails; each transaction records what it saw before its end.
TEST(Insert, ManyRowsFailingLateInAndOutOfATransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  std::vector<std::string> statements;
  int block = 0;
  for (bool in_tx : {true, false}) {
    for (const ConflictClause& c : kConflictClauses) {
      for (bool on_rowid : {true, false}) {
        const int base = 1000 * ++block;
        const auto row = [&](int id, int key) {
          // Literal values only: a function call alone makes a statement
          // keep a journal.
          return "(" + std::to_string(id) + ", 'k" + std::to_string(key) + "', '" + std::string(600, 'p') +
                 std::to_string(id) + "')";
        };
        if (in_tx) statements.push_back("BEGIN");
        statements.push_back("INSERT INTO t VALUES" + row(base + 1, base + 1));
        std::string many = "INSERT " + std::string(c.sql) + "INTO t VALUES";
        for (int i = 2; i <= 16; ++i) {
          // The twelfth row clashes with the first on its rowid or on k.
          const bool clash = i == 12;
          many += (i > 2 ? ", " : "") + row(clash && on_rowid ? base + 1 : base + i, clash && !on_rowid ? base + 1 : base + i);
        }
        statements.push_back(many);
        statements.push_back("INSERT INTO seen SELECT " + std::to_string(base) + ", count(*), group_concat(id || k, ',') FROM t WHERE id BETWEEN " +
                             std::to_string(base) + " AND " + std::to_string(base + 999));
        if (in_tx && !c.ends_tx) statements.push_back("COMMIT");
      }
    }
  }
  check_against_sqlite({"many rows failing late",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, pad TEXT);"
                        "CREATE INDEX t_pad ON t(pad);"
                        "CREATE TABLE seen(block INT, n INT, rows TEXT);",
                        {"t", "seen"},
                        statements});
}

// Rows of literals and parameters that no check of their table can refuse
// keep no statement journal however many there are; anything that can stop
// a later row (a unique key, a given rowid, NOT NULL, CHECK, a STRICT type,
// a function, a row source other than VALUES) keeps it. Inside BEGIN, each
// statement that fails on its second row takes back its first row only,
// around statements that wrote without a journal. (sqlite3 keeps the first
// row when a STRICT type or an OR IGNORE rowid refuses the second; here the
// journal takes it back, so those two are only in the table.)
TEST(Insert, ManyRowsNoCheckCanRefuse) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE post(term INT, seq INT, ns INT, tf INT);"
      "CREATE INDEX post_term ON post(term, ns);"
      "CREATE INDEX post_seq ON post(seq);"
      "CREATE TABLE keyed(id INTEGER PRIMARY KEY, v INT);"
      "CREATE TABLE uniq(a INT UNIQUE, b INT);"
      "CREATE TABLE nn(a INT NOT NULL, b INT);"
      "CREATE TABLE chk(a INT CHECK (a > 0), b INT);"
      "CREATE TABLE typed(a INTEGER, b TEXT) STRICT;"
      "CREATE TABLE ex(a INT, b INT);"
      "CREATE INDEX ex_sum ON ex(a + b);";
  {
    SchemaDb db(setup);
    ASSERT_TRUE(db.conn);
    const std::pair<const char*, bool> cases[] = {
        {"INSERT INTO post VALUES(?1, ?2, ?3, ?4), (?5, ?2, ?3, ?6), (-1, 2, NULL, 'x')", false},
        {"INSERT INTO post(term, seq) VALUES(1, 2), (3, 4)", false},
        {"INSERT INTO keyed(v) VALUES(1), (2)", false},
        {"INSERT OR IGNORE INTO uniq VALUES(1, 1), (1, 2)", false},
        {"INSERT INTO keyed VALUES(1, 1), (2, 2)", true},
        {"INSERT OR IGNORE INTO keyed VALUES(1, 1), ('x', 2)", true},
        {"INSERT INTO uniq VALUES(1, 1), (2, 2)", true},
        {"INSERT INTO nn VALUES(1, 1), (2, 2)", true},
        {"INSERT INTO chk VALUES(1, 1), (2, 2)", true},
        {"INSERT INTO typed VALUES(1, 'a'), (2, 'b')", true},
        {"INSERT INTO ex VALUES(1, 1), (2, 2)", true},
        {"INSERT INTO post VALUES(1, 2, 3, abs(?1)), (1, 2, 3, 4)", true},
        {"INSERT INTO post SELECT 1, 2, 3, 4 UNION ALL SELECT 5, 6, 7, 8", true},
        {"INSERT OR FAIL INTO post VALUES(1, 2, 3, 4), (5, 6, 7, 8)", true},
    };
    for (const auto& [sql, expected] : cases) {
      auto stmt = statement::prepare(db.conn, sql);
      ASSERT_TRUE(stmt) << sql << ": " << stmt.error().to_string();
      EXPECT_EQ((*stmt)->program().prepared->needs_stmt_subtransactions.load(), expected) << sql;
    }
  }
  std::vector<std::string> statements = {"BEGIN", "INSERT INTO keyed VALUES(100, 0)", "INSERT INTO uniq VALUES(100, 0)"};
  for (int i = 0; i < 60; ++i) {
    // Enough rows over the run to split the index pages several times.
    std::string many = "INSERT INTO post VALUES";
    for (int r = 0; r < 20; ++r) {
      const int n = i * 20 + r;
      many += (r ? ", (" : "(") + std::to_string((n * 7919) % 503) + ", " + std::to_string(i) + ", " +
              (n % 9 ? std::to_string(n % 3) : "NULL") + ", " + std::to_string(1 + n % 4) + ")";
    }
    statements.push_back(many);
    if (i % 10 == 0) statements.push_back("INSERT INTO keyed(v) VALUES(" + std::to_string(i) + "), (-1)");
  }
  for (const char* failing : {"INSERT INTO keyed VALUES(1, 1), (100, 2)", "INSERT INTO keyed VALUES(2, 1), ('x', 2)",
                              "INSERT INTO uniq VALUES(1, 1), (100, 2)", "INSERT INTO nn VALUES(1, 1), (NULL, 2)",
                              "INSERT INTO chk VALUES(1, 1), (0, 2)",
                              "INSERT INTO post VALUES(1, 1, 1, abs(1)), (2, 2, 2, abs(-9223372036854775808))",
                              "INSERT OR IGNORE INTO uniq VALUES(100, 5), (7, 7)"}) {
    statements.push_back(failing);
  }
  statements.push_back("COMMIT");
  check_against_sqlite({"many rows no check can refuse", setup, {"post", "keyed", "uniq", "nn", "chk"},
                        statements, "SELECT count(*), sum(tf) FROM post INDEXED BY post_term WHERE term >= 0;"});
}

// A REPLACE of one row keeps no statement journal when nothing after its
// first delete can stop it: inside BEGIN, rows its checks refuse leave the
// rows they conflict with in place, a row conflicting with several rows
// replaces them all, and upserts written as REPLACE with correlated
// subqueries count as sqlite3 counts. Keys computed between the writes keep
// the journal.
TEST(Insert, ReplaceOfOneRowInTransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE r(id INTEGER PRIMARY KEY, k TEXT UNIQUE, a INT, b TEXT NOT NULL, c INT CHECK (c > 0));"
      "CREATE UNIQUE INDEX r_ab ON r(a, b);"
      "CREATE INDEX r_c ON r(c);"
      "CREATE TABLE q(key TEXT PRIMARY KEY, runs INT, first INT, last INT);"
      "CREATE TABLE own(x INTEGER PRIMARY KEY ON CONFLICT REPLACE, y UNIQUE, z UNIQUE ON CONFLICT REPLACE);"
      "CREATE TABLE ex(id INTEGER PRIMARY KEY, b TEXT);"
      "CREATE UNIQUE INDEX ex_lower ON ex(lower(b));"
      "CREATE TABLE part(id INTEGER PRIMARY KEY, a INT);"
      "CREATE UNIQUE INDEX part_a ON part(a) WHERE a > 0;"
      "CREATE TABLE gen(id INTEGER PRIMARY KEY, a INT, g INT AS (a * 2));"
      "CREATE TABLE trig(id INTEGER PRIMARY KEY, a INT);"
      "CREATE TABLE trig_log(n);"
      "CREATE TRIGGER trig_ai AFTER INSERT ON trig BEGIN INSERT INTO trig_log VALUES(new.id); END;"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
      "INSERT INTO r SELECT x, 'k' || x, x % 40, 'b' || (x / 40), 1 + x % 9 FROM n;";
  {
    SchemaDb db(setup, false);
    DatabaseOptions generated;
    generated.enable_generated_columns = 1;
    auto d = db_test::open_path(db.path, OpenFlags::Create(), generated);
    ASSERT_TRUE(d) << d.error().to_string();
    db.db = *d;
    db.conn = *db.db->connect();
    ASSERT_TRUE(db.conn);
    const std::pair<const char*, bool> cases[] = {
        {"INSERT OR REPLACE INTO r VALUES(1, 'k2', 3, 'b0', 1)", false},
        {"REPLACE INTO q VALUES(?1, COALESCE((SELECT runs FROM q WHERE key = ?1), 0) + 1, "
         "COALESCE((SELECT first FROM q WHERE key = ?1), ?2), ?2)", false},
        {"INSERT INTO own VALUES(1, 2, 3)", false},
        {"INSERT OR REPLACE INTO r VALUES(1, 'a', 1, 'b', 1), (2, 'b', 2, 'b', 2)", true},
        {"INSERT OR REPLACE INTO r SELECT * FROM r WHERE id = 1", true},
        {"INSERT OR REPLACE INTO ex VALUES(1, 'x')", true},
        {"INSERT OR REPLACE INTO part VALUES(1, 1)", true},
        {"INSERT OR REPLACE INTO gen(id, a) VALUES(1, 1)", true},
        {"INSERT OR REPLACE INTO trig VALUES(1, 1)", true},
    };
    for (const auto& [sql, expected] : cases) {
      auto stmt = statement::prepare(db.conn, sql);
      ASSERT_TRUE(stmt) << sql << ": " << stmt.error().to_string();
      EXPECT_EQ((*stmt)->program().prepared->needs_stmt_subtransactions.load(), expected) << sql;
    }
  }
  std::vector<std::string> statements = {
      "BEGIN",
      // One row in place of three: its rowid, its k and its (a, b).
      "INSERT OR REPLACE INTO r VALUES(5, 'k7', 9, 'b0', 3)",
      // Refused after conflicting on k and (a, b): those rows stay.
      "INSERT OR REPLACE INTO r VALUES(9000, 'k11', 12, NULL, 1)",
      "INSERT OR REPLACE INTO r VALUES(9001, 'k12', 13, 'b0', 0)",
      "INSERT OR REPLACE INTO r(k, a, b, c) VALUES('k13', 14, 'b0', 4)",
      "INSERT OR REPLACE INTO r VALUES(20, 'k20', 20, 'b0', 2)",
      // The rowid replaces, the plain unique column refuses first.
      "INSERT INTO own VALUES(1, 'y1', 'z1')",
      "INSERT INTO own VALUES(2, 'y2', 'z2')",
      "INSERT INTO own VALUES(1, 'y2', 'z3')",
      "INSERT INTO own VALUES(1, 'y3', 'z2')",
      "INSERT OR IGNORE INTO own VALUES(3, 'y3', 'z3')",
  };
  for (int i = 0; i < 300; ++i) {
    const std::string key = "'key" + std::to_string((i * 37) % 70) + "'";
    statements.push_back("REPLACE INTO q VALUES(" + key + ", COALESCE((SELECT runs FROM q WHERE key = " + key +
                         "), 0) + 1, COALESCE((SELECT first FROM q WHERE key = " + key + "), " + std::to_string(i) +
                         "), " + std::to_string(i) + ")");
    if (i % 3 == 0) {
      const int n = (i * 7919) % 2100;
      statements.push_back("INSERT OR REPLACE INTO r VALUES(" + std::to_string(n) + ", 'k" + std::to_string(n * 3 % 2100) +
                           "', " + std::to_string(n % 40) + ", 'b" + std::to_string(n % 50) + "', " +
                           std::to_string(i % 11 == 4 ? 0 : 1 + n % 5) + ")");
    }
  }
  statements.push_back("COMMIT");
  check_against_sqlite({"replace of one row in a transaction", setup, {"r", "q", "own"}, statements,
                        "SELECT count(*), sum(a), sum(c) FROM r INDEXED BY r_ab WHERE a >= 0;"
                        "SELECT count(*), sum(c) FROM r INDEXED BY r_c WHERE c > 0;",
                        [] {
                          DatabaseOptions o;
                          o.enable_generated_columns = 1;
                          return o;
                        }()});
}

// REPLACE deletes every row it conflicts with. The row met through a
// table's only index leaves from where the probe found its entry, without
// its values read back; the rows met through the rowid, through one of two
// indexes, twice over, under a NOCASE key, a partial index, a cascading
// foreign key or delete triggers (which, as in sqlite3, do not fire), keep
// the general path. Change counts and the files match sqlite3's, inside a
// transaction and in autocommit, in both journal modes.
TEST(Insert, ReplaceDeletesEveryConflictingRow) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE one(k TEXT PRIMARY KEY, v INT);"
      "CREATE TABLE own(id INTEGER PRIMARY KEY, k TEXT UNIQUE ON CONFLICT REPLACE COLLATE NOCASE, v INT);"
      "CREATE TABLE two(id INTEGER PRIMARY KEY, a UNIQUE, b UNIQUE);"
      "CREATE TABLE part(id INTEGER PRIMARY KEY, a INT, b INT);"
      "CREATE UNIQUE INDEX part_a ON part(a) WHERE a > 0;"
      "CREATE TABLE parent(k TEXT PRIMARY KEY, v INT);"
      "CREATE TABLE child(c INTEGER PRIMARY KEY, p TEXT REFERENCES parent(k) ON DELETE CASCADE);"
      "CREATE TABLE trig(k TEXT PRIMARY KEY, v INT);"
      "CREATE TABLE log(what, n);"
      "CREATE TRIGGER trig_ad AFTER DELETE ON trig BEGIN INSERT INTO log VALUES('del ' || old.k, old.v); END;"
      "CREATE TRIGGER trig_ai AFTER INSERT ON trig BEGIN INSERT INTO log VALUES('ins ' || new.k, new.v); END;"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
      "INSERT INTO one SELECT 'k' || x, x FROM n;"
      "INSERT INTO own VALUES(1, 'a', 1), (2, 'B', 2), (3, 'c', 3);"
      "INSERT INTO two VALUES(1, 'a1', 'b1'), (2, 'a2', 'b2'), (3, 'a3', 'b3');"
      "INSERT INTO part VALUES(1, 1, 1), (2, -1, 2), (3, -1, 3), (4, 4, 4);"
      "INSERT INTO parent VALUES('p1', 1), ('p2', 2);"
      "INSERT INTO child VALUES(1, 'p1'), (2, 'p1'), (3, 'p2');"
      "INSERT INTO trig VALUES('t1', 1), ('t2', 2);";
  {
    // The telemetry's shape of upsert: the replaced row is not read back.
    SchemaDb db(setup);
    ASSERT_TRUE(db.conn);
    auto stmt = statement::prepare(db.conn, "INSERT OR REPLACE INTO one VALUES(?1, ?2)");
    ASSERT_TRUE(stmt) << stmt.error().to_string();
    size_t columns = 0, keyless_deletes = 0;
    for (const auto& insn : (*stmt)->program().prepared->insns) {
      columns += insn.get_if<vdbe::insn::Column>() != nullptr;
      if (const auto* d = insn.get_if<vdbe::insn::IdxDelete>()) keyless_deletes += d->num_regs == 0;
    }
    EXPECT_EQ(columns, 0u);
    EXPECT_EQ(keyless_deletes, 1u);
  }
  // The count of the statement before each "INSERT INTO log ... changes()".
  auto counted = [](std::vector<std::string> in) {
    std::vector<std::string> out;
    for (auto& s : in) {
      const bool write = s.rfind("BEGIN", 0) != 0 && s.rfind("COMMIT", 0) != 0 && s.rfind("PRAGMA", 0) != 0;
      out.push_back(s);
      if (write) out.push_back("INSERT INTO log VALUES('changes', changes())");
    }
    return out;
  };
  const std::vector<std::string> statements = {
      "INSERT OR REPLACE INTO one VALUES('k7', 70)",
      "REPLACE INTO one VALUES('k8', 80), ('k9', 90), ('new', 1), ('k8', 81)",
      "INSERT OR REPLACE INTO one SELECT k, v + 1000 FROM one WHERE v % 50 = 0",
      "INSERT OR REPLACE INTO one VALUES('k10', 100) RETURNING k, v",
      "UPDATE OR REPLACE one SET k = 'k12' WHERE k = 'k11'",
      "INSERT INTO own VALUES(4, 'A', 4)",
      "INSERT INTO own VALUES(3, 'b', 5)",
      "INSERT OR REPLACE INTO own VALUES(3, 'C', 6)",
      "INSERT OR REPLACE INTO two VALUES(4, 'a1', 'b2')",
      "INSERT OR REPLACE INTO two VALUES(5, 'a3', 'b3')",
      "INSERT OR REPLACE INTO two VALUES(5, 'x', 'y')",
      "INSERT OR REPLACE INTO part VALUES(5, 1, 5), (6, -1, 6), (4, 4, 7)",
      "INSERT OR REPLACE INTO parent VALUES('p1', 10)",
      "INSERT OR REPLACE INTO trig VALUES('t1', 11), ('t3', 3)",
      "BEGIN",
      "INSERT OR REPLACE INTO one VALUES('k20', 200), ('k21', 210)",
      "INSERT OR REPLACE INTO one VALUES('k22', NULL), (NULL, 5)",
      "INSERT OR REPLACE INTO own VALUES(10, 'a', 10)",
      "INSERT OR REPLACE INTO two VALUES(2, 'a4', 'b4')",
      "INSERT OR REPLACE INTO trig VALUES('t2', 22)",
      "COMMIT",
  };
  const std::vector<std::string> tables = {"one", "own", "two", "part", "parent", "child", "trig", "log"};
  check_against_sqlite_in_both_modes({"replace without foreign keys", setup, tables, counted(statements)});
  std::vector<std::string> with_fk = {"PRAGMA foreign_keys = ON"};
  with_fk.insert(with_fk.end(), statements.begin(), statements.end());
  check_against_sqlite({"replace with foreign keys", setup, tables, counted(with_fk)});
}

// The subqueries of one row's values run one after another, each to its
// end, and read a table through shared cursors: three lookups of one key
// open one index cursor and one table cursor. Nested subqueries, IN and
// EXISTS lists, a self join, reads of the target and of a WITHOUT ROWID
// table give the rows sqlite3 gives.
TEST(Insert, ValueSubqueriesShareCursors) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE q(key TEXT PRIMARY KEY, runs INT, first INT, last INT);"
      "CREATE TABLE s(id INTEGER PRIMARY KEY, k TEXT, v INT);"
      "CREATE INDEX s_k ON s(k);"
      "CREATE TABLE w(a TEXT PRIMARY KEY, b INT) WITHOUT ROWID;"
      "CREATE TABLE out(x, y, z, u);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO s SELECT i, 'k' || (i % 50), i * 3 FROM n;"
      "INSERT INTO w SELECT k, max(v) FROM s GROUP BY k;"
      "INSERT INTO q VALUES('a', 1, 10, 10);";
  {
    SchemaDb db(setup);
    ASSERT_TRUE(db.conn);
    auto stmt = statement::prepare(db.conn,
                                   "INSERT OR REPLACE INTO q VALUES(?1, COALESCE((SELECT runs FROM q WHERE key = ?1), 0) "
                                   "+ 1, COALESCE((SELECT first FROM q WHERE key = ?1), ?2), "
                                   "(SELECT last FROM q WHERE key = ?1))");
    ASSERT_TRUE(stmt) << stmt.error().to_string();
    std::set<size_t> read_cursors;
    for (const auto& insn : (*stmt)->program().prepared->insns) {
      if (const auto* o = insn.get_if<vdbe::insn::OpenRead>()) read_cursors.insert(o->cursor_id);
    }
    EXPECT_EQ(read_cursors.size(), 2u);
  }
  std::vector<std::string> statements = {"BEGIN"};
  for (int i = 0; i < 60; ++i) {
    const std::string key = "'" + std::string(1, static_cast<char>('a' + i % 7)) + "'";
    statements.push_back("INSERT OR REPLACE INTO q VALUES(" + key + ", COALESCE((SELECT runs FROM q WHERE key = " + key +
                         "), 0) + 1, COALESCE((SELECT first FROM q WHERE key = " + key + "), " + std::to_string(i) +
                         "), " + std::to_string(i) + ")");
  }
  for (const std::string& row : std::vector<std::string>{
           "(SELECT sum(v) FROM s WHERE k = 'k7'), (SELECT count(*) FROM s WHERE k = 'k8'), "
           "(SELECT max(id) FROM s WHERE k = 'k9'), (SELECT v FROM s WHERE id = 40)",
           "(SELECT v FROM s WHERE k = (SELECT k FROM s WHERE id = (SELECT max(id) FROM s WHERE k = 'k3'))), "
           "(SELECT id FROM s WHERE k = 'k3' ORDER BY id LIMIT 1 OFFSET 2), "
           "(SELECT count(*) FROM s a JOIN s b ON a.k = b.k WHERE a.id < 60 AND b.id < 60), "
           "(SELECT k FROM s WHERE v = 30)",
           "(SELECT 1 WHERE 'k4' IN (SELECT k FROM s WHERE id > 490)), "
           "EXISTS (SELECT 1 FROM s WHERE k = 'k5' AND v > 1400), "
           "(SELECT b FROM w WHERE a = 'k6'), (SELECT count(*) FROM w WHERE b > (SELECT avg(v) FROM s))",
           "(SELECT count(*) FROM out), (SELECT max(x) FROM out), (SELECT group_concat(y) FROM out), "
           "(SELECT min(z) FROM out WHERE x IN (SELECT v FROM s WHERE k = 'k1'))"}) {
    statements.push_back("INSERT INTO out VALUES(" + row + ")");
  }
  statements.push_back("COMMIT");
  check_against_sqlite({"value subqueries", setup, {"q", "s", "out"}, statements});
}

// Lookups in key order through a cache far smaller than the file: seeks
// that find their key on the leaf the cursor stands on reuse its path while
// pages come and go around it, and writes between the lookups move entries
// under it.
TEST(Insert, LookupsInKeyOrderUnderCachePressure) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"lookups under cache pressure",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INT, pad TEXT);"
                        "CREATE INDEX t_n ON t(n);"
                        "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT);"
                        "CREATE TABLE log(a, b, c);"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 15000) "
                        "INSERT INTO t(k, n, pad) SELECT printf('k%06d', x * 3), x % 500, printf('%0100d', x) FROM c;"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                        "INSERT INTO u(k) SELECT printf('k%06d', x * 2) FROM c;",
                        {"t", "log"},
                        {"PRAGMA cache_size = 1",
                         "INSERT INTO log SELECT u.id, t.id, t.n FROM u JOIN t ON t.k = u.k",
                         "BEGIN",
                         "UPDATE t SET n = n + 1, pad = pad || 'x' WHERE k IN (SELECT k FROM u WHERE id % 3 = 0)",
                         "DELETE FROM t WHERE id % 7 = 0 AND k IN (SELECT k FROM u)",
                         "INSERT INTO t(k, n, pad) SELECT k || 'x', id % 13, 'new' FROM u WHERE id % 5 = 0",
                         "INSERT INTO log SELECT u.id, t.id, t.n FROM u JOIN t ON t.k = u.k || 'x' WHERE u.id % 2 = 0",
                         "INSERT INTO log SELECT t.n, count(*), sum(t.id) FROM t INDEXED BY t_n GROUP BY t.n",
                         "COMMIT"}});
}

// Rowids of every stored width (0 and 1 take no bytes, then 1 to 8 bytes,
// negatives too) read back from index entries: a covering index scan and a
// join that seeks the table by the rowid its index entry holds.
TEST(Insert, RowidsOfEveryWidthThroughAnIndex) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"index rowids",
                        "CREATE TABLE r(id INTEGER PRIMARY KEY, v INT, s TEXT);"
                        "CREATE INDEX r_v ON r(v);"
                        "CREATE TABLE log(a, b, c);"
                        "INSERT INTO r VALUES(0, 5, 'zero'), (1, 5, 'one'), (127, 4, 'a'), (128, 4, 'b'),"
                        "(32767, 3, 'c'), (32768, 3, 'd'), (8388608, 2, 'e'), (2147483648, 2, 'f'),"
                        "(140737488355328, 1, 'g'), (9223372036854775807, 1, 'h'), (-1, 0, 'i'),"
                        "(-9223372036854775808, 0, 'j'), (-129, 6, 'k');",
                        {"log"},
                        {"INSERT INTO log SELECT v, id, NULL FROM r INDEXED BY r_v WHERE v >= 0 ORDER BY v, id",
                         "INSERT INTO log SELECT r.id, r.s, k.x FROM (SELECT 2 AS x UNION SELECT 5 UNION SELECT 0) AS k "
                         "JOIN r ON r.v = k.x ORDER BY k.x, r.id"}});
}

// Multi-row INSERTs appending rows: each new rowid comes from the last row
// of the table, read where the statement's cursor stands, while triggers
// between two rows of a statement write the table through cursors of their
// own (a row far past the end, the newest row deleted). The records of
// integers of every width and NULLs, table rows and index entries alike,
// take as many bytes as sqlite3's.
TEST(Insert, NewRowidsAndIntegerRecordsAgreeWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b, c REAL);"
      "CREATE TABLE w(a INTEGER, b INTEGER, c);"
      "CREATE INDEX w_ab ON w(a, b);"
      "CREATE INDEX w_ba ON w(b DESC, a);"
      "CREATE TRIGGER t_far AFTER INSERT ON t WHEN new.a % 97 = 5 BEGIN"
      " INSERT INTO t(id, a) VALUES (new.id + 50, -new.a); END;"
      "CREATE TRIGGER t_drop AFTER INSERT ON t WHEN new.a % 89 = 7 BEGIN DELETE FROM t WHERE id = new.id; END;"
      // The last row replaced by a larger one: the leaf keeps its count,
      // the next new rowid follows the one the trigger wrote.
      "CREATE TRIGGER t_move AFTER INSERT ON t WHEN new.a % 83 = 11 BEGIN DELETE FROM t WHERE id = new.id;"
      " INSERT INTO t(id, a) VALUES (new.id + 30, 0); END;";
  const std::vector<std::string> values = {"0", "1", "2", "-1", "127", "128", "-128", "-129", "32767", "32768",
                                           "-32769", "8388607", "8388608", "-8388609", "2147483647", "2147483648",
                                           "-2147483649", "140737488355327", "140737488355328", "-140737488355329",
                                           "9223372036854775807", "-9223372036854775808", "NULL", "'text'", "2.5"};
  std::vector<std::string> statements;
  int64_t a = 0;
  for (int round = 0; round < 30; ++round) {
    std::string sql = "INSERT INTO t(a, b, c) VALUES ";
    for (int j = 0; j < 40; ++j, ++a) {
      sql += (j ? ", (" : "(") + std::to_string(a) + ", " + values[a % values.size()] + ", " +
             values[(a * 7) % values.size()] + ")";
    }
    statements.push_back(sql);
  }
  statements.insert(statements.end(), {
                                          "INSERT INTO t(id, a) VALUES (NULL, 1), (100000, 2), (NULL, 3)",
                                          "DELETE FROM t WHERE id >= 100000",
                                          "INSERT INTO t(a, b) VALUES (4, 4), (5, 5)",
                                          "INSERT INTO w SELECT a, b, id FROM t",
                                          "INSERT INTO w SELECT b, a, NULL FROM t WHERE a % 3 = 0",
                                      });
  const std::string after =
      // Every index entry lies once on some page, every row on a leaf:
      // the sums hold whatever the pages' split.
      "SELECT name, sum(payload) FROM dbstat GROUP BY name ORDER BY name;\n"
      "SELECT a, b, c FROM w INDEXED BY w_ab WHERE a IS NOT NULL LIMIT 50;\n"
      "SELECT b, a FROM w INDEXED BY w_ba WHERE b IS NOT NULL LIMIT 50;\n";
  check_against_sqlite({"appended rowids", setup, {"t", "w"}, statements, after});
}

// Entries of expression and partial indexes, written for new rows and
// removed with the rows REPLACE deletes.
TEST(Insert, ExpressionAndPartialIndexes) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"expression indexes",
                        "CREATE TABLE e(id INTEGER PRIMARY KEY, a INT, b TEXT);"
                        "CREATE UNIQUE INDEX e_lower ON e(lower(b));"
                        "CREATE INDEX e_sum ON e(a + id, b) WHERE a > 0;"
                        "CREATE UNIQUE INDEX e_a ON e(a) WHERE b IS NOT NULL;",
                        {"e"},
                        {"CREATE INDEX e_made_here ON e(b DESC, a)",
                         "CREATE UNIQUE INDEX e_made_unique ON e(id, b)",
                         "INSERT INTO e VALUES(1, 1, 'One'), (2, -2, 'two'), (3, 3, NULL), (4, 3, NULL)",
                         "INSERT INTO e VALUES(5, 5, 'ONE')",
                         "INSERT INTO e VALUES(6, 1, 'six')",
                         "INSERT OR REPLACE INTO e VALUES(7, 7, 'TWO')",
                         "INSERT OR REPLACE INTO e VALUES(8, 1, 'eight')",
                         "INSERT OR REPLACE INTO e VALUES(3, 9, 'nine')",
                         "INSERT OR IGNORE INTO e VALUES(10, 9, 'NINE')",
                         "INSERT INTO e(a, b) VALUES(20, 'x') ON CONFLICT(lower(b)) DO NOTHING",
                         "INSERT INTO e(a, b) VALUES(21, 'X') ON CONFLICT(lower(b)) DO NOTHING",
                         "INSERT INTO e(a, b) VALUES(20, 'y') ON CONFLICT(a) WHERE b IS NOT NULL DO NOTHING"}});
}

// Virtual generated columns take no value and are computed for indexes and
// CHECK constraints that read them.
TEST(Insert, GeneratedColumns) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"generated columns",
                        "CREATE TABLE g(id INTEGER PRIMARY KEY, a INT, b AS (a * 2) VIRTUAL, c TEXT CHECK (b < 100));"
                        "CREATE UNIQUE INDEX g_b ON g(b);",
                        {"g"},
                        {"INSERT INTO g VALUES(1, 1, 'x')",
                         "INSERT INTO g(a, c) VALUES(2, 'y'), (3, 'z')",
                         "INSERT INTO g(a) VALUES(1)",
                         "INSERT INTO g(a) VALUES(50)",
                         "INSERT INTO g(b) VALUES(1)",
                         "INSERT INTO g VALUES(9, 9, 9, 9)",
                         "INSERT OR REPLACE INTO g(id, a, c) VALUES(7, 2, 'replaced')"},
                        "",
                        [] {
                          DatabaseOptions o;
                          o.enable_generated_columns = 1;
                          return o;
                        }()});
}

TEST(Insert, StrictTables) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"strict",
                        "CREATE TABLE st(id INTEGER PRIMARY KEY, a INT, b TEXT NOT NULL, c ANY, d REAL) STRICT;"
                        "CREATE INDEX st_a ON st(a);",
                        {"st"},
                        {"INSERT INTO st VALUES(1, 5, 'x', 1.5, 2)",
                         "INSERT INTO st VALUES(2, '7', 'y', x'00', '2.5')",
                         "INSERT INTO st VALUES(3, 'abc', 'z', 1, 1)",
                         "INSERT INTO st VALUES(4, 1, 2, 3, 4)",
                         "INSERT INTO st(a, b) VALUES(9.0, 'w')",
                         "INSERT INTO st(a, b) VALUES(9.5, 'w')",
                         "INSERT INTO st(a) VALUES(1)"}});
}

// A REAL column's value that is a whole number within six-byte integer
// range, -0.0 among them, is stored as an integer, in the row and in the
// index entries, by INSERT, UPDATE, REPLACE, upsert, CREATE INDEX and
// CREATE TABLE AS alike; an expression key and a column without affinity
// keep the real. The same statements run by sqlite3 leave the same records:
// sqlite3's VACUUM copies each record as stored into files that compare
// equal.
TEST(Insert, RealColumnsStoreWholeValuesAsIntegers) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE r(a REAL, b REAL NOT NULL, c, d FLOAT);"
      "CREATE INDEX r_a ON r(a);"
      "CREATE INDEX r_e ON r(a + 0);"
      "CREATE TABLE s(a REAL, b ANY) STRICT;"
      "CREATE TABLE u(k INTEGER PRIMARY KEY, v REAL UNIQUE);");
  const std::string theirs = f.dir / "theirs.db";
  std::filesystem::copy_file(f.path, theirs);
  const char* script =
      "INSERT INTO r VALUES (1.0, 2.0, 3.0, -0.0), (-0.0, 0.0, -0.0, 0.5), (7, '8', '9.0', ' 10 ');"
      "INSERT INTO r VALUES (140737488355327.0, -140737488355328.0, 1.0, 140737488355328.0);"
      "INSERT INTO r VALUES (-140737488355329.0, 1e300, -1e-400, 4611686018427387904);"
      "INSERT INTO r SELECT a * 2, -b, c, d FROM r WHERE rowid < 3;"
      "UPDATE r SET b = -0.0, d = a + 0.5 WHERE rowid = 2;"
      "UPDATE r SET a = a - 0.5 WHERE rowid = 3;"
      "INSERT OR REPLACE INTO r(rowid, a, b) VALUES (1, 11.0, 12.0);"
      "INSERT INTO s VALUES (1.0, 2.0), (-0.0, -0.0), (3, 4);"
      "INSERT INTO u VALUES (1, 1.0) ON CONFLICT(k) DO UPDATE SET v = excluded.v;"
      "INSERT INTO u VALUES (1, -0.0) ON CONFLICT(k) DO UPDATE SET v = excluded.v;"
      "CREATE INDEX r_bd ON r (b, d);"
      "CREATE TABLE t AS SELECT a, b, c FROM r;";
  EXPECT_EQ(run(f.conn, script), "");
  f.close();
  (void)db_test::sqlite(theirs, script);
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  // The values read back as sqlite3 reads its own.
  const char* read = "SELECT quote(a), quote(b), quote(c), quote(d) FROM r ORDER BY rowid; SELECT * FROM s, u, t;";
  EXPECT_EQ(f.sqlite(read), db_test::sqlite(theirs, read));
  const std::string ours_copy = f.dir / "ours_copy.db", theirs_copy = f.dir / "theirs_copy.db";
  (void)f.sqlite("VACUUM INTO '" + ours_copy + "';");
  (void)db_test::sqlite(theirs, "VACUUM INTO '" + theirs_copy + "';");
  EXPECT_TRUE(db_test::read_file(ours_copy) == db_test::read_file(theirs_copy));
}

TEST(Insert, Autoincrement) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"autoincrement",
                        "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                        "CREATE TABLE q(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                        "CREATE TABLE n(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                        "INSERT INTO s VALUES(7, 'seven');"
                        "UPDATE sqlite_sequence SET seq = 100 WHERE name = 's';",
                        {"s", "q", "n"},
                        {"INSERT INTO q(v) SELECT v FROM s WHERE 0",
                         "INSERT INTO s(v) VALUES('next')",
                         "INSERT INTO s VALUES(500, 'given')",
                         "INSERT INTO s VALUES(5, 'small')",
                         "INSERT INTO s(v) VALUES('again')",
                         "INSERT INTO q(v) VALUES('a'), ('b')",
                         "INSERT INTO q(v) SELECT v FROM q",
                         "INSERT INTO n VALUES(-5, 'negative')",
                         "INSERT OR IGNORE INTO n VALUES(-5, 'ignored')",
                         "INSERT INTO q VALUES(9223372036854775807, 'max')",
                         "INSERT INTO q(v) VALUES('full')"},
                        "INSERT INTO s(v) VALUES('by sqlite3'); SELECT max(id) FROM s;"});
}

// Tables made by the script: in the multi-version mode their rowids come
// from their implicit sequences, and they run as sqlite3 runs them.
TEST(Insert, AutoincrementInBothModes) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite_in_both_modes(
      {"autoincrement made here",
       "CREATE TABLE keep(x);",
       {"s", "q"},
       {"CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
        "CREATE TABLE q(id INTEGER PRIMARY KEY AUTOINCREMENT, v)", "INSERT INTO s(v) VALUES('first')",
        "INSERT INTO s VALUES(10, 'given')", "DELETE FROM s WHERE id = 10", "INSERT INTO s(v) VALUES('after ten')",
        "INSERT INTO s VALUES(5, 'small')", "INSERT INTO s VALUES(5, 'taken')", "INSERT INTO s(v) VALUES('next')",
        "UPDATE s SET id = 40 WHERE v = 'small'", "INSERT INTO s(v) VALUES('after the update')",
        "INSERT INTO s VALUES(1, 'up') ON CONFLICT(id) DO UPDATE SET id = 60", "INSERT INTO s(v) VALUES('after upsert')",
        "BEGIN", "INSERT INTO s(v) VALUES('rolled back')", "ROLLBACK", "INSERT INTO s(v) VALUES('not reused')",
        "INSERT INTO q(v) SELECT v FROM s", "INSERT INTO q VALUES(9223372036854775807, 'max')",
        "INSERT INTO q(v) VALUES('full')"},
       "INSERT INTO s(v) VALUES('by sqlite3'); SELECT name, seq FROM sqlite_sequence ORDER BY name;"});
}

// The DEFAULT keyword (sqlite3 has none) takes the default of the column
// that receives its position.
TEST(Insert, DefaultKeyword) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT DEFAULT 'x', b INT, c REAL DEFAULT 1.5);");
  ASSERT_TRUE(db.conn);
  for (const char* sql : {"INSERT INTO t VALUES(DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
                          "INSERT INTO t(c, b) VALUES(DEFAULT, 5)", "INSERT INTO t(b, a) VALUES(6, DEFAULT), (7, 'y')"}) {
    auto r = statement::execute(db.conn, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  db.close();
  EXPECT_EQ(db.sqlite(".mode quote\nSELECT * FROM t;"), "1,'x',NULL,1.5\n2,'x',5,1.5\n3,'x',6,1.5\n4,'y',7,1.5");
}

TEST(Insert, Returning) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b DEFAULT 7);");
  ASSERT_TRUE(db.conn);
  auto rows = [&](const std::string& sql) { return rows_of(db.conn, sql, RowsStyle{.row_end = ";"}); };
  EXPECT_EQ(rows("INSERT INTO t(a) VALUES('x'), ('y') RETURNING id, a, b, rowid * 10"), "1|x|7|10;2|y|7|20;");
  EXPECT_EQ(rows("INSERT INTO t VALUES(5, 'z', 1) RETURNING *"), "5|z|1;");
  // A failing row gives no RETURNING row at all.
  EXPECT_NE(rows("INSERT INTO t VALUES(6, 'w', 1), (5, 'dup', 1) RETURNING id").rfind("error", 0), std::string::npos);
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "3;");
}

TEST(Insert, Refusals) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c); CREATE TABLE __quarn_internal_x(a);");
  ASSERT_TRUE(db.conn);
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO sqlite_master VALUES(1, 2, 3, 4, 5)", "table sqlite_master may not be modified"},
      {"INSERT INTO SQLITE_SCHEMA VALUES(1, 2, 3, 4, 5)", "table SQLITE_SCHEMA may not be modified"},
      {"INSERT INTO sqlite_temp_master VALUES(1, 2, 3, 4, 5)", "table sqlite_temp_master may not be modified"},
      {"INSERT INTO __QUARN_INTERNAL_x VALUES(1)", "table __QUARN_INTERNAL_x may not be modified"},
      {"INSERT INTO nope VALUES(1)", "no such table: nope"},
      {"INSERT INTO t VALUES(1, 2)", "table t has 3 columns but 2 values were supplied"},
      {"INSERT INTO t(a, x) VALUES(1, 2)", "table t has no column named x"},
      {"INSERT INTO t(a, b) SELECT 1", "1 values for 2 columns"},
      {"INSERT INTO t SELECT 1, 2", "table t has 3 columns but 2 values were supplied"},
      {"INSERT INTO t VALUES(1, 2, 3) ON CONFLICT(b) DO UPDATE SET (b, c) = (1, 2, 3)", "2 columns assigned 3 values"},
      {"INSERT INTO t VALUES(1, abc, 3)", "no such column: abc"},
      {"INSERT INTO t VALUES(1, 2, 3) ON CONFLICT(c) DO NOTHING",
       "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"},
      {"INSERT INTO t VALUES(1, 2, 3) ON CONFLICT(rowid) DO NOTHING",
       "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"},
      {"INSERT INTO t VALUES(1, 2, 3) ON CONFLICT(A) DO NOTHING", ""},
      {"INSERT INTO t VALUES(2, 3, 3) ON CONFLICT(b COLLATE nocase) DO NOTHING",
       "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"},
      {"INSERT INTO t VALUES(2, 3, 3) ON CONFLICT(b COLLATE binary) DO NOTHING", ""},
  };
  for (const auto& [sql, want] : cases) {
    auto r = statement::execute(db.conn, sql);
    const std::string got = r ? "" : r.error().to_string();
    if (!*want) {
      EXPECT_EQ(got, "") << sql;
    } else {
      EXPECT_NE(got.find(want), std::string::npos) << sql << ": " << got;
    }
  }
}

// Random scripts over keys that collide often: every conflict action, the
// key given or generated, several rows at once, INSERT ... SELECT.
TEST(Insert, GeneratedScriptsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* actions[] = {"", "OR IGNORE ", "OR REPLACE ", "OR FAIL ", "OR ABORT ", "OR ROLLBACK "};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto value = [&]() -> std::string {
      switch (pick(6)) {
        case 0: return "NULL";
        case 1: return "'" + std::to_string(pick(6)) + "'";
        case 2: return std::to_string(pick(6)) + ".0";
        default: return std::to_string(pick(8));
      }
    };
    auto row = [&](int width) {
      std::string r = "(";
      for (int i = 0; i < width; ++i) r += (i ? ", " : "") + value();
      return r + ")";
    };
    Script s{"generated",
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT UNIQUE, b TEXT NOT NULL DEFAULT 'd', c, d NOT NULL);"
             "CREATE UNIQUE INDEX t_cd ON t(c, d);"
             "CREATE INDEX t_b ON t(b);"
             "CREATE TABLE w(x UNIQUE ON CONFLICT REPLACE, y UNIQUE, z);"
             "CREATE UNIQUE INDEX w_z ON w(z) WHERE z > 3;",
             {"t", "w"},
             {}};
    for (int i = 0; i < 40; ++i) {
      const std::string action = actions[pick(6)];
      switch (pick(6)) {
        case 0: s.statements.push_back("INSERT " + action + "INTO t VALUES" + row(5)); break;
        case 1: s.statements.push_back("INSERT " + action + "INTO t(a, c, d) VALUES" + row(3) + ", " + row(3)); break;
        case 2: s.statements.push_back("INSERT " + action + "INTO w VALUES" + row(3) + ", " + row(3)); break;
        case 3:
          s.statements.push_back("INSERT " + action + "INTO w(y, z) VALUES" + row(2) +
                                 (pick(2) ? " ON CONFLICT(y) DO NOTHING" : " ON CONFLICT DO NOTHING"));
          break;
        case 4: s.statements.push_back("INSERT " + action + "INTO w SELECT a, c, d FROM t WHERE id % 2 = " +
                                       std::to_string(pick(2))); break;
        default: s.statements.push_back("INSERT " + action + "INTO t(b, d) VALUES" + row(2)); break;
      }
    }
    SCOPED_TRACE(seed);
    check_against_sqlite(s);
  }
}

}  // namespace
}  // namespace quarn_test
