// The last pass over a finished program: subroutine bodies stepped over by
// a Goto move to the end, jumps go straight through Gotos, and code no path
// reaches goes, as do Gotos to the next instruction. Each case builds a
// program by hand, compares its listing ("opcode p1 p2") and runs it: the
// rows must be what the program meant before the pass.
#include <functional>

#include <gtest/gtest.h>

#include "quarn_core/vdbe/explain.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

// One table entry. `body` runs between new_builder and finish and emits the program. The other
// members say what to expect once finish has returned it: `expected` is the whole listing, so a
// line's index there is that instruction's address, and `rows` is what a run yields.
struct Case {
  const char* name;
  std::function<void(ProgramBuilder&)> body;
  std::vector<std::string> expected;
  // A total that keeps growing over the rounds, so a round skipped, repeated or cut short shows in
  // each later row too.
  std::vector<int64_t> rows;  // each row one integer
};

// r1 counts down from 3; each round emits r2.
void count_down(ProgramBuilder& b, const std::function<void(ProgramBuilder&, BranchOffset next)>& round) {
  // On a fresh builder these are registers 1 and 2, in that order. The rounds below name 1 and 2
  // outright, so an allocation ahead of this line would make them work on the wrong registers.
  const size_t n = b.alloc_register(), out = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 3, .dest = n});
  // Cleared once, ahead of `top`, so the sum carries over from round to round: a round adding 10
  // yields 10, 20, 30, 40.
  b.emit_insn(insn::Integer{.value = 0, .dest = out});
  const BranchOffset top = b.allocate_label(), next = b.allocate_label();
  (void)b.preassign_label_to_next_insn(top);
  // The round starts at address 3, after Init and the two Integers. It may fall out of its end to
  // emit a row, or jump to `next` to go without one.
  round(b, next);
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  (void)b.preassign_label_to_next_insn(next);
  // Jumps while the register is above zero and then takes one off, so rounds run with 3, 2, 1 and
  // 0 in it: four rounds, not three. Two cases below yield only three rows because their last
  // round, at 0, emits none.
  b.emit_insn(insn::IfPos{.reg = n, .target_pc = top, .decrement_by = 1});
}

// A round that adds one `pad` times, then, while register 1 is positive,
// reaches the add of 100 through a chain of three Gotos, and otherwise
// goes to `next`.
void goto_chain(ProgramBuilder& b, BranchOffset next, size_t pad) {
  const BranchOffset hop1 = b.allocate_label(), hop2 = b.allocate_label(), odd = b.allocate_label();
  for (size_t i = 0; i < pad; ++i) b.emit_insn(insn::AddImm{.register_ = 2, .value = 1});
  // Taking nothing off makes this a plain test; the count belongs to the IfPos that closes the
  // loop.
  b.emit_insn(insn::IfPos{.reg = 1, .target_pc = hop1, .decrement_by = 0});
  // Taken only in the round where register 1 is 0. It passes over both the add of 100 and the
  // ResultRow, so this Goto has real work and stays in the listing.
  b.emit_insn(insn::Goto{.target_pc = next});
  (void)b.preassign_label_to_next_insn(hop1);
  // Reached only by the IfPos above, since the Goto before it does not fall through. Once that
  // jump leads straight to `odd`, no path comes here and both hops can go.
  b.emit_insn(insn::Goto{.target_pc = hop2});
  (void)b.preassign_label_to_next_insn(hop2);
  b.emit_insn(insn::Goto{.target_pc = odd});
  (void)b.preassign_label_to_next_insn(odd);
  b.emit_insn(insn::AddImm{.register_ = 2, .value = 100});
}

