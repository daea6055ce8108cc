// The program builder: the layout it gives a program (Init, body, Halt,
// transactions, hoisted constants, Goto), label resolution through hoisting,
// parameter naming, cursor keys and subprograms. Each case builds a program
// by hand and compares its listing, compacted to "opcode p1 p2 p3".
#include <functional>

#include <gtest/gtest.h>

#include "quarn_core/vdbe/explain.h"
#include "quarn_core/view.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

// Finishes a builder in the required order: epilogue first, which adds the closing instructions,
// then build, which consumes the builder. The cookie becomes that of database 0. A failure is
// recorded and gives null, so callers assert on the result before reading it.
std::shared_ptr<const PreparedProgram> build(ProgramBuilder&& b, uint32_t cookie = 0) {
  auto e = b.epilogue(cookie);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
  auto p = std::move(b).build(std::make_shared<Connection>(), false, "");
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  return p ? p->prepared : nullptr;
}

// One program and its expected listing. The body runs between prologue and epilogue, so it emits
// only the middle of the program.
struct LayoutCase {
  const char* name;
  std::function<void(ProgramBuilder&)> body;
  std::vector<std::string> expected;
  uint32_t main_cookie = 0;
  QueryMode mode = QueryMode::Normal;
};

// Control enters at Init, jumps over the body to the setup block behind Halt (transactions, then
// hoisted constants), and returns to address 1 through the final Goto. Every address in the
// expected listings is one after hoisting.
TEST(ProgramBuilder, LayoutOfHandBuiltPrograms) {
  const std::vector<LayoutCase> cases = {
      {"no constants: order kept, Init jumps past Halt, Goto returns after Init",
       [](ProgramBuilder& b) {
         // Registers count from 1. With nothing to set up, Init's target 4 is the closing Goto
         // itself: Init 0, Integer 1, ResultRow 2, Halt 3, Goto 4.
         const size_t r = b.alloc_register();
         b.emit_insn(insn::Integer{.value = 5, .dest = r});
         b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
       },
       {"Init 0 4 0", "Integer 5 1 0", "ResultRow 1 1 0", "Halt 0 0 0", "Goto 0 1 0"}},
      {"a database read and written gets one Transaction in the program's mode",
       [](ProgramBuilder& b) {
         // Transaction shows database, mode (1 read, 2 write) and cookie. The write wins over the
         // earlier read, and database 0 takes its cookie from the epilogue, so 9 appears and not
         // 7.
         b.begin_read_on_database(0, 7);
         b.begin_write_on_database(0, 7);
       },
       {"Init 0 2 0", "Halt 0 0 0", "Transaction 0 2 9", "Goto 0 1 0"},
       9},
      {"read-only over main and an attached database: two Read transactions, ascending",
       [](ProgramBuilder& b) {
         // The databases are recorded as 2, then 0, but listed in ascending order.
         b.begin_read_on_database(2, 41);
         b.begin_read_on_database(0, 3);
         b.begin_read_on_database(2, 99);  // the first cookie recorded stays
       },
       {"Init 0 2 0", "Halt 0 0 0", "Transaction 0 1 5", "Transaction 2 1 41", "Goto 0 1 0"},
       5},
      {"writes to main, reads an attached database",
       [](ProgramBuilder& b) {
         b.begin_read_on_database(1, 12);
         b.begin_write_on_database(0, 0);
       },
       {"Init 0 2 0", "Halt 0 0 0", "Transaction 0 2 4", "Transaction 1 1 12", "Goto 0 1 0"},
       4},
      {"databases numbered past 64 keep their order and first cookies; a written one is not read again",
       [](ProgramBuilder& b) {
         // Database 65 is first recorded for writing with cookie 6, so the later read changes
         // neither mode nor cookie. Database 70 likewise keeps 8 over the later 2.
         b.begin_read_on_database(70, 8);
         b.begin_write_on_database(65, 6);
         b.begin_read_on_database(65, 1);
         b.begin_write_on_database(0, 0);
         b.begin_read_on_database(70, 2);
       },
       {"Init 0 2 0", "Halt 0 0 0", "Transaction 0 2 4", "Transaction 65 2 6", "Transaction 70 1 8", "Goto 0 1 0"},
       4},
      {"a constant span moves behind the transactions; the label after it moves with it",
       [](ProgramBuilder& b) {
         // The label names Integer 20, emitted at address 3. Hoisting takes addresses 2 and 3 out
         // of the body and puts them behind Halt and Transaction, at 5 and 6, so the Goto must end
         // up with target 6.
         b.begin_read_on_database(0, 0);
         const size_t r = b.alloc_registers(3);
         const BranchOffset after_const = b.allocate_label();
         b.emit_insn(insn::Integer{.value = 1, .dest = r});
         const size_t span = b.constant_span_start();
         b.emit_insn(insn::Integer{.value = 10, .dest = r + 1});
         (void)b.preassign_label_to_next_insn(after_const);
         b.emit_insn(insn::Integer{.value = 20, .dest = r + 2});
         (void)b.constant_span_end(span);
         b.emit_insn(insn::Goto{.target_pc = after_const});
       },
       // Init, Integer 1, Goto, Halt, Transaction, Integer 10, Integer 20, Goto
       {"Init 0 4 0", "Integer 1 1 0", "Goto 0 6 0", "Halt 0 0 0", "Transaction 0 1 0", "Integer 10 2 0",
        "Integer 20 3 0", "Goto 0 1 0"}},
      {"mark_last_insn_constant hoists one instruction; no_constant ends open spans",
       [](ProgramBuilder& b) {
         // The marked load leaves address 1 for address 3, behind Halt, and the Copy that reads
         // its register moves up. Init reaches the load first, so the register is filled before
         // the Copy runs.
         const size_t r = b.alloc_registers(2);
         b.emit_insn(insn::Integer{.value = 1, .dest = r});
         b.mark_last_insn_constant();
         b.emit_no_constant_insn(insn::Copy{.src_reg = r, .dst_reg = r + 1, .extra_amount = 0});
       },
       {"Init 0 3 0", "Copy 1 2 0", "Halt 0 0 0", "Integer 1 1 0", "Goto 0 1 0"}},
      {"a span that computes stays behind a Once, while a loads-only span ahead of it moves",
       [](ProgramBuilder& b) {
         // The Add reads register 1, which the body fills at address 1; in the setup block it
         // would run before that. The span therefore stays in place behind a Once, whose operand 6
         // is the address just past the span. The load of "a" depends on nothing and moves to
         // address 8.
         const size_t r = b.alloc_registers(4);
         b.emit_insn(insn::Integer{.value = 1, .dest = r});
         b.emit_insn(insn::String8{.value = "a", .dest = r + 1});
         b.mark_last_insn_constant();
         b.emit_insn(insn::String8{.value = "b", .dest = r + 2});
         const size_t span = b.constant_span_start();
         b.emit_insn(insn::Integer{.value = 2, .dest = r + 3});
         b.emit_insn(insn::Add{.lhs = r, .rhs = r + 3, .dest = r + 3});
         (void)b.constant_span_end(span);
         b.emit_insn(insn::ResultRow{.start_reg = r, .count = 4});
       },
       {"Init 0 8 0", "Integer 1 1 0", "String8 0 3 0", "Once 6 0 0", "Integer 2 4 0", "Add 1 4 4",
        "ResultRow 1 4 0", "Halt 0 0 0", "String8 0 2 0", "Goto 0 1 0"}},
      {"emit_explain outside EXPLAIN QUERY PLAN emits nothing",
       [](ProgramBuilder& b) {
         // Both calls must be harmless in normal mode, so that callers need not test the mode
         // first.
         b.emit_explain("SCAN t", true);
         (void)b.pop_current_parent_explain();
       },
       {"Init 0 2 0", "Halt 0 0 0", "Goto 0 1 0"}},
      {"EXPLAIN QUERY PLAN nodes keep their positions and parents through hoisting",
       [](ProgramBuilder& b) {
         // The first two Explain operands are the node's own number and its parent's, 0 for none.
         // Passing true makes a node the parent of those after it until the pop, so the second
         // hangs under 1 and the third under none. The numbers match final addresses: the first
         // node is emitted at 2 and becomes 1 once the Integer is hoisted.
         const size_t r = b.alloc_register();
         b.emit_insn(insn::Integer{.value = 1, .dest = r});
         b.mark_last_insn_constant();
         b.emit_explain("SCAN t", true);
         b.emit_explain("USE INDEX i", false);
         (void)b.pop_current_parent_explain();
         b.emit_explain("SCAN u", false);
       },
       {"Init 0 5 0", "Explain 1 0 0", "Explain 2 1 0", "Explain 3 0 0", "Halt 0 0 0", "Integer 1 1 0",
        "Goto 0 1 0"},
       0, QueryMode::ExplainQueryPlan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder b(c.mode, {}, nullptr, false);
    // The prologue must come before the body, as it emits the Init that holds address 0.
    b.prologue();
    c.body(b);
    auto p = build(std::move(b), c.main_cookie);
    ASSERT_TRUE(p);
    EXPECT_EQ(listing(*p), c.expected);
  }
}

TEST(ProgramBuilder, HoistedProgramsRunAndCommentsFollowTheirInstruction) {
  // r1 counts 3 down; r2 = 100 is a hoisted constant added each round.
  auto b = new_builder();
  // IfPos tests before it decrements, so the Add runs with n at 3, 2, 1 and 0: four rounds, giving
  // 400.
  const size_t n = b.alloc_register(), k = b.alloc_register(), acc = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 3, .dest = n});
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  // The next instruction is the constant that gets hoisted, yet the loop has to resume at the Add.
  // Were the label to follow the constant into the setup block, the closing Goto would restart the
  // program and set n back to 3 each round.
  const BranchOffset loop = b.allocate_label();
  (void)b.preassign_label_to_next_insn(loop);
  const size_t span = b.constant_span_start();
  b.emit_insn(insn::Integer{.value = 100, .dest = k});
  // The offset is the address of the next instruction, so one less is the load just emitted. The
  // comment is stored by that address and has to be renumbered when the load moves.
  b.add_comment(b.offset() - 1, "the constant");
  (void)b.constant_span_end(span);
  b.emit_insn(insn::Add{.lhs = acc, .rhs = k, .dest = acc});
  b.emit_insn(insn::IfPos{.reg = n, .target_pc = loop, .decrement_by = 1});
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  Built prog = finish(std::move(b));
  const auto& p = *prog.program.prepared;
  // The comment moved with its instruction to the hoisted block.
  ASSERT_EQ(p.comments.size(), 1u);
  EXPECT_EQ(insn_name(p.insns[p.comments[0].first]), std::string("Integer"));
  EXPECT_EQ(get<insn::Integer>(p.insns[p.comments[0].first]).value, 100);
  // Init and the five body instructions that stay take addresses 0 to 5, so anything above lies
  // behind the body.
  EXPECT_GT(p.comments[0].first, 5u);
  auto rows = run(prog);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].as_integer(), 400);
}

