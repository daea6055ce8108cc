// Transactions in the interpreter: the packed transaction state, the
// Transaction instruction's begin and upgrade, BEGIN, COMMIT and ROLLBACK,
// the halt's commit, abort by conflict mode and savepoints. The statement
// sequences run here and in sqlite3 and must fail at the same statements
// and leave the same rows; sqlite3 then finds our file sound.
#include <gtest/gtest.h>

#include "quarn_core/vdbe/halt.h"
#include "tests/quarn_core/storage/btree_test_harness.h"
#include "transaction_harness.h"

namespace quarn_test {
namespace {

using K = TolveError::Kind;
using TS = TransactionState;

// The low bits choose the variant and bit 7 carries the schema-change flag, so write(true) is 0x00
// with 0x80 set and pending_upgrade(true) is 0x02 with 0x80 set, giving 0x82. Both directions are
// checked, because packing alone would not show that the byte leads back to the same state.
TEST(TransactionStateByte, PacksVariantAndFlag) {
  const std::vector<std::pair<TS, uint8_t>> cases = {
      {TS::write(false), 0x00}, {TS::write(true), 0x80},          {TS::read(), 0x01},
      {TS::pending_upgrade(false), 0x02}, {TS::pending_upgrade(true), 0x82}, {TS::none(), 0x03},
  };
  for (auto [state, byte] : cases) {
    EXPECT_EQ(state.pack(), byte) << state.debug();
    EXPECT_EQ(TS::unpack(byte), state) << state.debug();
  }
  EXPECT_TRUE(TS::write(true).schema_did_change());
  EXPECT_TRUE(TS::pending_upgrade(true).has_read_txn());
  // An unknown variant number yields no state at all instead of a default. 0xff stays invalid even
  // without its flag bit, since 0x7f names no variant either.
  EXPECT_FALSE(TS::unpack(0x04));
  EXPECT_FALSE(TS::unpack(0xff));
  // Variants without a flag ignore bit 7.
  EXPECT_EQ(TS::unpack(0x81), TS::read());

  Connection c;
  // A fresh connection is idle. The loop below then requires the open-transaction test to react to
  // each of read, pending upgrade and write, so that a waiting upgrade is not mistaken for an idle
  // connection.
  EXPECT_TRUE(c.get_tx_state().is_none());
  EXPECT_TRUE(c.has_no_open_transaction_state());
  for (TS s : {TS::read(), TS::pending_upgrade(true), TS::write()}) {
    c.set_tx_state(s);
    EXPECT_FALSE(c.has_no_open_transaction_state()) << s.debug();
  }
  // Only a write transaction records a schema change.
  c.set_tx_state(TS::read());
  // Under a read transaction this call must change nothing, while under write() the same call
  // turns the state into write(true).
  c.mark_schema_changed();
  EXPECT_EQ(c.get_tx_state(), TS::read());
  c.set_tx_state(TS::write());
  c.mark_schema_changed();
  EXPECT_EQ(c.get_tx_state(), TS::write(true));
}

TEST(HaltCodes, Texts) {
  // The codes fall into three groups. CHECK, NOT NULL and UNIQUE put a prefix before the
  // description and " (19)" after it, the other known codes pass the description through
  // unchanged, and an unknown code such as 42 drops it and reports the number. The kind is checked
  // apart from the text, because 1811 is a Constraint with a bare description.
  const std::vector<std::tuple<size_t, K, std::string>> cases = {
      {1, K::InternalError, "t.a"},
      {13, K::DatabaseFull, "t.a"},
      {275, K::Constraint, "CHECK constraint failed: t.a (19)"},
      {787, K::ForeignKeyConstraint, "t.a"},
      {1299, K::Constraint, "NOT NULL constraint failed: t.a (19)"},
      {1555, K::Constraint, "UNIQUE constraint failed: t.a (19)"},
      {2067, K::Constraint, "UNIQUE constraint failed: t.a (19)"},
      {1811, K::Constraint, "t.a"},
      {42, K::Constraint, "undocumented halt error code 42"},
  };
  for (const auto& [code, kind, text] : cases) {
    const TolveError e = halt_error(code, "t.a");
    EXPECT_EQ(e.kind(), kind) << code;
    EXPECT_EQ(e.text(), text) << code;
  }
}

// ---- the same statement sequences here and in sqlite3

struct Script {
  // Becomes part of the gtest case name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  // Run in order. A failing statement does not end the script, so later entries can show what
  // state the failure left behind.
  std::vector<Op> ops;
};

// Position in this table is the test parameter. The function-local static is built on the first
// call, whether that comes from test registration or from a test body, and references into it stay
// valid afterwards.
const std::vector<Script>& scripts() {
  using R = ResolveType;
  // In AutocommitConflictModes key 1 collides three times: Abort drops row 3, Fail keeps row 4 and
  // stops before row 5, Rollback drops row 6, and the last insert adds row 7, so rows 1, 4 and 7
  // remain. The trailing number of an Op picks the connection, 0 unless given; the contention
  // scripts at the end use both 0 and 1.
  static const std::vector<Script> all = {
      {"AutocommitConflictModes",
       {Op::insert({{1, 10}}), Op::insert({{3, 30}, {1, 11}}, R::Abort), Op::insert({{4, 40}, {1, 12}, {5, 50}}, R::Fail),
        Op::insert({{6, 60}, {1, 13}}, R::Rollback), Op::insert({{7, 70}})}},
      {"AbortInsideBeginUndoesTheStatementOnly",
       {Op::begin(), Op::insert({{1, 10}}), Op::insert({{2, 20}, {1, 11}}), Op::insert({{3, 30}}), Op::commit()}},
      {"RollbackModeEndsTheTransaction",
       {Op::begin(), Op::insert({{1, 10}}), Op::insert({{2, 20}, {1, 11}}, R::Rollback), Op::commit(),
        Op::insert({{5, 50}})}},
      {"FailInsideBeginKeepsEarlierRows",
       {Op::begin(), Op::insert({{1, 10}}), Op::insert({{2, 20}, {1, 11}, {3, 30}}, R::Fail), Op::commit()}},
      {"TransactionStatementErrors",
       {Op::begin(), Op::begin(), Op::insert({{1, 10}}), Op::commit(), Op::commit(), Op::rollback()}},
      {"RollbackUndoesEverything", {Op::begin(), Op::insert({{1, 10}}), Op::rollback(), Op::insert({{2, 20}})}},
      {"SavepointStartsAndReleaseCommits",
       {Op::savepoint("a"), Op::insert({{1, 10}}), Op::savepoint("b"), Op::insert({{2, 20}}), Op::rollback_to("b"),
        Op::insert({{3, 30}}), Op::release("a"), Op::insert({{4, 40}}), Op::rollback()}},
      {"RollbackToKeepsTheSavepoint",
       {Op::begin(), Op::savepoint("a"), Op::insert({{1, 10}}), Op::rollback_to("a"), Op::insert({{2, 20}}),
        Op::rollback_to("a"), Op::insert({{3, 30}}), Op::release("a"), Op::commit()}},
      {"ReleaseDropsNewerSavepoints",
       {Op::begin(), Op::savepoint("a"), Op::savepoint("b"), Op::release("a"), Op::rollback_to("b"),
        Op::release("zz"), Op::insert({{1, 10}}), Op::commit()}},
      {"SameNameTakesTheNewest",
       {Op::begin(), Op::savepoint("a"), Op::insert({{1, 10}}), Op::savepoint("a"), Op::insert({{2, 20}}),
        Op::rollback_to("a"), Op::release("a"), Op::insert({{3, 30}}), Op::commit()}},
      {"SavepointThenRollback", {Op::savepoint("a"), Op::insert({{1, 10}}), Op::rollback(), Op::insert({{2, 20}})}},
      {"SavepointInsideBeginDoesNotCommitOnRelease",
       {Op::begin(), Op::savepoint("a"), Op::insert({{1, 10}}), Op::release("a"), Op::rollback()}},
      {"ConstraintAfterRollbackTo",
       {Op::savepoint("a"), Op::insert({{1, 10}}), Op::savepoint("b"), Op::insert({{2, 20}}),
        Op::insert({{3, 30}, {2, 21}}), Op::rollback_to("b"), Op::insert({{2, 22}}), Op::release("a")}},
      {"TwoWritersContend",
       {Op::begin_immediate(0), Op::insert({{1, 10}}, R::Abort, 1), Op::insert({{2, 20}}, R::Abort, 0),
        Op::commit(0), Op::insert({{3, 30}}, R::Abort, 1)}},
      {"DeferredBeginTakesNothing",
       {Op::begin(1), Op::insert({{1, 10}}, R::Abort, 0), Op::insert({{2, 20}}, R::Abort, 1),
        Op::insert({{3, 30}}, R::Abort, 0), Op::rollback(1), Op::insert({{4, 40}}, R::Abort, 0)}},
      {"WriterInsideBeginBlocksTheOther",
       {Op::begin(1), Op::insert({{1, 10}}, R::Abort, 1), Op::insert({{2, 20}}, R::Abort, 0), Op::commit(1),
        Op::insert({{3, 30}}, R::Abort, 0)}},
  };
  return all;
}

struct ScriptCase {
  // Index into scripts(). Inserting a script in the middle renumbers the later cases but leaves
  // their printed names alone.
  size_t script;
  bool delayed_reads;
};

class SameAsSqlite : public ::testing::TestWithParam<ScriptCase> {};

// With delayed reads every page read waits: the Transaction instruction,
// the statement savepoint, the halt's commit and the FAIL commit must all
// resume (or wait) correctly.
TEST_P(SameAsSqlite, FailsAtTheSameStatementsAndLeavesTheSameRows) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const Script& s = scripts()[GetParam().script];
  db_test::TempDir theirs_dir;
  const std::string theirs = theirs_dir / "theirs.db";
  // Column a is an INTEGER PRIMARY KEY and therefore the rowid, which makes a repeated value of a
  // a constraint failure. WAL mode is stored in the database file, so the script's own connections
  // get it too.
  db_test::sqlite(theirs, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  // One flag for each statement, true where sqlite3 refused it; this is the reference that the run
  // below is measured against.
  const std::vector<bool> expected = sqlite_script(theirs, s.ops);

  TxnDb ours;
  if (GetParam().delayed_reads) {
    // The harness has already created the file, so its handles are closed and the same path is
    // opened again through the delaying backend. Two connections are needed because scripts
    // address numbers 0 and 1.
    ours.close();
    auto backend = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
    auto d = Database::open_file_with_flags(backend, ours.path, OpenFlags::Create(), {}, std::nullopt);
    ASSERT_TRUE(d) << d.error().to_string();
    ours.db = *d;
    for (int i = 0; i < 2; ++i) ours.conns.push_back(*ours.db->connect());
  }
  std::vector<bool> failed;
  std::string log;
  for (size_t i = 0; i < s.ops.size(); ++i) {
    auto r = ours.run(s.ops[i]);
    // The error is recorded and the loop goes on, since the statements after a failure are often
    // the point of the script. The log with each error text is printed when a later check fails.
    failed.push_back(!r);
    log += fmt::format("#{} {} -> {}\n", i, s.ops[i].sql(), r ? "ok" : r.error().to_string());
  }
  for (auto& c : ours.conns) {
    // Whatever mix of successes and failures went before, each started write must have been
    // counted out again, or the next COMMIT on that connection would be refused as having
    // statements in progress.
    EXPECT_EQ(c->n_active_writes.load(), 0) << log;
    EXPECT_FALSE(c->abandoned_write_statement.load()) << log;
  }
  // Our connections have to be gone before sqlite3 opens the file to read the rows and check its
  // structure.
  ours.close();
  EXPECT_EQ(failed, expected) << log;
  EXPECT_EQ(sqlite_rows(ours.path), sqlite_rows(theirs)) << log;
  EXPECT_EQ(db_test::sqlite(ours.path, "PRAGMA integrity_check;"), "ok");
}

// Yields each script twice, first with plain reads and then with delayed ones, so script 0 gives
// cases 0 and 1.
std::vector<ScriptCase> script_cases() {
  std::vector<ScriptCase> out;
  for (size_t i = 0; i < scripts().size(); ++i)
    for (bool delayed : {false, true}) out.push_back({i, delayed});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scripts, SameAsSqlite, ::testing::ValuesIn(script_cases()),
                         [](const auto& info) {
                           // Without this generator gtest would print bare parameter numbers. The
                           // suffix keeps the two cases of one script apart, as gtest refuses
                           // duplicate names.
                           return std::string(scripts()[info.param.script].name) +
                                  (info.param.delayed_reads ? "_DelayedReads" : "");
                         });

// ---- what the connection holds afterwards

bool holds_read(Connection& c) { return c.pager()->wal()->holds_read_lock(); }

// A statement that only reads the main database.
Built read_statement(TxnDb& db, int conn) {
  // The statement opens no cursor: beginning the read on database 0 is enough to take the read
  // transaction. It is given the current schema cookie, since a different one would end the run
  // with SchemaUpdated.
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  b.begin_read_on_database(0, db.cookie);
  (void)b.epilogue(db.cookie);
  auto p = std::move(b).build(db.conns[conn], false, "SELECT 1");
  // The state is sized from the prepared program, so it is made before the program is moved into
  // the result.
  auto state = std::make_unique<ProgramState>(p->prepared->max_registers, p->prepared->cursor_ref.size(), nullptr);
  return Built{std::move(*p), std::move(state)};
}

TEST(TransactionInstruction, BusyWriteHoldsNothingAndUpgradeKeepsRead) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  Connection& other = *db.conns[1];
  // Connection 0 holds the write lock for the whole test, which makes each write on connection 1
  // busy.
  ASSERT_TRUE(db.run(Op::begin_immediate(0)));
  // An autocommit write that meets the held write lock leaves nothing.
  auto r = db.run(Op::insert({{1, 1}}, ResolveType::Abort, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::Busy)) << r.error().to_string();
  EXPECT_TRUE(other.get_tx_state().is_none());
  EXPECT_FALSE(holds_read(other));
  // Inside BEGIN after a read, the busy upgrade keeps the read transaction.
  ASSERT_TRUE(db.run(Op::begin(1)));
  // Run to its end inside BEGIN, the reader leaves its read transaction with the connection,
  // because autocommit is off. That is the state from which the next insert has to upgrade.
  Built reader = read_statement(db, 1);
  ASSERT_TRUE(run_statement(reader, other));
  EXPECT_EQ(other.get_tx_state(), TS::read());
  r = db.run(Op::insert({{1, 1}}, ResolveType::Abort, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::Busy));
  // If the busy upgrade dropped the read transaction, the user's BEGIN would lose the snapshot it
  // had already read from. It therefore ends neither the read lock nor the explicit transaction,
  // and ROLLBACK is what releases them.
  EXPECT_EQ(other.get_tx_state(), TS::read());
  EXPECT_TRUE(holds_read(other));
  EXPECT_FALSE(other.auto_commit.load());
  ASSERT_TRUE(db.run(Op::rollback(1)));
  EXPECT_FALSE(holds_read(other));
  ASSERT_TRUE(db.run(Op::commit(0)));
}

TEST(TransactionInstruction, ReadStatementHoldsReadWhileRunning) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db("INSERT INTO t VALUES(1, 1);");
  Connection& c = *db.conns[0];
  // Reads the row and hands it out, so that the state can be seen between
  // steps.
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  b.begin_read_on_database(0, db.cookie);
  const size_t cur = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("t", {"a", "b"}, 0)));
  const size_t out = b.alloc_register();
  // The label is allocated before its address is known, because Rewind has to name its target
  // first. It is bound to the instruction after ResultRow, so an empty table would skip straight
  // to the end.
  const BranchOffset end = b.allocate_label();
  b.emit_insn(insn::OpenRead{.cursor_id = cur, .root_page = kTableRoot, .db = 0});
  b.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  b.emit_insn(insn::RowId{.cursor_id = cur, .dest = out});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  (void)b.preassign_label_to_next_insn(end);
  (void)b.epilogue(db.cookie);
  auto p = std::move(b).build(db.conns[0], false, "SELECT a FROM t");
  ASSERT_TRUE(p);
  // The state starts empty and is filled in on the next line, once the program sits in its final
  // place and its register and cursor counts can be read.
  Built s{std::move(*p), nullptr};
  s.state = std::make_unique<ProgramState>(s.program.prepared->max_registers, s.program.prepared->cursor_ref.size(), nullptr);
  auto r = s.program.step(*s.state, c.pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Row);
  // The first step stopped at ResultRow, so the statement is still running and must still hold the
  // snapshot it reads from.
  EXPECT_EQ(c.get_tx_state(), TS::read());
  // With this role the transaction belongs to the statement itself, which is why the second step,
  // reaching Done, ends it and gives back the read lock.
  EXPECT_EQ(s.state->tx_role, StatementTxRole::Autocommit);
  r = s.program.step(*s.state, c.pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Done);
  EXPECT_TRUE(c.get_tx_state().is_none());
  EXPECT_FALSE(holds_read(c));
}