// Runs one table of programs through the same steps. The listing shows what the pass did to the
// code, and the rows show that the meaning survived; either check alone would let a wrong move
// through.
TEST(JumpThreading, ShortensPathsAndKeepsWhatTheyDo) {
  const std::vector<Case> cases = {
      {"a body stepped over in the loop moves to the end; its Gosub returns to the next instruction",
       [](ProgramBuilder& b) {
         count_down(b, [](ProgramBuilder& b, BranchOffset) {
           const size_t ret = b.alloc_register();
           const BranchOffset body = b.allocate_label(), skip = b.allocate_label(), call = b.allocate_label();
           // Leads to another Goto rather than straight to the call. With the body gone from
           // between them, both Gotos lead to what follows them, so both disappear and the Gosub
           // lands at 3, where the loop jumps.
           b.emit_insn(insn::Goto{.target_pc = call});
           (void)b.preassign_label_to_next_insn(body);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 10});
           // Without a fall through, nothing runs on from the body into the code after it, which
           // is what lets the body move. Compare the case below where this flag is true.
           b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = false});
           (void)b.preassign_label_to_next_insn(call);
           b.emit_insn(insn::Goto{.target_pc = skip});
           (void)b.preassign_label_to_next_insn(skip);
           b.emit_insn(insn::Gosub{.target_pc = body, .return_reg = ret});
         });
       },
       {"Init 0 7", "Integer 3 1", "Integer 0 2", "Gosub 3 8", "ResultRow 2 1", "IfPos 1 3", "Halt 0 0",
        "Goto 0 1", "AddImm 2 10", "Return 3 0"},
       {10, 20, 30, 40}},
      {"a chain of Gotos: the jump goes to its end, the Gotos left unreached go",
       [](ProgramBuilder& b) {
         // With one add of padding the IfPos sits at 4 and its target moves from 8 to 6 as the two
         // hops go. Rounds at 3, 2 and 1 add 101 each; the round at 0 adds 1 and emits nothing,
         // hence three rows.
         count_down(b, [](ProgramBuilder& b, BranchOffset next) { goto_chain(b, next, 1); });
       },
       {"Init 0 10", "Integer 3 1", "Integer 0 2", "AddImm 2 1", "IfPos 1 6", "Goto 0 8", "AddImm 2 100",
        "ResultRow 2 1", "IfPos 1 3", "Halt 0 0", "Goto 0 1"},
       {101, 202, 303}},
      {"a body that may fall through its Return stays; the loop's jump to a Goto goes past it; a block no path "
       "reaches goes, and with it the Goto over it",
       [](ProgramBuilder& b) {
         count_down(b, [](ProgramBuilder& b, BranchOffset) {
           const size_t ret = b.alloc_register();
           const BranchOffset body = b.allocate_label(), skip = b.allocate_label(), past = b.allocate_label();
           b.emit_insn(insn::Goto{.target_pc = skip});
           (void)b.preassign_label_to_next_insn(body);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 10});
           // The flag alone keeps the body in place here: it says control may run on into the
           // Gosub below, so that neighbour has to stay next to it. The Goto at 3 therefore stays
           // too, while the loop's jump skips it and goes to 6.
           b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = true});
           (void)b.preassign_label_to_next_insn(skip);
           b.emit_insn(insn::Gosub{.target_pc = body, .return_reg = ret});
           b.emit_insn(insn::Goto{.target_pc = past});
           // Placed behind a Goto with no label on it, so no path leads here. The large value
           // would stand out in the rows if it ever ran. With it gone, the Goto before it leads to
           // the next instruction and goes as well.
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 1000});
           (void)b.preassign_label_to_next_insn(past);
         });
       },
       {"Init 0 10", "Integer 3 1", "Integer 0 2", "Goto 0 6", "AddImm 2 10", "Return 3 0", "Gosub 3 4",
        "ResultRow 2 1", "IfPos 1 6", "Halt 0 0", "Goto 0 1"},
       {10, 20, 30, 40}},
      {"with no Goto to thread, what follows a Halt unjumped-to still goes, but for a Halt",
       [](ProgramBuilder& b) {
         count_down(b, [](ProgramBuilder& b, BranchOffset) {
           const BranchOffset on = b.allocate_label();
           // Jumps over the Halts while register 1 is positive. In the fourth round it is 0, the
           // program halts here, and the rows end at 3.
           b.emit_insn(insn::IfPos{.reg = 1, .target_pc = on, .decrement_by = 0});
           b.emit_insn(insn::Halt{});
           // As unreachable as the add after it, yet the expected listing keeps it: addresses 4
           // and 5 are both Halt.
           b.emit_insn(insn::Halt{});
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 1000});
           (void)b.preassign_label_to_next_insn(on);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 1});
         });
       },
       {"Init 0 10", "Integer 3 1", "Integer 0 2", "IfPos 1 6", "Halt 0 0", "Halt 0 0", "AddImm 2 1",
        "ResultRow 2 1", "IfPos 1 3", "Halt 0 0", "Goto 0 1"},
       {1, 2, 3}},
      {"two bodies back to back: the first Goto leads to the second, and the loop's jump to the first lands "
       "where the second led",
       [](ProgramBuilder& b) {
         count_down(b, [](ProgramBuilder& b, BranchOffset) {
           const size_t ret1 = b.alloc_register(), ret2 = b.alloc_register();
           const BranchOffset body1 = b.allocate_label(), over1 = b.allocate_label();
           const BranchOffset body2 = b.allocate_label(), over2 = b.allocate_label();
           b.emit_insn(insn::Goto{.target_pc = over1});
           (void)b.preassign_label_to_next_insn(body1);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 10});
           b.emit_insn(insn::Return{.return_reg = ret1, .can_fallthrough = false});
           (void)b.preassign_label_to_next_insn(over1);
           // `over1` lands on this Goto, so the first jump runs through it to the two Gosubs.
           // After both bodies move, neither Goto has anything to step over, and the loop jumps to
           // the first Gosub at 3.
           b.emit_insn(insn::Goto{.target_pc = over2});
           (void)b.preassign_label_to_next_insn(body2);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 100});
           b.emit_insn(insn::Return{.return_reg = ret2, .can_fallthrough = false});
           (void)b.preassign_label_to_next_insn(over2);
           b.emit_insn(insn::Gosub{.target_pc = body1, .return_reg = ret1});
           // Both bodies run each round, 10 and then 100, so a row grows by 110. The listing puts
           // the bodies at 9 and 11, in the order they were built.
           b.emit_insn(insn::Gosub{.target_pc = body2, .return_reg = ret2});
         });
       },
       {"Init 0 8", "Integer 3 1", "Integer 0 2", "Gosub 3 9", "Gosub 4 11", "ResultRow 2 1", "IfPos 1 3",
        "Halt 0 0", "Goto 0 1", "AddImm 2 10", "Return 3 0", "AddImm 2 100", "Return 4 0"},
       {110, 220, 330, 440}},
      {"a body inside a moved body moves with it and keeps its Goto",
       [](ProgramBuilder& b) {
         count_down(b, [](ProgramBuilder& b, BranchOffset) {
           // Two registers are needed because the calls nest: the inner Gosub runs while the outer
           // return address is still waiting in its own register.
           const size_t outer_ret = b.alloc_register(), inner_ret = b.alloc_register();
           const BranchOffset outer = b.allocate_label(), over_outer = b.allocate_label();
           const BranchOffset inner = b.allocate_label(), over_inner = b.allocate_label();
           b.emit_insn(insn::Goto{.target_pc = over_outer});
           (void)b.preassign_label_to_next_insn(outer);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 10});
           // Lies inside the outer body, so it travels along with its target rewritten: the body
           // now starts at 8, this Goto is at 9 and leads to the inner Gosub at 12.
           b.emit_insn(insn::Goto{.target_pc = over_inner});
           (void)b.preassign_label_to_next_insn(inner);
           b.emit_insn(insn::AddImm{.register_ = 2, .value = 100});
           b.emit_insn(insn::Return{.return_reg = inner_ret, .can_fallthrough = false});
           (void)b.preassign_label_to_next_insn(over_inner);
           b.emit_insn(insn::Gosub{.target_pc = inner, .return_reg = inner_ret});
           b.emit_insn(insn::Return{.return_reg = outer_ret, .can_fallthrough = false});
           (void)b.preassign_label_to_next_insn(over_outer);
           b.emit_insn(insn::Gosub{.target_pc = outer, .return_reg = outer_ret});
         });
       },
       {"Init 0 7", "Integer 3 1", "Integer 0 2", "Gosub 3 8", "ResultRow 2 1", "IfPos 1 3", "Halt 0 0",
        "Goto 0 1", "AddImm 2 10", "Goto 0 12", "AddImm 2 100", "Return 4 0", "Gosub 4 10", "Return 3 0"},
       {110, 220, 330, 440}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder for each case, so register and address numbering start over. finish takes it
    // by move, and it is not used after that.
    auto b = new_builder();
    c.body(b);
    Built prog = finish(std::move(b));
    EXPECT_EQ(listing(*prog.program.prepared, false), c.expected);
    auto rows = run(prog);
    // Stops before an error result is dereferenced. Being an ASSERT, it leaves the whole test, so
    // later cases do not run; the EXPECTs around it let the loop go on.
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.at(0).as_integer());
    EXPECT_EQ(got, c.rows);
  }
}