// A subprogram gets no setup block: the write recorded below yields no Transaction, the marked
// constant stays in the body, and Init simply goes on to address 1. The closing Halt is described
// by whether a trigger was passed to the builder.
TEST(ProgramBuilder, SubprogramsEndInTheirOwnHalt) {
  for (bool is_trigger : {true, false}) {
    std::shared_ptr<const Trigger> trigger;
    if (is_trigger) trigger = std::make_shared<const schema::Trigger>();
    ProgramBuilder b(QueryMode::Normal, {2, 32, 4}, trigger, true);
    b.prologue();
    b.begin_write_on_database(0, 1);
    const size_t r = b.alloc_register();
    b.emit_insn(insn::Integer{.value = 1, .dest = r});
    b.mark_last_insn_constant();
    auto p = build(std::move(b));
    ASSERT_TRUE(p);
    EXPECT_EQ(listing(*p), (std::vector<std::string>{"Init 0 1 0", "Integer 1 1 0", "Halt 0 0 0"}));
    EXPECT_EQ(get<insn::Halt>(p->insns.back()).description, is_trigger ? "trigger" : "fk action");
    EXPECT_TRUE(p->is_subprogram);
  }
}

// A label that was never placed passes emission and epilogue and is reported only by build. The
// message gives the jumping instruction and the label's number, not an address.
TEST(ProgramBuilder, UnresolvedLabelsFailTheBuild) {
  auto b = new_builder();
  const BranchOffset never = b.allocate_label();
  b.emit_insn(insn::Goto{.target_pc = never});
  ASSERT_TRUE(b.epilogue(0).has_value());
  auto p = std::move(b).build(std::make_shared<Connection>(), false, "");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), TolveError::Kind::Corrupt);
  EXPECT_EQ(p.error().text(), "Reference to undefined or unresolved label in Goto: 1");

  auto b2 = new_builder();
  // A label number the builder never handed out gets the same error as one left unplaced.
  b2.emit_insn(insn::IfPos{.reg = 1, .target_pc = BranchOffset::label(77), .decrement_by = 1});
  ASSERT_TRUE(b2.epilogue(0).has_value());
  auto p2 = std::move(b2).build(std::make_shared<Connection>(), false, "");
  ASSERT_FALSE(p2.has_value());
  EXPECT_EQ(p2.error().text(), "Reference to undefined or unresolved label in IfPos: 77");

  // Misuse of labels is the compiler's fault: an internal error.
  auto b3 = new_builder();
  // Only labels can be placed, not fixed offsets, and an alias needs an anchor that already has
  // its place.
  EXPECT_FALSE(b3.preassign_label_to_next_insn(BranchOffset::offset(3)).has_value());
  EXPECT_EQ(b3.alias_label(b3.allocate_label(), b3.allocate_label()).error().text(),
            "anchor label must already be preassigned/resolved");
}