TEST(TransactionInstruction, SchemaCookieMismatch) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  ASSERT_TRUE(db.run(Op::begin(0)));
  ASSERT_TRUE(db.run(Op::insert({{1, 1}})));
  Result<void> r;
  {
    // A cookie one too high stands for a statement prepared against another schema. The inner
    // block destroys that statement before the transaction goes on to its COMMIT.
    Built stale = build_statement(Op::insert({{2, 2}}), db.conns[0], db.cookie + 1);
    r = run_statement(stale, *db.conns[0]);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::SchemaUpdated)) << r.error().to_string();
  // Never a rollback: the transaction and its row are still there.
  EXPECT_FALSE(db.conns[0]->auto_commit.load());
  EXPECT_TRUE(db.conns[0]->get_tx_state().is_write());
  ASSERT_TRUE(db.run(Op::commit(0)));
  db.close();
  // Row 1 was written before the mismatch and survives it, while row 2 of the stale statement
  // never arrives.
  EXPECT_EQ(sqlite_rows(db.path), "1|1");
}

// Builds an insert of (a, a) on connection 0 whose first step returns Row while the write is still
// under way, so a test can act in the middle of it. Stepping it again finishes the insert.
Built paused_insert(TxnDb& db, int64_t a) {
  return build_statement(Op::insert({{a, a}}).paused(), db.conns[0], db.cookie);
}