// Only the length differs from the table's case, so the listing is checked at the lines the pass
// changes instead of being spelled out in full.
TEST(JumpThreading, AProgramPastThePassRoomOnTheStackThreadsTheSame) {
  // The chain of Gotos above behind 200 instructions: the pass's address
  // maps then live on the heap.
  constexpr size_t kPad = 200;
  auto b = new_builder();
  count_down(b, [](ProgramBuilder& b, BranchOffset next) { goto_chain(b, next, kPad); });
  Built prog = finish(std::move(b));
  const auto lines = listing(*prog.program.prepared, false);
  // The padding plus ten: Init, two Integers, IfPos, Goto, the add of 100, ResultRow, the closing
  // IfPos, Halt and Goto. Two more would mean the hops were left in.
  ASSERT_EQ(lines.size(), kPad + 10);
  // Three instructions, the padding, then the IfPos and its Goto come first, which puts the add at
  // 205.
  const size_t odd = 3 + kPad + 2;
  EXPECT_EQ(lines[3 + kPad], "IfPos 1 " + std::to_string(odd));
  EXPECT_EQ(lines[odd], "AddImm 2 100");
  auto rows = run(prog);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  std::vector<int64_t> got;
  for (const auto& r : *rows) got.push_back(r.at(0).as_integer());
  // Each of the three emitting rounds adds 200 and then 100.
  EXPECT_EQ(got, (std::vector<int64_t>{300, 600, 900}));
}

