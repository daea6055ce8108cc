// EXPLAIN and EXPLAIN QUERY PLAN listings and the register trace: how single
// instructions render, the order in which subprograms are listed, and that
// every jump target of every listed program lies inside that program.
#include <cstdio>

#include <gtest/gtest.h>

#include "quarn_core/vdbe/explain.h"
#include "quarn_core/view.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

// One instruction paired with the row it must render to. The fields of the row are joined by bars
// so that a single string comparison covers opcode, operands and comment, and a mismatch shows the
// whole row at once.
struct RenderCase {
  Insn insn;
  std::string expected;  // "opcode|p1|p2|p3|p4|p5|comment"
};

// Turns a failed rendering into a string that starts with "error: ", so good rows and refusals go
// through the same EXPECT_EQ and a surprise error shows its message in the test output. A null
// manual means the instruction has no manual comment; an empty field leaves its two bars side by
// side.
std::string render(const PreparedProgram& p, const Insn& i, const std::string* manual = nullptr) {
  auto row = insn_to_row_with_comment(p, i, manual);
  if (!row) return "error: " + row.error().to_string();
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", row->opcode, row->p1, row->p2, row->p3, row->p4.to_string(), row->p5,
                     row->comment);
}

TEST(Explain, InstructionsRenderAsListed) {
  // A program whose cursor table names a table, an index (ascending, then
  // descending, with a rowid) and an ephemeral copy.
  auto table = std::make_shared<TableDesc>();
  // Column b collates NOCASE in the table but is merely descending in the index. That is what
  // separates the two key descriptions expected from OpenRead below: k(3,B,NOCASE) for the table
  // and k(3,B,-B) for the index, the minus marking descending order. The number in front is one
  // more than the two columns listed after it.
  table->name = "t1";
  table->columns = {{.name = "a"}, {.name = "b", .collation = CollationSeq::nocase()}};
  auto index = std::make_shared<IndexDesc>();
  index->name = "i1";
  index->columns = {{.name = "a"}, {.name = "b", .order = SortOrder::Desc}};
  PreparedProgram p;
  // The position in this list is the cursor id the cases use: 0 is the table, 1 the index, 2 an
  // entry without a key. Reordering the entries changes the names expected in nearly every cursor
  // case.
  p.cursor_ref = {{CursorKey::table(1), CursorType::table(table)},
                  {CursorKey::index_of(1, index), CursorType::index(index)},
                  {std::nullopt, CursorType::table(table)}};
  // Cursor 2 is opened as a duplicate of cursor 0; the cases expect its columns under the name
  // ephemeral(t1).
  p.insns = {insn::OpenDup{.new_cursor_id = 2, .original_cursor_id = 0}};

  // The three forms a jump target can have. An unresolved label prints its own number (7), a
  // resolved offset its address (12), and a placeholder prints 2147483647, the largest 32-bit
  // signed integer.
  const BranchOffset L = BranchOffset::label(7), A = BranchOffset::offset(12), P = BranchOffset::placeholder();
  // Several pairs differ in a single field to pin how it reaches the row. Null without dest_end
  // gives p3 = 0, with it p3 = 4. ResultRow from 5 with count 3 ends at 5 + 3 - 1 = 7, and with
  // count 1 drops the range for r[5]. Count inverts its flag: exact gives p3 = 0, inexact 1.
  // Column 5 of cursor 2 has no name to show, so it is printed by number.
  const std::vector<RenderCase> cases = {
      {insn::Goto{.target_pc = P}, "Goto|0|2147483647|0||0|"},
      {insn::IfPos{.reg = 3, .target_pc = P, .decrement_by = 1},
       "IfPos|3|2147483647|1||0|r[3]>0 -> r[3]-=1, goto 2147483647"},
      {insn::Init{.target_pc = L}, "Init|0|7|0||0|Start at 7"},
      {insn::Null{.dest = 2, .dest_end = 4}, "Null|0|2|4||0|r[2..4]=NULL"},
      {insn::Null{.dest = 2}, "Null|0|2|0||0|r[2]=NULL"},
      {insn::ResultRow{.start_reg = 5, .count = 1}, "ResultRow|5|1|0||0|output=r[5]"},
      {insn::ResultRow{.start_reg = 5, .count = 3}, "ResultRow|5|3|0||0|output=r[5..7]"},
      {insn::Filter{.cursor_id = 1, .target_pc = A, .key_reg = 3, .num_keys = 2},
       "Filter|1|12|3||2|if !bloom_filter(r[3..5]) goto 12"},
      {insn::Move{.source_reg = 7, .dest_reg = 3, .count = 2}, "Move|7|3|2||0|r[3..4]=r[7..8]"},
      {insn::OpenRead{.cursor_id = 1, .root_page = 3, .db = 0}, "OpenRead|1|3|0|k(3,B,-B)|0|index=i1, root=3, iDb=0"},
      {insn::OpenRead{.cursor_id = 0, .root_page = 2, .db = 0}, "OpenRead|0|2|0|k(3,B,NOCASE)|0|table=t1, root=2, iDb=0"},
      {insn::Column{.cursor_id = 0, .column = 1, .dest = 4}, "Column|0|1|4||0|r[4]=t1.b"},
      {insn::Column{.cursor_id = 2, .column = 5, .dest = 4, .default_ = Value::integer(9)},
       "Column|2|5|4|9|0|r[4]=ephemeral(t1).column 5"},
      {insn::Column{.cursor_id = 1, .column = 0, .dest = 4}, "Column|1|0|4||0|r[4]=i1.a"},
      {insn::Column{.cursor_id = 1, .column = 0, .dest = 4, .null_only = true, .lent = false}, "Column|1|0|4||128|r[4]=i1.a"},
      {insn::Rewind{.cursor_id = 2, .pc_if_empty = A}, "Rewind|2|12|0||0|Rewind  ephemeral(t1)"},
      {insn::IdxRowId{.cursor_id = 1, .dest = 6}, "IdxRowId|1|6|0||0|r[6]=cursor 1 for index i1.rowid"},
      {insn::SeekRowid{.cursor_id = 2, .src_reg = 1, .target_pc = A},
       "SeekRowid|2|1|12||0|if (r[1]!=cursor 2.rowid) goto 12"},
      {insn::Found{.cursor_id = 1, .target_pc = A, .record_reg = 3}, "Found|1|12|3||0|if found goto 12"},
      {insn::NotFound{.cursor_id = 1, .target_pc = A, .record_reg = 3}, "NotFound|1|12|3||0|if not found goto 12"},
      {insn::Halt{.err_code = 0, .description = ""}, "Halt|0|0|0||0|"},
      {insn::Halt{.err_code = 19, .description = "x", .on_error = ResolveType::Ignore}, "Halt|19|4|0|x|0|"},
      {insn::Count{.cursor_id = 0, .target_reg = 2, .exact = true}, "Count|0|2|0||0|"},
      {insn::Count{.cursor_id = 0, .target_reg = 2, .exact = false}, "Count|0|2|1||0|"},
      {insn::PageCount{.db = 0, .dest = 1}, "Pagecount|0|1|0||0|"},
      {insn::HashGraceLoadPartition{.hash_table_id = 3, .target_pc = A},
       "HashGraceLoadPart|3|0|12||0|hash_table_id=3"},
      {insn::HashGraceAdvancePartition{.hash_table_id = 3, .target_pc = A},
       "HashGraceAdvPart|3|0|12||0|hash_table_id=3"},
      {insn::MakeRecord{.start_reg = 2, .count = 3, .dest_reg = 9, .index_name = "i1"},
       "MakeRecord|2|3|9||0|r[9]=mkrec(r[2..4]); for i1"},
      {insn::OpenEphemeral{.cursor_id = 2, .is_table = true}, "OpenEphemeral|2|1|0||0|cursor=2 is_table=true"},
      {insn::Transaction{.db = 0, .tx_mode = TransactionMode::Write, .schema_cookie = 4},
       "Transaction|0|2|4||0|iDb=0 tx_mode=Write"},
      {insn::Affinity{.start_reg = 2, .count = 2, .affinities = "CD"}, "Affinity|2|2|0||0|r[2..4] = C, D"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(p, c.insn), c.expected);

  // A manual comment is appended after "; ", even to an empty comment.
  const std::string manual = "loop head";
  EXPECT_EQ(render(p, insn::Goto{.target_pc = A}, &manual), "Goto|0|12|0||0|; loop head");
  EXPECT_EQ(render(p, insn::Integer{.value = 1, .dest = 2}, &manual), "Integer|1|2|0||0|r[2]=1; loop head");
  // A malformed program is an internal error, not a crash.
  EXPECT_EQ(render(p, insn::Column{.cursor_id = 9, .column = 0, .dest = 1}).rfind("error: ", 0), 0u);
  // Column 5 lies outside the two columns of index i1, so it is refused, while the same number on
  // the ephemeral cursor 2 renders above. For the unknown cursor 9 just the prefix is compared,
  // which leaves its message free to change.
  EXPECT_EQ(render(p, insn::Column{.cursor_id = 1, .column = 5, .dest = 1}),
            "error: Internal error: column index out of bounds");

  // The trace line: fixed-width columns, the comment unpadded.
  auto line = insn_to_str(p, 3, insn::Integer{.value = 42, .dest = 1}, "", nullptr);
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "3     Integer            42    1     0                    0   r[1]=42");
}

