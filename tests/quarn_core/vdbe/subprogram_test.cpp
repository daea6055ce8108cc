// The Program instruction running a foreign-key action subprogram once per
// row (parameters bound from the parent's registers, the nested statement
// reused, RAISE(IGNORE) jumping, its changes counted in the total only) and
// the foreign-key counter instructions.
#include <gtest/gtest.h>

#include "transaction_harness.h"

namespace quarn_test {
namespace {

// The action: inserts (?1 + 100, ?1) into t, or ends with RAISE(IGNORE)
// when ?1 is 2.
std::shared_ptr<const PreparedProgram> action(const std::shared_ptr<Connection>& conn) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, true);
  b.prologue();
  // The action opens its own cursor on t, the table its parent is writing at the same time.
  const size_t cur = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("t", {"a", "b"}, 0)));
  const size_t p = b.alloc_register(), key = b.alloc_register(), cols = b.alloc_registers(2), rec = b.alloc_register();
  const size_t two = b.alloc_register(), hundred = b.alloc_register();
  const BranchOffset write = b.allocate_label();
  // Parameter numbers start at 1, so index 1 reads the first entry of the parent's
  // `param_registers`.
  b.emit_insn(insn::Variable{.index = 1, .dest = p});
  b.emit_insn(insn::Integer{.value = 2, .dest = two});
  // Any value but 2 jumps to the insert; 2 falls through to the Halt, which carries error code 0
  // and so ends the run without failing the parent.
  b.emit_insn(insn::Ne{.lhs = p, .rhs = two, .target_pc = write, .flags = {}, .collation = {}});
  b.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = ResolveType::Ignore, .description_reg = {}});
  (void)b.preassign_label_to_next_insn(write);
  b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(kTableRoot), .db = 0});
  b.emit_insn(insn::Integer{.value = 100, .dest = hundred});
  b.emit_insn(insn::Add{.lhs = p, .rhs = hundred, .dest = key});
  // The label sits on the very next instruction, so both outcomes of NotExists continue at the
  // same place. It is emitted to seek the cursor to the key before Insert, not to reject a
  // duplicate.
  const BranchOffset seeked = b.allocate_label();
  b.emit_insn(insn::NotExists{.cursor = cur, .rowid_reg = key, .target_pc = seeked});
  (void)b.preassign_label_to_next_insn(seeked);
  // Column a is the rowid alias, so the record holds NULL for it and the value travels in
  // `key_reg`.
  b.emit_insn(insn::Null{.dest = cols});
  b.emit_insn(insn::Copy{.src_reg = p, .dst_reg = cols + 1, .extra_amount = 0});
  b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2,
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
  b.emit_insn(insn::Insert{.cursor = cur, .key_reg = key, .record_reg = rec, .flag = {}, .table_name = "t"});
  // The action never begins a write itself; it runs inside the parent's, which is why no schema
  // cookie is passed here.
  EXPECT_TRUE(b.epilogue(0));
  auto built = std::move(b).build(conn, true, "fk action");
  EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
  return built->prepared;
}