TEST(JumpThreading, ManyBodiesAllMoveInTheirOrder) {
  // More bodies than a statement usually has, each stepped over by its own
  // Goto and called once a round.
  constexpr size_t kBodies = 6;
  auto b = new_builder();
  count_down(b, [](ProgramBuilder& b, BranchOffset) {
    std::vector<BranchOffset> bodies;
    for (size_t k = 0; k < kBodies; ++k) {
      // One register per body, taken in order after the loop's two, so body k returns through
      // register 3 + k. The Gosubs and the expected lines below count on that.
      const size_t ret = b.alloc_register();
      const BranchOffset body = b.allocate_label(), over = b.allocate_label();
      b.emit_insn(insn::Goto{.target_pc = over});
      (void)b.preassign_label_to_next_insn(body);
      b.emit_insn(insn::AddImm{.register_ = 2, .value = static_cast<int64_t>(k + 1)});
      b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = false});
      (void)b.preassign_label_to_next_insn(over);
      bodies.push_back(body);
    }
    // The calls come after all the bodies, so each `over` but the last lands on the next body's
    // Goto, and the last on the first Gosub. The jumps over the bodies thus form one chain of six.
    for (size_t k = 0; k < kBodies; ++k) b.emit_insn(insn::Gosub{.target_pc = bodies[k], .return_reg = 3 + k});
  });
  Built prog = finish(std::move(b));
  // The kept part: Init, two Integers, the Gosubs, ResultRow, IfPos, Halt, Goto.
  const size_t kept = 3 + kBodies + 4;
  std::vector<std::string> expected = {"Init 0 " + std::to_string(kept - 1), "Integer 3 1", "Integer 0 2"};
  for (size_t k = 0; k < kBodies; ++k) {
    // Moved bodies are two instructions long and start right behind the kept part, so with 13
    // kept, body 0 is at 13, body 1 at 15 and body 5 at 23.
    expected.push_back("Gosub " + std::to_string(3 + k) + " " + std::to_string(kept + 2 * k));
  }
  for (const char* line : {"ResultRow 2 1", "IfPos 1 3", "Halt 0 0", "Goto 0 1"}) expected.emplace_back(line);
  for (size_t k = 0; k < kBodies; ++k) {
    expected.push_back("AddImm 2 " + std::to_string(k + 1));
    expected.push_back("Return " + std::to_string(3 + k) + " 0");
  }
  EXPECT_EQ(listing(*prog.program.prepared, false), expected);
  auto rows = run(prog);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  std::vector<int64_t> got;
  for (const auto& r : *rows) got.push_back(r.at(0).as_integer());
  // A round adds 1 through 6, which is 21.
  EXPECT_EQ(got, (std::vector<int64_t>{21, 42, 63, 84}));
}