TEST(TransactionInstruction, OneWriterAtATimeAndCommitWaitsForIt) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  Connection& c = *db.conns[0];
  ASSERT_TRUE(db.run(Op::begin(0)));
  // Held by pointer so that the statement can be destroyed before the database is closed at the
  // end of the test.
  auto first_ptr = std::make_unique<Built>(paused_insert(db, 1));
  Built& first = *first_ptr;
  auto r = first.program.step(*first.state, c.pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Row) << (r ? debug(*r) : r.error().to_string());
  EXPECT_EQ(c.n_active_writes.load(), 1);

  // A second write, COMMIT and SAVEPOINT are each refused while the first write is midway. None of
  // them may disturb it: the paused insert finishes below, and the COMMIT refused here then
  // succeeds.
  auto second = db.run(Op::insert({{2, 2}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "cannot start a write statement - SQL statements in progress");
  auto commit = db.run(Op::commit(0));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().to_string(), "cannot commit transaction - SQL statements in progress");
  auto sp = db.run(Op::savepoint("a"));
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().to_string(), "cannot open savepoint - SQL statements in progress");

  r = first.program.step(*first.state, c.pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Done);
  EXPECT_EQ(c.n_active_writes.load(), 0);
  ASSERT_TRUE(db.run(Op::commit(0)));
  first_ptr.reset();
  db.close();
  EXPECT_EQ(sqlite_rows(db.path), "1|1");
}