// Builds a small program with a trigger attached, named by its sql text, which the listing shows
// as p4 of the call. Init sits at address 0 and Integer at 1, so calls start at address 2 and Halt
// follows them: with one call the program has four instructions, with none it has three.
std::shared_ptr<const PreparedProgram> subprogram(const std::string& sql, std::vector<insn::Program> calls = {}) {
  ProgramBuilder b(QueryMode::Normal, {}, std::make_shared<const schema::Trigger>(), true);
  b.prologue();
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 1, .dest = r});
  for (auto& c : calls) b.emit_insn(c);
  EXPECT_TRUE(b.epilogue(0).has_value());
  auto p = std::move(b).build_prepared_program(nullptr, 0, false, sql);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// The call shares ownership of the subprogram, so one program can be handed to several calls. The
// address in after belongs to the calling program, not to the called one, and must lie inside the
// caller.
insn::Program call(std::shared_ptr<const PreparedProgram> p, BranchOffset after) {
  return insn::Program{.param_registers = {}, .program = Subprogram::prepared(std::move(p)), .ignore_jump_target = after};
}

// Runs a program in EXPLAIN mode; returns "addr opcode" per row and checks
// the columns' kinds.
std::vector<std::string> explain(Built& b) {
  // The step limit ends the loop if a faulty listing never reports Done; the row comparison in the
  // caller then fails instead of the test hanging.
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto r = b.program.step(*b.state, nullptr, QueryMode::Explain);
    EXPECT_TRUE(r.has_value());
    if (!r || *r == StepResult::Done) break;
    EXPECT_EQ(*r, StepResult::Row);
    // A row is a range of registers: start is the first and n the count. Offset 0 holds the
    // address, 1 the opcode, 5 the p4 operand and 7 the comment. The first and last are checked
    // for kind on each row.
    auto [start, n] = *b.state->result_row;
    EXPECT_EQ(n, kExplainColumns.size());
    const auto& regs = b.state->registers;
    EXPECT_TRUE(regs[start].value().is_integer());
    EXPECT_TRUE(regs[start + 7].value().is_text());
    std::string row = fmt::format("{} {}", regs[start].value().as_integer(), regs[start + 1].value().to_string());
    // Calls get their p4 appended, giving rows such as "1 Program A". Without it the expected list
    // could not tell which subprogram a call leads to.
    if (row.ends_with("Program")) row += " " + regs[start + 5].value().to_string();
    out.push_back(row);
  }
  return out;
}

