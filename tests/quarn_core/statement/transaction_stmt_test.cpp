// BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE and ROLLBACK TO compiled from
// SQL: the programs they become, and scripts of them run here and in
// sqlite3 failing at the same statements with the same messages and
// leaving the same schema and rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

using K = TolveError::Kind;

// The instructions of a statement's program as "Name" strings, the
// Transaction ones with their database and mode.
std::vector<std::string> opcodes(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto s = statement::prepare(conn, sql);
  EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().to_string());
  if (!s) return {};
  std::vector<std::string> out;
  for (const Insn& i : (*s)->program().prepared->insns) {
    if (const auto* t = get_if<insn::Transaction>(&i)) {
      out.push_back(fmt::format("Transaction {} {}", t->db, static_cast<int>(t->tx_mode)));
    } else if (const auto* a = get_if<insn::AutoCommit>(&i)) {
      out.push_back(fmt::format("AutoCommit {} {}", a->auto_commit, a->rollback));
    } else if (const auto* sp = get_if<insn::Savepoint>(&i)) {
      out.push_back(fmt::format("Savepoint {} {}", static_cast<int>(sp->op), sp->name));
    } else if (const auto* h = get_if<insn::Halt>(&i)) {
      out.push_back("Halt " + h->description.str());
    }
  }
  return out;
}

TEST(TransactionStatements, Programs) {
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  using V = std::vector<std::string>;
  const V deferred = {"AutoCommit false false", "Halt "};
  EXPECT_EQ(opcodes(db.conn, "BEGIN"), deferred);
  EXPECT_EQ(opcodes(db.conn, "BEGIN DEFERRED TRANSACTION"), deferred);
  // The write lock of the main database is taken before autocommit is left.
  const V immediate = {"AutoCommit false false", "Halt ", "Transaction 0 2"};
  EXPECT_EQ(opcodes(db.conn, "BEGIN IMMEDIATE"), immediate);
  EXPECT_EQ(opcodes(db.conn, "BEGIN EXCLUSIVE TRANSACTION"), immediate);
  EXPECT_EQ(opcodes(db.conn, "BEGIN CONCURRENT"), (V{"AutoCommit false false", "Halt ", "Transaction 0 3"}));
  const V commit = {"AutoCommit true false", "Halt "};
  for (const char* sql : {"COMMIT", "END", "COMMIT TRANSACTION", "END TRANSACTION x"}) {
    EXPECT_EQ(opcodes(db.conn, sql), commit) << sql;
  }
  EXPECT_EQ(opcodes(db.conn, "ROLLBACK"), (V{"AutoCommit true true", "Halt rollback"}));
  EXPECT_EQ(opcodes(db.conn, "ROLLBACK TRANSACTION x"), (V{"AutoCommit true true", "Halt rollback"}));
  // Names are kept as written (the machine folds case when it matches
  // them); ROLLBACK TO keeps the transaction.
  EXPECT_EQ(opcodes(db.conn, "ROLLBACK TO SAVEPOINT Sp1"), (V{"Savepoint 2 Sp1", "Halt "}));
  EXPECT_EQ(opcodes(db.conn, "ROLLBACK TRANSACTION TO sp1"), (V{"Savepoint 2 sp1", "Halt "}));
  EXPECT_EQ(opcodes(db.conn, "SAVEPOINT \"A\""), (V{"Savepoint 0 A", "Halt "}));
  EXPECT_EQ(opcodes(db.conn, "RELEASE SAVEPOINT a"), (V{"Savepoint 1 a", "Halt "}));
}

// What a script of statements leaves: one entry per statement, "" when it
// ran, else its message.
using Outcomes = std::vector<std::string>;

Outcomes run_ours(const std::shared_ptr<Connection>& conn, const std::vector<std::string>& script) {
  Outcomes out;
  for (const auto& sql : script) {
    auto r = statement::execute(conn, sql);
    out.push_back(r ? std::string() : std::string(r.error().text().empty() ? r.error().to_string() : r.error().text()));
  }
  return out;
}