// A write left midway inside BEGIN: interrupted, it takes the transaction
// with it at once; dropped by a reset, it leaves the transaction to fail
// at its COMMIT. Either way the transaction's rows go and the connection is
// clean again.
TEST(Abort, WriteLeftMidwayInsideBeginEndsTheTransaction) {
  if (!have_sqlite3()) GTEST_SKIP();
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "reset");
    TxnDb db;
    Connection& c = *db.conns[0];
    ASSERT_TRUE(db.run(Op::begin(0)));
    ASSERT_TRUE(db.run(Op::insert({{1, 1}})));
    auto w_ptr = std::make_unique<Built>(paused_insert(db, 2));
    Built& w = *w_ptr;
    auto r = w.program.step(*w.state, c.pager(), QueryMode::Normal);
    ASSERT_TRUE(r && *r == StepResult::Row);
    if (interrupted) {
      // The flag is set by hand and cleared right after the step, because leaving it set would
      // interrupt the statements that follow.
      c.interrupt_requested.store(true);
      r = w.program.step(*w.state, c.pager(), QueryMode::Normal);
      c.interrupt_requested.store(false);
      ASSERT_TRUE(r && *r == StepResult::Interrupt);
    } else {
      // Aborting with a null error stands for a reset: the statement goes away without having
      // failed.
      ASSERT_TRUE(w.program.abort(*w.state, c.pager(), nullptr));
    }
    // The two ways out are mirror images. An interrupt has already rolled back, so autocommit is
    // on and nothing is marked; a reset leaves BEGIN open and marks the connection, so that COMMIT
    // cannot keep half a statement.
    EXPECT_EQ(c.abandoned_write_statement.load(), !interrupted);
    EXPECT_EQ(c.auto_commit.load(), interrupted);
    EXPECT_EQ(c.n_active_writes.load(), 0);

    auto commit = db.run(Op::commit(0));
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().to_string(),
              interrupted ? "Transaction error: cannot commit - no transaction is active"
                          : "Transaction error: cannot commit - an unfinished write statement was abandoned");
    // The failed COMMIT itself clears the abandoned mark and ends the transaction, so both ways
    // meet here in the same idle state, and the insert of row 3 proves it usable.
    EXPECT_TRUE(c.auto_commit.load());
    EXPECT_TRUE(c.get_tx_state().is_none());
    EXPECT_FALSE(c.abandoned_write_statement.load());
    ASSERT_TRUE(db.run(Op::insert({{3, 3}})));
    w_ptr.reset();
    db.close();
    EXPECT_EQ(sqlite_rows(db.path), "3|3");
  }
}