// Operands are held narrow; a number past the field must fail the build,
// never run as the wrapped number. Each case passes the limit by one; the
// largest register number that fits builds and keeps its value.
TEST(ProgramBuilder, OperandsPastTheirNarrowFieldsFailTheBuild) {
  // Cut to 32 bits, 2^32 would become register 0 and -1 a huge count. Jump targets have a smaller
  // range than registers: 2^30 is already refused although it would fit in 32 bits.
  const struct {
    const char* name;
    std::function<void(ProgramBuilder&)> emit;
  } past[] = {
      {"register", [](ProgramBuilder& b) { b.emit_insn(insn::Integer{.value = 1, .dest = size_t{1} << 32}); }},
      {"optional register",
       [](ProgramBuilder& b) { b.emit_insn(insn::Null{.dest = 1, .dest_end = std::optional<size_t>(size_t{1} << 32)}); }},
      {"negative count", [](ProgramBuilder& b) { b.emit_insn(insn::ResultRow{.start_reg = 1, .count = -1}); }},
      {"jump", [](ProgramBuilder& b) { b.emit_insn(insn::Goto{.target_pc = BranchOffset::offset(1u << 30)}); }},
  };
  for (const auto& c : past) {
    auto b = new_builder();
    // Emitting cannot report the failure itself. The builder goes on through its epilogue, and
    // build gives the error.
    c.emit(b);
    ASSERT_TRUE(b.epilogue(0).has_value()) << c.name;
    auto p = std::move(b).build(std::make_shared<Connection>(), false, "");
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().text(), "program too large: an operand passes 32 bits") << c.name;
  }
  // The refusal was the failed program's alone, also when that build was
  // abandoned before its end.
  {
    // This builder is destroyed without reaching build, so nothing has collected its refusal. The
    // next builder must still start without one.
    auto abandoned = new_builder();
    abandoned.emit_insn(insn::Integer{.value = 1, .dest = size_t{1} << 32});
  }
  auto b = new_builder();
  b.emit_insn(insn::Integer{.value = 1, .dest = uint32_t{0xFFFFFFFF}});
  const auto p = build(std::move(b));
  ASSERT_NE(p, nullptr);
  // Guards the check inside the loop, which would pass unseen if the program held no Integer.
  bool seen = false;
  for (const Insn& i : p->insns) {
    if (const auto* n = get_if<insn::Integer>(&i)) {
      seen = true;
      EXPECT_EQ(size_t{n->dest}, 0xFFFFFFFFu);
    }
  }
  EXPECT_TRUE(seen);
}