// Follows one parent statement through three rows: keys 1, 2 and 3 from the parent, then 101 and
// 103 from the action, with 102 left out by the ignored run.
TEST(ProgramInstruction, RunsTheActionPerRowAndCountsOnlyInTheTotal) {
  if (!have_sqlite3()) GTEST_SKIP();
  TxnDb db;
  {
  auto conn = db.conns[0];
  auto sub = action(conn);
  // For a = 1, 2, 3: insert (a, a), then run the action with a; the action
  // for 2 ends with RAISE(IGNORE), which skips the row's counter.
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  b.begin_write_on_database(0, db.cookie);
  // All the keys written are distinct, so no constraint stops the statement halfway and there is
  // nothing to undo.
  b.set_flag(ProgramBuilder::kStmtJournalRequired, false);
  const size_t cur = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("t", {"a", "b"}, 0)));
  const size_t key = b.alloc_register(), cols = b.alloc_registers(2), rec = b.alloc_register(), ran = b.alloc_register();
  b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(kTableRoot), .db = 0});
  b.emit_insn(insn::Integer{.value = 0, .dest = ran});
  // The loop runs while building, giving three copies of the row's instructions that share one
  // cursor and one set of registers.
  for (int64_t a : {1, 2, 3}) {
    // Each row needs its own label. It lands after the AddImm, so an ignored action skips the
    // count but goes on to the next row.
    const BranchOffset ignored = b.allocate_label();
    b.emit_insn(insn::Integer{.value = a, .dest = key});
    const BranchOffset seeked = b.allocate_label();
    b.emit_insn(insn::NotExists{.cursor = cur, .rowid_reg = key, .target_pc = seeked});
    (void)b.preassign_label_to_next_insn(seeked);
    b.emit_insn(insn::Null{.dest = cols});
    b.emit_insn(insn::Integer{.value = a, .dest = cols + 1});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2,
                                 .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
    b.emit_insn(insn::Insert{.cursor = cur, .key_reg = key, .record_reg = rec, .flag = {}, .table_name = "t"});
    // The list names the register, not its value: the same `sub` sees 1, 2 and 3 in turn because
    // `key` is reloaded for each row.
    b.emit_insn(insn::Program{.param_registers = {key}, .program = Subprogram::prepared(sub), .ignore_jump_target = ignored});
    b.emit_insn(insn::AddImm{.register_ = ran, .value = 1});
    (void)b.preassign_label_to_next_insn(ignored);
  }
  b.emit_insn(insn::ResultRow{.start_reg = ran, .count = 1});
  ASSERT_TRUE(b.epilogue(db.cookie));
  auto p = std::move(b).build(conn, true, "INSERT");
  ASSERT_TRUE(p);
  Built s{std::move(*p), nullptr};
  s.state = std::make_unique<ProgramState>(s.program.prepared->max_registers, s.program.prepared->cursor_ref.size(), nullptr);
  // Stepped by hand so the state can be examined while the statement is paused at its row, with
  // all three actions already run.
  auto r = s.program.step(*s.state, conn->pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Row) << (r ? debug(*r) : r.error().to_string());
  EXPECT_EQ(register_to_value(s.state->registers[ran])->as_integer(), 2);
  // The nested statements of the two completed runs are kept for reuse;
  // the one that ended with RAISE(IGNORE) is not.
  EXPECT_EQ(s.state->extras().subprogram_statements.size(), 2u);
  r = s.program.step(*s.state, conn->pager(), QueryMode::Normal);
  ASSERT_TRUE(r && *r == StepResult::Done) << (r ? debug(*r) : r.error().to_string());
  // The parent's own three inserts count as its changes; the total adds the action's two, 3 + 2 =
  // 5.
  EXPECT_EQ(conn->last_change_count.load(), 3);
  EXPECT_EQ(conn->total_change_count.load(), 5);
  // A foreign-key action, unlike a trigger, keeps its rowid.
  EXPECT_EQ(conn->last_insert_rowid.load(), 103);
  }
  // The statement and the local connection handle went out of scope above, before the database is
  // closed and sqlite3 reads the file.
  db.close();
  // Row 2 stays: RAISE(IGNORE) ends the action without undoing the parent's insert.
  EXPECT_EQ(sqlite_rows(db.path), "1|1\n2|2\n3|3\n101|1\n103|3");
  EXPECT_EQ(db_test::sqlite(db.path, "PRAGMA integrity_check;"), "ok");
}

TEST(ForeignKeyCounters, CountTestAndCheck) {
  auto conn = std::make_shared<Connection>();
  struct Case {
    bool enabled;
    // Passed alike to the counter, the jump and the check, so all three look at the same count.
    bool deferred;
    std::vector<int64_t> increments;
    bool jumps;       // FkIfZero takes its jump
    bool check_fails; // FkCheck fails
  };
  // With {1, -1} the count returns to 0, so the jump is taken and the check passes. With {-1}
  // neither happens: the jump wants exactly zero, while the check fails only on a positive count.
  // With foreign keys off, both act as if the count were zero.
  const std::vector<Case> cases = {
      {false, false, {2}, true, false}, {true, false, {2}, false, true},  {true, false, {1, -1}, true, false},
      {true, false, {-1}, false, false}, {true, true, {1}, false, true}, {false, true, {1}, true, false},
  };
  for (const Case& c : cases) {
    conn->foreign_keys_enabled.store(c.enabled);
    // The connection is shared by all the cases, so a deferred count left by one must not reach
    // the next.
    conn->deferred_fk_violations.store(0);
    ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
    b.prologue();
    const size_t out = b.alloc_register();
    const BranchOffset zero = b.allocate_label(), end = b.allocate_label();
    for (int64_t inc : c.increments) b.emit_insn(insn::FkCounter{.increment_value = inc, .deferred = c.deferred});
    b.emit_insn(insn::FkIfZero{.deferred = c.deferred, .target_pc = zero});
    b.emit_insn(insn::Integer{.value = 0, .dest = out});
    // Without this jump the fall-through path would also run the next Integer and report 1.
    b.emit_insn(insn::Goto{.target_pc = end});
    (void)b.preassign_label_to_next_insn(zero);
    b.emit_insn(insn::Integer{.value = 1, .dest = out});
    (void)b.preassign_label_to_next_insn(end);
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.emit_insn(insn::FkCheck{.deferred = c.deferred});
    Built built = finish(std::move(b), conn);
    auto rows = run(built);
    EXPECT_EQ(!rows, c.check_fails) << c.enabled << c.deferred;
    if (!rows) {
      EXPECT_EQ(rows.error().to_string(), "Runtime error: immediate foreign key constraint failed");
      // The error takes the place of the row, so `jumps` is not compared for these cases.
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].as_integer(), c.jumps ? 1 : 0) << c.enabled << c.deferred;
  }
}

}  // namespace
}  // namespace quarn_test