TEST(Abort, FailCommitsOnceAndCountsOnce) {
  if (!have_sqlite3()) GTEST_SKIP();
  for (bool delayed : {false, true}) {
    TxnDb db("INSERT INTO t VALUES(2, 0);");
    if (delayed) {
      db.close();
      auto d = Database::open_file_with_flags(std::make_shared<DelayedReadIO>(io::UnixIO::new_()), db.path,
                                              OpenFlags::Create(), {}, std::nullopt);
      ASSERT_TRUE(d);
      db.db = *d;
      db.conns.push_back(*db.db->connect());
    }
    Connection& c = *db.conns[0];
    const uint64_t frames_before = c.pager()->wal()->get_max_frame();
    // Row 1 goes in, row 2 collides with the seeded key, and row 3 is never tried. FAIL keeps row
    // 1, so the failing statement must still commit, and with delayed reads it must not commit or
    // count again on resuming.
    auto r = db.run(Op::insert({{1, 1}, {2, 2}, {3, 3}}, ResolveType::Fail));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: t.a (19)");
    EXPECT_EQ(c.last_change_count.load(), 1) << delayed;
    EXPECT_EQ(c.total_change_count.load(), 1) << delayed;
    EXPECT_TRUE(c.get_tx_state().is_none());
    EXPECT_FALSE(holds_read(c));
    // One commit: one log frame for the one changed page.
    EXPECT_EQ(c.pager()->wal()->get_max_frame(), frames_before + 1) << delayed;
    db.close();
    EXPECT_EQ(sqlite_rows(db.path), "1|1\n2|0") << delayed;
  }
}