// The jump is emitted while the alias is still unbound and must resolve through the anchor placed
// later. It skips the load of 2, so the row shows 1; a jump that missed its target would show 2 or
// fail the build.
TEST(ProgramBuilder, AliasLabelsShareTheirAnchor) {
  auto b = new_builder();
  const size_t r = b.alloc_register();
  const BranchOffset end = b.allocate_label(), alias = b.allocate_label();
  b.emit_insn(insn::Integer{.value = 1, .dest = r});
  b.emit_insn(insn::Goto{.target_pc = alias});
  b.emit_insn(insn::Integer{.value = 2, .dest = r});
  (void)b.preassign_label_to_next_insn(end);
  ASSERT_TRUE(b.alias_label(alias, end).has_value());
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  Built prog = finish(std::move(b));
  auto rows = run(prog);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0].as_integer(), 1);
}

TEST(ProgramBuilder, ParameterNamingRules) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  // :a then :b at index 1 keeps :a; :a again at index 2 names index 2 too
  // but the name still maps to 1.
  EXPECT_EQ(b.register_variable(":a", 1), 1u);
  // The call returns the index it was given even though the name is not taken: index 1 already has
  // one, so :b is never recorded and looking it up finds nothing.
  EXPECT_EQ(b.register_variable(":b", 1), 1u);
  EXPECT_EQ(b.register_variable(":a", 2), 2u);
  // ?3, then :c at 3: 3 is named from then on.
  EXPECT_EQ(b.register_variable("", 3), 3u);
  EXPECT_EQ(b.register_variable(":c", 3), 3u);
  // Registering a positional index twice leaves a single entry.
  b.register_variable("", 5);
  b.register_variable("", 5);
  const Parameters& ps = b.parameters();
  EXPECT_EQ(ps.name(1), ":a");
  EXPECT_EQ(ps.name(2), ":a");
  EXPECT_EQ(ps.index_of(":a"), 1u);
  EXPECT_EQ(ps.name(5), "?5");
  // Index 4 was never registered, so it has no name, but the count is the highest index in use, 5,
  // and covers the gap.
  EXPECT_EQ(ps.name(4), std::nullopt);
  EXPECT_EQ(ps.index_of(":b"), std::nullopt);
  EXPECT_EQ(ps.count(), 5u);
  // The list holds the named ones; 5 is positional, its bit alone.
  EXPECT_FALSE(ps.is_indexed(3));
  EXPECT_TRUE(ps.is_indexed(5));
  EXPECT_EQ(ps.list, (std::vector<Parameter>{{":a", 1}, {":a", 2}, {":c", 3}}));
}