// sqlite3's outcome of each statement: its rows, one per line, or its
// message (the lines that show where the error was are left out).
Outcomes run_sqlite(const std::string& path, const std::vector<std::string>& script) {
  std::string text;
  for (size_t i = 0; i < script.size(); ++i) text += fmt::format(".print #{}\n{};\n", i, script[i]);
  Outcomes outs(script.size());
  int current = -1;
  bool failed = false;
  for (const auto& l : sqlite3_lines(text, path)) {
    if (l.starts_with("#")) {
      current = std::stoi(l.substr(1));
      failed = false;
      continue;
    }
    if (current < 0 || failed) continue;
    auto& out = outs[static_cast<size_t>(current)];
    if (const auto at = l.find("error near line"); at != std::string::npos) {
      out = l.substr(l.find(": ", at) + 2);
      failed = true;
    } else {
      out += (out.empty() ? "" : "\n") + l;
    }
  }
  return outs;
}

struct Script {
  const char* name;
  std::vector<std::string> statements;
};

class SameAsSqlite : public ::testing::TestWithParam<Script> {};

constexpr const char* kSetup =
    "CREATE TABLE keep(a INTEGER PRIMARY KEY, b); INSERT INTO keep VALUES (1, 'x'), (2, 'y');"
    "CREATE TABLE gone(a); INSERT INTO gone VALUES (3);";
constexpr const char* kState =
    "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;"
    "SELECT * FROM keep ORDER BY a; PRAGMA integrity_check;";

TEST_P(SameAsSqlite, SameFailuresMessagesAndRows) {
  if (!have_sqlite3()) GTEST_SKIP();
  const Script& sc = GetParam();
  SchemaDb ours(kSetup);
  ASSERT_TRUE(ours.conn);
  Outcomes got = run_ours(ours.conn, sc.statements);
  ours.close();
  // Deferred violations have texts of their own here; sqlite3 reports them
  // as any foreign-key failure.
  for (auto& o : got) {
    if (o.starts_with("deferred foreign key constraint failed")) o = "FOREIGN KEY constraint failed (19)";
  }

  db_test::TempDir dir;
  const std::string ref = dir / "ref.db";
  db_test::sqlite(ref, std::string("PRAGMA journal_mode=WAL;") + kSetup);
  const Outcomes want = run_sqlite(ref, sc.statements);
  EXPECT_EQ(got, want);
  // What an open transaction left is rolled back by closing, in both.
  EXPECT_EQ(ours.sqlite(kState), db_test::sqlite(ref, kState));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SameAsSqlite,
    ::testing::Values(
        Script{"Messages",
               {"COMMIT", "ROLLBACK", "END", "RELEASE nope", "ROLLBACK TO nope", "BEGIN", "BEGIN IMMEDIATE",
                "SAVEPOINT A", "RELEASE b", "ROLLBACK TO B", "RELEASE a", "COMMIT", "COMMIT"}},
        Script{"CommitKeepsRollbackUndoes",
               {"BEGIN", "CREATE TABLE one(x)", "COMMIT", "BEGIN IMMEDIATE", "CREATE TABLE two(x)", "DROP TABLE gone",
                "ROLLBACK", "BEGIN EXCLUSIVE", "DROP TABLE one", "END"}},
        Script{"NestedSavepoints",
               {"SAVEPOINT outer", "CREATE TABLE a1(x)", "SAVEPOINT mid", "DROP TABLE gone", "SAVEPOINT inner",
                "CREATE TABLE a2(x)", "ROLLBACK TO mid", "CREATE TABLE a3(x)", "SAVEPOINT Mid", "DROP TABLE a3",
                "ROLLBACK TO MID", "RELEASE mid", "CREATE TABLE a4(x)", "RELEASE inner", "RELEASE outer",
                "ROLLBACK"}},
        Script{"RollbackToKeepsTheSavepoint",
               {"BEGIN", "SAVEPOINT s", "DROP TABLE keep", "ROLLBACK TO s", "ROLLBACK TO s", "DROP TABLE gone",
                "RELEASE s", "COMMIT"}},
        Script{"SameNameTwice",
               {"SAVEPOINT s", "CREATE TABLE b1(x)", "SAVEPOINT s", "CREATE TABLE b2(x)", "RELEASE s",
                "CREATE TABLE b3(x)", "ROLLBACK TO s", "RELEASE s", "RELEASE s"}},
        Script{"SavepointInsideBeginNeedsCommit",
               {"BEGIN", "SAVEPOINT s", "CREATE TABLE c1(x)", "RELEASE s", "ROLLBACK"}},
        Script{"NestedSavepointsWithRows",
               {"INSERT INTO keep VALUES (3, 'a')", "SAVEPOINT one", "INSERT INTO keep VALUES (4, 'b')",
                "SAVEPOINT two", "INSERT INTO keep VALUES (5, 'c')", "INSERT INTO keep VALUES (4, 'dup')",
                "ROLLBACK TO two", "INSERT INTO keep VALUES (6, 'd')", "SAVEPOINT three",
                "INSERT INTO keep VALUES (7, 'e')", "RELEASE three", "ROLLBACK TO one", "INSERT INTO keep VALUES (8, 'f')",
                "RELEASE one", "BEGIN", "INSERT INTO keep VALUES (9, 'g')", "SAVEPOINT s",
                "INSERT INTO keep VALUES (10, 'h')", "ROLLBACK TO s", "COMMIT", "BEGIN",
                "INSERT INTO keep VALUES (11, 'i')", "ROLLBACK"}},
        // A deferred violation fails an autocommit statement at its end (its
        // row undone) and a COMMIT (the transaction kept open); ROLLBACK TO
        // takes the count back to the savepoint's.
        Script{"DeferredForeignKeys",
               {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
                "CREATE TABLE c(x REFERENCES p DEFERRABLE INITIALLY DEFERRED)", "INSERT INTO c VALUES (1)", "BEGIN",
                "INSERT INTO c VALUES (2)", "COMMIT", "INSERT INTO p VALUES (2)", "SAVEPOINT s",
                "INSERT INTO c VALUES (3)", "ROLLBACK TO s", "RELEASE s", "COMMIT", "SAVEPOINT t",
                "INSERT INTO c VALUES (4)", "RELEASE t", "INSERT INTO keep SELECT x + 100, 'c' FROM c"}},
        Script{"WholeRollbackEndsSavepoints",
               {"SAVEPOINT s", "DROP TABLE gone", "ROLLBACK", "RELEASE s", "SAVEPOINT t", "CREATE TABLE d1(x)",
                "RELEASE t"}}),
    [](const auto& info) { return std::string(info.param.name); });