TEST(Savepoint, ReleaseOfUnknownNameAndRollbackToRestoreTheDeferredCount) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  Connection& c = *db.conns[0];
  auto r = db.run(Op::release("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Transaction error: no such savepoint: nope");
  ASSERT_TRUE(db.run(Op::savepoint("a")));
  EXPECT_FALSE(c.auto_commit.load());
  // A SAVEPOINT outside BEGIN starts a transaction of its own: autocommit goes off and a read
  // transaction is already held.
  EXPECT_EQ(c.get_tx_state(), TS::read());
  // The count is set by hand, as the table has no foreign keys. The savepoint was taken at 0, so
  // ROLLBACK TO has to bring 3 back to 0.
  c.deferred_fk_violations.store(3);
  const uint64_t counter = c.schema_change_counter.load();
  ASSERT_TRUE(db.run(Op::rollback_to("a")));
  EXPECT_EQ(c.deferred_fk_violations.load(), 0);
  EXPECT_EQ(c.schema_change_counter.load(), counter + 1);
  // ROLLBACK TO keeps its savepoint on the stack. The RELEASE that follows names the savepoint
  // that opened the transaction, so it commits and restores autocommit.
  EXPECT_EQ(c.named_savepoints().size(), 1u);
  ASSERT_TRUE(db.run(Op::release("a")));
  EXPECT_TRUE(c.auto_commit.load());
  EXPECT_TRUE(c.named_savepoints().empty());
  EXPECT_TRUE(c.get_tx_state().is_none());
}