TEST(ProgramBuilder, CursorKeysAndIds) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  auto table = std::make_shared<TableDesc>();
  table->name = "t";
  auto ix1 = std::make_shared<IndexDesc>();
  ix1->name = "i";
  auto ix2 = std::make_shared<IndexDesc>(*ix1);  // another object, same name
  const size_t t = *b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::table(table));
  const size_t i = *b.alloc_cursor_id_keyed(CursorKey::index_of(1, ix1), CursorType::index(ix1));
  // Index keys match on what the index descriptor says, not on which object it is, so the second
  // descriptor counts as the same key. The strict call refuses it, while the if-not-exists call
  // returns the cursor already there.
  auto dup = b.alloc_cursor_id_keyed(CursorKey::index_of(1, ix2), CursorType::index(ix2));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate cursor key");
  EXPECT_EQ(b.alloc_cursor_id_keyed_if_not_exists(CursorKey::index_of(1, ix2), CursorType::index(ix2)), i);
  EXPECT_EQ(*b.resolve_cursor_id(CursorKey::table(1)), t);
  EXPECT_EQ(*b.resolve_any_index_cursor_id_for_table(1), i);
  EXPECT_FALSE(b.resolve_any_index_cursor_id_for_table_safe(2).has_value());
  EXPECT_EQ(b.resolve_index_for_cursor_id(t).error().text(), "Cursor is not an index: 0");
  // An override answers for plain table keys only.
  const size_t build = b._alloc_cursor_id(std::nullopt, CursorType::table(table));
  b.override_table_cursor(1, build);
  EXPECT_EQ(*b.resolve_cursor_id(CursorKey::table(1)), build);
  EXPECT_EQ(*b.resolve_cursor_id(CursorKey::index_of(1, ix1)), i);
  // Table, index and the keyless cursor make three; the refused duplicate left nothing behind.
  EXPECT_EQ(b.cursor_ref().size(), 3u);
  // Hash table ids start at 2^30, far above the cursor ids, which count from 0.
  EXPECT_EQ(b.alloc_hash_table_id(), size_t{1} << 30);
  EXPECT_EQ(b.alloc_register(), 1u);
  // A block allocation returns its first register: 2 stands for 2 to 4, so the next single one is
  // 5.
  EXPECT_EQ(b.alloc_registers(3), 2u);
  EXPECT_EQ(b.alloc_register(), 5u);
}