// BEGIN IMMEDIATE holds the write lock from the start: a second connection
// cannot write until it ends; BEGIN DEFERRED holds nothing until written.
TEST(TransactionStatements, ImmediateTakesTheWriteLockDeferredDoesNot) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  auto other = *db.db->connect();
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN"));
  ASSERT_TRUE(statement::execute(other, "BEGIN IMMEDIATE"));
  auto busy = statement::execute(db.conn, "CREATE TABLE u(x)");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(K::Busy)) << busy.error().to_string();
  // The lock is asked for before the transaction state is checked, as in
  // sqlite3: busy, not "within a transaction".
  auto second = statement::execute(db.conn, "BEGIN IMMEDIATE");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(K::Busy)) << second.error().to_string();
  auto plain = statement::execute(db.conn, "BEGIN");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "cannot start a transaction within a transaction");
  ASSERT_TRUE(statement::execute(db.conn, "ROLLBACK"));
  // A BEGIN IMMEDIATE that finds the lock taken leaves autocommit on.
  auto refused = statement::execute(db.conn, "BEGIN IMMEDIATE");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::Busy)) << refused.error().to_string();
  EXPECT_TRUE(db.conn->auto_commit.load());
  ASSERT_TRUE(statement::execute(other, "CREATE TABLE u(x); COMMIT"));
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN IMMEDIATE; CREATE TABLE v(x); COMMIT"));
  (void)other->close();
  other.reset();
  db.close();
  EXPECT_EQ(db.sqlite("SELECT name FROM sqlite_schema ORDER BY name; PRAGMA integrity_check;"), "t\nu\nv\nok");
}