TEST(JumpThreading, ProgramsAtTheEdgeOfTheMarksRoomStayAsTheyAre) {
  // A program the pass leaves as it is, its last instruction a Goto: at 512
  // instructions that Goto's mark falls one past the room for 512.
  for (const size_t n : {511, 512, 513}) {
    SCOPED_TRACE(n);
    // The other seven are Init, two Integers, ResultRow, IfPos, Halt and Goto. For 512 that leaves
    // 505 adds, and rows of 505, 1010, 1515 and 2020.
    const size_t pad = n - 7;
    auto b = new_builder();
    count_down(b, [&](ProgramBuilder& b, BranchOffset) {
      for (size_t i = 0; i < pad; ++i) b.emit_insn(insn::AddImm{.register_ = 2, .value = 1});
    });
    Built prog = finish(std::move(b));
    const auto lines = listing(*prog.program.prepared, false);
    // Nothing in this program is unreachable or jumps to a Goto but Init, so the built size must
    // come out unchanged; the loop's steps around 512 depend on it.
    ASSERT_EQ(lines.size(), n);
    EXPECT_EQ(lines.back(), "Goto 0 1");
    auto rows = run(prog);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.at(0).as_integer());
    const auto p = static_cast<int64_t>(pad);
    EXPECT_EQ(got, (std::vector<int64_t>{p, 2 * p, 3 * p, 4 * p}));
  }
}

TEST(JumpThreading, ACycleOfGotosStillBuilds) {
  // A program that never ends is the author's; building it must end.
  auto b = new_builder();
  const BranchOffset a = b.allocate_label(), c = b.allocate_label();
  (void)b.preassign_label_to_next_insn(a);
  b.emit_insn(insn::Goto{.target_pc = c});
  (void)b.preassign_label_to_next_insn(c);
  b.emit_insn(insn::Goto{.target_pc = a});
  // Returning from this call is the real check: following the two Gotos from one to the other has
  // no end by itself. The program is deliberately not run, as it would loop forever.
  Built prog = finish(std::move(b));
  EXPECT_FALSE(prog.program.prepared->insns.empty());
}

}  // namespace
}  // namespace quarn_test