TEST(AutoCommit, DeferredForeignKeyViolationKeepsTheTransactionOpen) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  Connection& c = *db.conns[0];
  c.foreign_keys_enabled.store(true);
  ASSERT_TRUE(db.run(Op::savepoint("a")));
  ASSERT_TRUE(db.run(Op::insert({{1, 1}})));
  c.deferred_fk_violations.store(1);
  // Releasing the savepoint that opened the transaction is a commit too, so both statements meet
  // the same check. Each refusal leaves transaction and savepoint in place, which lets the user
  // repair the rows and try again.
  for (const Op& end : {Op::commit(), Op::release("a")}) {
    auto r = db.run(end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Runtime error: deferred foreign key constraint failed on commit")
        << end.sql();
    EXPECT_FALSE(c.auto_commit.load());
    EXPECT_EQ(c.named_savepoints().size(), 1u);
  }
  // ROLLBACK is not subject to the check. It drops the row, the savepoint and the violation count
  // together.
  ASSERT_TRUE(db.run(Op::rollback()));
  EXPECT_EQ(c.deferred_fk_violations.load(), 0);
  EXPECT_TRUE(c.named_savepoints().empty());
  db.close();
  EXPECT_EQ(sqlite_rows(db.path), "");
}

}  // namespace
}  // namespace quarn_test