// The two flags have different sources. A write transaction or an OpenWrite clears readonly. The
// statement journal needs a write transaction together with either the journal flag, which is set
// by default, or a function call; an OpenWrite without a write transaction does not ask for it.
TEST(ProgramBuilder, ReadOnlyAndStatementJournalFlags) {
  struct Case {
    const char* name;
    std::function<void(ProgramBuilder&)> body;
    bool readonly;
    bool needs_stmt_subtransactions;
  };
  const std::vector<Case> cases = {
      {"reads only", [](ProgramBuilder& b) { b.begin_read_on_database(0, 0); }, true, false},
      {"IdxInsert alone leaves the program read-only",
       [](ProgramBuilder& b) { b.emit_insn(insn::IdxInsert{.cursor_id = 0, .record_reg = 1, .unpacked_start = {}, .unpacked_count = {}, .flags = {}}); }, true, false},
      {"a write transaction journals by default",
       [](ProgramBuilder& b) { b.begin_write_on_database(0, 0); }, false, true},
      {"journal not required and no function: none",
       [](ProgramBuilder& b) {
         b.begin_write_on_database(0, 0);
         b.set_flag(ProgramBuilder::kStmtJournalRequired, false);
       },
       false, false},
      {"journal not required but a function is called",
       [](ProgramBuilder& b) {
         b.begin_write_on_database(0, 0);
         b.set_flag(ProgramBuilder::kStmtJournalRequired, false);
         auto f = functions::Func::resolve_function("abs", 1);
         // The lookup can fail or find nothing, so both layers are tested before the double
         // dereference. A failed assertion leaves only this lambda, and the case then goes on to
         // build.
         ASSERT_TRUE(f && *f);
         b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = 1, .dest = 1, .func = {**f, 1}});
       },
       false, true},
      {"OpenWrite makes a writer", [](ProgramBuilder& b) { b.emit_insn(insn::OpenWrite{}); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
    b.prologue();
    c.body(b);
    auto p = build(std::move(b));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->readonly, c.readonly);
    EXPECT_EQ(p->needs_stmt_subtransactions.load(), c.needs_stmt_subtransactions);
  }
}

// The result columns a program lists come back as they were added, from
// the one packed block: names and types of every length (inline and heap
// strings alike), an empty type apart from none, and no columns at all.
TEST(ProgramBuilder, ResultColumnsKeepTheirNamesAndTypes) {
  using Column = std::pair<std::string, std::optional<std::string>>;
  const std::string long_name(40, 'n');
  const std::vector<std::vector<Column>> cases = {
      {},
      {{"id", "INTEGER"}},
      {{"", std::nullopt}},
      {{"a", ""}, {"b", std::nullopt}, {long_name, "TEXT"}, {"count(*)", std::nullopt}, {"x", long_name}},
  };
  for (const auto& columns : cases) {
    SCOPED_TRACE(columns.size());
    ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
    b.prologue();
    for (const auto& [name, type] : columns) b.add_result_column(name, type);
    auto p = build(std::move(b));
    ASSERT_TRUE(p);
    const ResultColumnList& list = p->result_columns;
    ASSERT_EQ(list.size(), columns.size());
    EXPECT_EQ(list.empty(), columns.empty());
    std::vector<std::string> names;
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(list.name(i), columns[i].first);
      EXPECT_EQ(list.decltype_at(i), columns[i].second);
      names.push_back(columns[i].first);
    }
    EXPECT_EQ(list.names(), names);
  }
}

// A program's database sets: members past the first word's 64 live apart,
// and a copy owns its own.
TEST(ProgramBuilder, DatabaseSetsPastTheFirstWord) {
  DbSet s;
  EXPECT_TRUE(s.empty());
  // Setting returns whether the number was already a member: false for these new ones, true for
  // the repeated 70 below. The numbers go in unsorted and are listed in ascending order.
  for (size_t n : {130, 0, 3, 70, 63, 64}) EXPECT_FALSE(s.set(n));
  EXPECT_TRUE(s.set(70));
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.members(), (std::vector<size_t>{0, 3, 63, 64, 70, 130}));
  // These include direct neighbours of members (1, 65, 129, 131), which a bit set in the wrong
  // place would hit, and 1000, which lies far past the highest member and must still answer false.
  for (size_t n : {1, 65, 129, 131, 1000}) EXPECT_FALSE(s.contains(n));
  DbSet copy = s;
  // 200 lies past the first word, so storage shared between the two sets would make it appear in
  // the source as well.
  EXPECT_FALSE(copy.set(200));
  EXPECT_FALSE(s.contains(200));
  EXPECT_TRUE(copy.contains(130));
  // With 64 as the only member the first word stays zero, so the emptiness test has to look at the
  // further words too.
  DbSet high;
  high.set(64);
  EXPECT_FALSE(high.empty());
  EXPECT_EQ(high.members(), (std::vector<size_t>{64}));
}

}  // namespace
}  // namespace quarn_test