TEST(Explain, SubprogramsAreListedOnceBreadthFirst) {
  // main calls A twice and B; A calls C; B calls A again. Listing order:
  // main, A, B, C — each once, each from address 0.
  auto c = subprogram("C");
  // Callees must exist before their callers, so the programs are built from C upward. A and B use
  // offset 1 as the target, an address both of them have.
  auto a = subprogram("A", {call(c, BranchOffset::offset(1))});
  auto bp = subprogram("B", {call(a, BranchOffset::offset(1))});
  auto b = new_builder();
  // The label is taken before the calls because their common target is not known yet. It is bound
  // after the third call, so it resolves to address 4, the Halt.
  const BranchOffset next = b.allocate_label();
  b.emit_insn(call(a, next));
  b.emit_insn(call(bp, next));
  b.emit_insn(call(a, next));
  (void)b.preassign_label_to_next_insn(next);
  Built prog = finish(std::move(b));
  expect_jumps_inside(*prog.program.prepared);
  // The listing writes its columns into the registers, and rows are read up to start + 7. The
  // state is therefore made for eight registers, though main itself allocates none.
  prog.state = std::make_unique<ProgramState>(8, 0, nullptr);
  EXPECT_EQ(explain(prog), (std::vector<std::string>{
                               "0 Init", "1 Program A", "2 Program B", "3 Program A", "4 Halt", "5 Goto",  // main
                               "0 Init", "1 Integer", "2 Program C", "3 Halt",                           // A
                               "0 Init", "1 Integer", "2 Program A", "3 Halt",                           // B
                               "0 Init", "1 Integer", "2 Halt",                                          // C
                           }));
  // Reset lists again from the start.
  prog.state->reset();
  // 17 is the length of the full listing: 6 rows for main, 4 for A, 4 for B and 3 for C. Fewer
  // would mean that reset left the position, or the record of programs already listed, behind.
  EXPECT_EQ(explain(prog).size(), 17u);
}