// Databases that join a transaction after its savepoints were opened (an
// attached file first written inside a savepoint, a temporary table made
// inside one) are rolled back to those savepoints with the main database,
// as in sqlite3: each statement's rows or message are compared step by step.
TEST(TransactionStatements, SavepointsCoverDatabasesJoiningLate) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours("CREATE TABLE t(a);", false);
  db_test::TempDir dir;
  const std::string aux = dir / "aux.db", aux_ref = dir / "aux_ref.db", ref = dir / "ref.db";
  for (const auto& p : {aux, aux_ref}) db_test::sqlite(p, "PRAGMA journal_mode=WAL; CREATE TABLE u(v);");
  db_test::sqlite(ref, "PRAGMA journal_mode=WAL; CREATE TABLE t(a);");
  const std::vector<std::string> script = {
      "ATTACH '{}' AS aux", "BEGIN", "INSERT INTO t VALUES (1)", "SAVEPOINT a", "INSERT INTO aux.u VALUES (10)",
      "CREATE TEMP TABLE x(v)", "INSERT INTO x VALUES (100)", "SAVEPOINT b", "INSERT INTO aux.u VALUES (11)",
      "INSERT INTO x VALUES (101)", "ROLLBACK TO b", "SELECT * FROM aux.u ORDER BY 1", "SELECT * FROM x",
      "ROLLBACK TO a", "SELECT * FROM aux.u", "SELECT name FROM temp.sqlite_schema", "SELECT * FROM t",
      "INSERT INTO aux.u VALUES (12)", "RELEASE a", "COMMIT", "SAVEPOINT c", "CREATE TEMP TABLE y(v)",
      "INSERT INTO aux.u VALUES (13)", "INSERT INTO t VALUES (2)", "ROLLBACK TO c", "RELEASE c",
      "SELECT * FROM aux.u", "SELECT * FROM t", "SELECT count(*) FROM temp.sqlite_schema"};

  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto opened = db_test::open_path(ours.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ours.db = *opened;
  ours.conn = *ours.db->connect();
  Outcomes got;
  for (const auto& sql : script) {
    const std::string text = rows_of(ours.conn, fmt::format(fmt::runtime(sql), aux), RowsStyle{.bare_errors = true});
    got.push_back(text.starts_with("error: ") ? text.substr(7) : text);
  }
  std::vector<std::string> theirs;
  for (const auto& sql : script) theirs.push_back(fmt::format(fmt::runtime(sql), aux_ref));
  const Outcomes want = run_sqlite(ref, theirs);
  EXPECT_EQ(got, want);
  ours.close();
  EXPECT_EQ(db_test::sqlite(aux, "SELECT * FROM u; PRAGMA integrity_check;"), "12\nok");
}

// One prepared INSERT run again and again: inside an explicit transaction
// (past a failed run and a schema change made in the same transaction),
// inside one rolled back, and on its own. Each run must take the writer's
// place and give it back, and a run after the schema change must write the
// new index too, as the file sqlite3 checks at the end shows.
TEST(TransactionStatements, AWriteRunAgainKeepsTheTransactionsRules) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE);");
  ASSERT_TRUE(db.conn);
  auto ins = statement::prepare(db.conn, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(ins) << ins.error().to_string();
  auto run = [&](int64_t a, int64_t b) -> std::string {
    (*ins)->bind_at(1, Value::integer(a));
    (*ins)->bind_at(2, Value::integer(b));
    std::string failure;
    for (;;) {
      auto r = (*ins)->step();
      if (!r) failure = r.error().to_string();
      if (!r || *r == vdbe::StepResult::Done) break;
    }
    EXPECT_TRUE((*ins)->reset());
    EXPECT_EQ(db.conn->n_active_writes.load(), 0) << a;
    return failure;
  };
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN"));
  EXPECT_EQ(run(1, 10), "");
  EXPECT_EQ(run(2, 20), "");
  EXPECT_NE(run(3, 10).find("UNIQUE constraint failed: t.b"), std::string::npos);
  EXPECT_EQ(run(3, 30), "");
  ASSERT_TRUE(statement::execute(db.conn, "CREATE INDEX t_ba ON t(b, a)"));
  EXPECT_EQ(run(4, 40), "");
  ASSERT_TRUE(statement::execute(db.conn, "COMMIT"));
  ASSERT_TRUE(statement::execute(db.conn, "BEGIN"));
  EXPECT_EQ(run(5, 50), "");
  ASSERT_TRUE(statement::execute(db.conn, "ROLLBACK"));
  EXPECT_EQ(run(6, 60), "");
  EXPECT_TRUE(db.conn->auto_commit.load());
  ins->reset();  // the statement goes before the file closes
  db.close();
  EXPECT_EQ(db.sqlite("SELECT a, b FROM t ORDER BY a; SELECT count(*) FROM t INDEXED BY t_ba WHERE b > 0;"
                      " PRAGMA integrity_check;"),
            "1|10\n2|20\n3|30\n4|40\n6|60\n5\nok");
}

}  // namespace
}  // namespace quarn_test