TEST(Explain, QueryPlanRowsComeFromExplainInstructions) {
  auto b = new_builder(QueryMode::ExplainQueryPlan);
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 1, .dest = r});
  // The Integer is emitted ahead of the first Explain, yet the plan rows are expected to be
  // numbered from 1. Marking it constant is what this test relies on to keep it out of their way.
  b.mark_last_insn_constant();
  // Passing true makes this row the parent of those that follow until it is popped. SEARCH
  // therefore reports parent 1, and the sort row, emitted after the pop, is back at parent 0.
  b.emit_explain("SCAN t", true);
  b.emit_explain("SEARCH u USING INDEX i (a=?)", false);
  ASSERT_TRUE(b.pop_current_parent_explain().has_value());
  b.emit_explain("USE TEMP B-TREE FOR ORDER BY", false);
  Built prog = finish(std::move(b));
  expect_jumps_inside(*prog.program.prepared);
  // Four registers, one for each of the four values read from a plan row below.
  prog.state = std::make_unique<ProgramState>(4, 0, nullptr);
  std::vector<std::string> rows;
  for (;;) {
    auto s = prog.program.step(*prog.state, nullptr, QueryMode::ExplainQueryPlan);
    ASSERT_TRUE(s.has_value());
    if (*s == StepResult::Done) break;
    auto [start, n] = *prog.state->result_row;
    // The width is asserted before the registers are read, since a narrower row would make the
    // offsets below meaningless.
    ASSERT_EQ(n, kExplainQueryPlanColumns.size());
    const auto& regs = prog.state->registers;
    rows.push_back(fmt::format("{}|{}|{}|{}", regs[start].value().as_integer(), regs[start + 1].value().as_integer(),
                               regs[start + 2].value().as_integer(), regs[start + 3].value().to_string()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1|0|0|SCAN t", "2|1|0|SEARCH u USING INDEX i (a=?)",
                                            "3|0|0|USE TEMP B-TREE FOR ORDER BY"}));

  // Without Explain instructions the listing is empty.
  auto b2 = new_builder(QueryMode::ExplainQueryPlan);
  // The program still holds its ordinary instructions, so Done on the very first step shows that
  // they are skipped and not listed as plan rows.
  Built empty = finish(std::move(b2));
  empty.state = std::make_unique<ProgramState>(4, 0, nullptr);
  EXPECT_EQ(empty.program.step(*empty.state, nullptr, QueryMode::ExplainQueryPlan).value(), StepResult::Done);
}

// Captures what the program writes to standard error while it runs.
std::string run_traced(Built& b) {
  // The trace is switched on through the connection, so it has to be set before the run starts.
  b.program.connection->vdbe_trace.store(true);
  // Text already buffered for standard error would otherwise land in the temporary file and be
  // taken for trace output.
  std::fflush(stderr);
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/vdbe_trace_XXXXXX";
  const int fd = mkstemp(path);
  // Keeps a second descriptor for the real standard error, because dup2 closes the one it
  // replaces.
  const int saved = dup(2);
  dup2(fd, 2);
  auto rows = run(b);
  // Flushed while descriptor 2 still leads to the file; after the restore, buffered trace lines
  // would go to the terminal and be absent from the result.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // fd and the redirected descriptor share one file offset, which the trace has moved to the end.
  // Without rewinding, the first read would return nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  // Checked after the restore, so that a failed run cannot leave the rest of the test binary
  // writing to the temporary file.
  EXPECT_TRUE(rows.has_value());
  return out;
}

TEST(Explain, RegisterTraceShowsEachInstructionAndTheRegistersItChanged) {
  auto b = new_builder();
  const size_t r = b.alloc_registers(2);
  b.emit_insn(insn::Integer{.value = 7, .dest = r});
  b.emit_insn(insn::String8{.value = "hi", .dest = r + 1});
  b.emit_insn(insn::Integer{.value = 7, .dest = r});  // unchanged: no line
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
  Built prog = finish(std::move(b));
  const std::string out = run_traced(prog);
  // Lines appear in the order of execution, not of address: Init jumps to 6, and the Goto there
  // returns to 1. A register line comes right after the instruction that changed the value, so
  // address 3, which stores 7 over 7, has none. Rows without a comment keep their trailing spaces,
  // which the exact comparison needs.
  EXPECT_EQ(out,
            "VDBE Trace:\n"
            "0     Init               0     6     0                    0   Start at 6\n"
            "6     Goto               0     1     0                    0   \n"
            "1     Integer            7     1     0                    0   r[1]=7\n"
            "R[1] = 7\n"
            "2     String8            0     2     0     hi             0   r[2]='hi'\n"
            "R[2] = hi\n"
            "3     Integer            7     1     0                    0   r[1]=7\n"
            "4     ResultRow          1     2     0                    0   output=r[1..2]\n"
            "5     Halt               0     0     0                    0   \n");
}

}  // namespace
}  // namespace quarn_test
