// The interpreter loop and the control-flow instructions: hand-built
// programs run to the end, I/O suspension through a stand-in handler, the
// interrupt sources, busy, and the program state's own rules.
#include <atomic>

#include <gtest/gtest.h>

#include "../test_values.h"
#include "quarn_core/vdbe/handler_table.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

std::vector<int64_t> ints(const std::vector<std::vector<Value>>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.at(0).is_integer() ? r[0].as_integer() : -999);
  return out;
}

// r = start; loop: output r; IfPos r -> loop (decrement 1).
TEST(ControlFlow, IfPosCountsDownAndLeavesZero) {
  auto b = new_builder();
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 3, .dest = r});
  BranchOffset loop = b.allocate_label();
  ASSERT_TRUE(b.preassign_label_to_next_insn(loop));
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  b.emit_insn(insn::IfPos{.reg = r, .target_pc = loop, .decrement_by = 1});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  Built p = finish(std::move(b));
  EXPECT_EQ(ints(run(p).value()), (std::vector<int64_t>{3, 2, 1, 0, 0}));
}

TEST(ControlFlow, SingleRegisterJumpsFollowTheirTables) {
  struct Row {
    const char* name;
    std::function<Insn(size_t reg, BranchOffset target)> make;
    Value value;
    bool jumps;
  };
  auto If = [](bool jin) { return [=](size_t r, BranchOffset t) -> Insn { return insn::If{r, t, jin}; }; };
  auto IfNot = [](bool jin) { return [=](size_t r, BranchOffset t) -> Insn { return insn::IfNot{r, t, jin}; }; };
  auto IfNeg = [](size_t r, BranchOffset t) -> Insn { return insn::IfNeg{r, t}; };
  auto IsNull = [](size_t r, BranchOffset t) -> Insn { return insn::IsNull{r, t}; };
  auto NotNull = [](size_t r, BranchOffset t) -> Insn { return insn::NotNull{r, t}; };
  auto Djz = [](size_t r, BranchOffset t) -> Insn { return insn::DecrJumpZero{r, t}; };
  const Row rows[] = {
      {"If abc", If(false), T("abc"), false},   {"If '1'", If(false), T("1"), true},
      {"If 0.0", If(false), R(0.0), false},     {"If -0.0", If(false), R(-0.0), false},
      {"If NULL", If(false), N(), false},       {"If NULL jin", If(true), N(), true},
      {"IfNot 0", IfNot(false), I(0), true},    {"IfNot NULL", IfNot(false), N(), false},
      // Integers and NULL are decided in the loop, everything else by the
      // handler: both ways must agree on the sense and on the NULL rule.
      {"If 7", If(false), I(7), true},          {"If min", If(false), I(INT64_MIN), true},
      {"If 0 jin", If(true), I(0), false},      {"IfNot 7", IfNot(false), I(7), false},
      {"IfNot 0 jin", IfNot(true), I(0), true}, {"IfNot NULL jin", IfNot(true), N(), true},
      {"IfNot 0.5", IfNot(false), R(0.5), false}, {"IfNot 'x'", IfNot(false), T("x"), true},
      {"IfNeg '-5'", IfNeg, T("-5"), false},    {"IfNeg -0.5", IfNeg, R(-0.5), true},
      {"IsNull NULL", IsNull, N(), true},       {"NotNull ''", NotNull, T(""), true},
      {"DecrJumpZero 1", Djz, I(1), true},      {"DecrJumpZero 0", Djz, I(0), false},
      {"DecrJumpZero min", Djz, I(INT64_MIN), false},
  };
  for (const auto& row : rows) {
    auto b = new_builder();
    const size_t r = b.alloc_registers(2);
    emit_load(b, row.value, r);
    b.emit_insn(insn::Integer{.value = 0, .dest = r + 1});
    BranchOffset yes = b.allocate_label();
    b.emit_insn(row.make(r, yes));
    BranchOffset out = b.allocate_label();
    b.emit_insn(insn::Goto{.target_pc = out});
    ASSERT_TRUE(b.preassign_label_to_next_insn(yes));
    b.emit_insn(insn::Integer{.value = 1, .dest = r + 1});
    ASSERT_TRUE(b.preassign_label_to_next_insn(out));
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
    Built p = finish(std::move(b));
    auto result = run(p);
    ASSERT_TRUE(result) << row.name << ": " << result.error().to_string();
    EXPECT_EQ((*result)[0][1].as_integer(), row.jumps ? 1 : 0) << row.name;
    if (std::string(row.name) == "DecrJumpZero 0") {
      EXPECT_EQ((*result)[0][0].as_integer(), -1);
    }
    if (std::string(row.name) == "DecrJumpZero min") {
      EXPECT_EQ((*result)[0][0].as_integer(), INT64_MIN);
    }
  }
}

// Integer, Add and the truth jumps run in the loop itself: a register past
// the file fails as their handlers fail, never a read or write past it;
// an Add that overflows is the handler's, which turns it real.
TEST(ControlFlow, LoopArithmeticAndTruthJumpsKeepTheirHandlersRules) {
  struct Row {
    const char* name;
    std::function<void(ProgramBuilder&, size_t in, size_t far)> emit;
    std::string answer;  // the first register shown, or part of the error
  };
  const std::string outside = "outside the register file";
  const BranchOffset next = BranchOffset::offset(0);
  const Row rows[] = {
      {"Integer far", [](ProgramBuilder& b, size_t, size_t far) { b.emit_insn(insn::Integer{.value = 1, .dest = far}); },
       outside},
      {"Add far", [](ProgramBuilder& b, size_t in, size_t far) { b.emit_insn(insn::Add{.lhs = in, .rhs = far, .dest = in}); },
       outside},
      {"Add into far", [](ProgramBuilder& b, size_t in, size_t far) { b.emit_insn(insn::Add{.lhs = in, .rhs = in, .dest = far}); },
       outside},
      {"IfNot far", [&](ProgramBuilder& b, size_t, size_t far) { b.emit_insn(insn::IfNot{far, next, false}); }, outside},
      {"If far", [&](ProgramBuilder& b, size_t, size_t far) { b.emit_insn(insn::If{far, next, true}); }, outside},
      {"Add", [](ProgramBuilder& b, size_t in, size_t) { b.emit_insn(insn::Add{.lhs = in, .rhs = in, .dest = in}); }, "6"},
      {"Add overflowing",
       [](ProgramBuilder& b, size_t in, size_t) {
         b.emit_insn(insn::Integer{.value = INT64_MAX, .dest = in + 1});
         b.emit_insn(insn::Add{.lhs = in, .rhs = in + 1, .dest = in});
       },
       "9.22337203685478e+18"},
      {"Integer over text",
       [](ProgramBuilder& b, size_t in, size_t) {
         b.emit_insn(insn::String8{.value = "abc", .dest = in});
         b.emit_insn(insn::Integer{.value = -4, .dest = in});
       },
       "-4"},
  };
  for (const auto& row : rows) {
    auto b = new_builder();
    const size_t in = b.alloc_registers(2);
    b.emit_insn(insn::Integer{.value = 3, .dest = in});
    row.emit(b, in, in + 1000);
    b.emit_insn(insn::ResultRow{.start_reg = in, .count = 1});
    Built p = finish(std::move(b));
    auto result = run(p);
    if (row.answer == outside) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_NE(result.error().to_string().find(outside), std::string::npos) << row.name << ": " << result.error().to_string();
      continue;
    }
    ASSERT_TRUE(result) << row.name << ": " << result.error().to_string();
    ASSERT_EQ(result->size(), 1u) << row.name;
    EXPECT_EQ(result->at(0).at(0).to_string(), row.answer) << row.name;
  }
}

// The six comparison jumps decide two integers in the loop itself: each
// over smaller, equal and larger operands (the ends of the range too); an
// operand past the register file fails as the handler fails, never a read
// past it.
TEST(ControlFlow, IntegerComparisonsJumpByTheirOrder) {
  using Make = std::function<Insn(size_t, size_t, BranchOffset)>;
  auto make = []<class T>(T) -> Make {
    return [](size_t l, size_t r, BranchOffset t) -> Insn {
      return T{.lhs = l, .rhs = r, .target_pc = t, .flags = {}, .collation = std::nullopt};
    };
  };
  struct Op {
    const char* name;
    Make make;
    bool less, equal, greater;  // whether it jumps
  };
  const Op ops[] = {
      {"Eq", make(insn::Eq{}), false, true, false}, {"Ne", make(insn::Ne{}), true, false, true},
      {"Lt", make(insn::Lt{}), true, false, false}, {"Le", make(insn::Le{}), true, true, false},
      {"Gt", make(insn::Gt{}), false, false, true}, {"Ge", make(insn::Ge{}), false, true, true},
  };
  const std::pair<int64_t, int64_t> operands[] = {{1, 2}, {5, 5}, {3, -4}, {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MAX}};
  for (const Op& op : ops) {
    for (const auto& [a, c] : operands) {
      for (const bool far : {false, true}) {
        const std::string what = fmt::format("{} {} {}{}", a, op.name, c, far ? ", far" : "");
        auto b = new_builder();
        const size_t r = b.alloc_registers(3);
        b.emit_insn(insn::Integer{.value = a, .dest = r});
        b.emit_insn(insn::Integer{.value = c, .dest = r + 1});
        b.emit_insn(insn::Integer{.value = 0, .dest = r + 2});
        BranchOffset yes = b.allocate_label();
        b.emit_insn(op.make(r, far ? r + 1000 : r + 1, yes));
        BranchOffset out = b.allocate_label();
        b.emit_insn(insn::Goto{.target_pc = out});
        ASSERT_TRUE(b.preassign_label_to_next_insn(yes));
        b.emit_insn(insn::Integer{.value = 1, .dest = r + 2});
        ASSERT_TRUE(b.preassign_label_to_next_insn(out));
        b.emit_insn(insn::ResultRow{.start_reg = r + 2, .count = 1});
        Built p = finish(std::move(b));
        auto result = run(p);
        if (far) {
          ASSERT_FALSE(result) << what;
          EXPECT_NE(result.error().to_string().find("outside the register file"), std::string::npos) << what;
          continue;
        }
        ASSERT_TRUE(result) << what << ": " << result.error().to_string();
        const bool jumps = a < c ? op.less : a == c ? op.equal : op.greater;
        EXPECT_EQ(ints(*result), (std::vector<int64_t>{jumps ? 1 : 0})) << what;
      }
    }
  }
}

// Each program ends in the error its instruction raises.
TEST(ControlFlow, MisusedRegistersFailWithTheirMessages) {
  struct Row {
    std::function<void(ProgramBuilder&, size_t)> emit;
    const char* message;
  };
  const Row rows[] = {
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::Real{.value = 2.5, .dest = r});
         b.emit_insn(insn::IfPos{.reg = r, .target_pc = BranchOffset::offset(0), .decrement_by = 1});
       },
       "IfPos: the value in the register is not an integer"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::String8{.value = "x", .dest = r});
         b.emit_insn(insn::Return{.return_reg = r, .can_fallthrough = false});
       },
       "Return register is not an integer"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::Compare{.start_reg_a = r, .start_reg_b = r + 1, .count = 1, .key_info = {KeyInfo{}}});
         // Both jumps lead to the second one, which finds no outcome left.
         const BranchOffset second = BranchOffset::offset(b.offset() + 1);
         b.emit_insn(insn::Jump{second, second, second});
         b.emit_insn(insn::Jump{second, second, second});
       },
       "Jump without compare"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::Compare{.start_reg_a = r, .start_reg_b = r, .count = 1, .key_info = {KeyInfo{}}});
       },
       "Compare registers overlap"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::Affinity{.start_reg = r, .count = 2, .affinities = "C"});
       },
       "Affinity: the length of affinities does not match the count"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::String8{.value = "x", .dest = r});
         b.emit_insn(insn::DecrJumpZero{.reg = r, .target_pc = BranchOffset::offset(0)});
       },
       "datatype mismatch"},
      {[](ProgramBuilder& b, size_t r) {
         b.emit_insn(insn::RegCopyOffset{.src = r, .base = r, .offset_reg = r + 1});
         b.emit_insn(insn::Integer{.value = 100, .dest = r + 1});
         b.emit_insn(insn::RegCopyOffset{.src = r, .base = r, .offset_reg = r + 1});
       },
       "RegCopyOffset: destination register 101 out of bounds (max 3)"},
      {[](ProgramBuilder& b, size_t) { b.emit_insn(insn::Halt{.err_code = 1299, .description = "t.a"}); },
       "NOT NULL constraint failed: t.a (19)"},
  };
  for (const auto& row : rows) {
    auto b = new_builder();
    const size_t r = b.alloc_registers(2);
    row.emit(b, r);
    Built p = finish(std::move(b));
    auto result = run(p);
    ASSERT_FALSE(result) << row.message;
    EXPECT_EQ(result.error().text(), row.message);
  }
}

// r1 = Gosub target; Once blocks; a coroutine yields 1, 2 then ends.
TEST(ControlFlow, SubroutinesOnceAndCoroutines) {
  auto b = new_builder();
  const size_t ret = b.alloc_register(), val = b.alloc_register(), yield = b.alloc_register();
  BranchOffset sub = b.allocate_label(), after_sub = b.allocate_label();
  BranchOffset loop = b.allocate_label(), once_skip = b.allocate_label(), done = b.allocate_label();
  // Run the loop twice; the Once block inside runs only the first time.
  b.emit_insn(insn::Integer{.value = 2, .dest = val});
  ASSERT_TRUE(b.preassign_label_to_next_insn(loop));
  b.emit_insn(insn::Once{.target_pc_when_reentered = once_skip});
  b.emit_insn(insn::Gosub{.target_pc = sub, .return_reg = ret});
  ASSERT_TRUE(b.preassign_label_to_next_insn(once_skip));
  b.emit_insn(insn::IfPos{.reg = val, .target_pc = loop, .decrement_by = 1});
  // Coroutine: yields 10 and 20 in r[val].
  BranchOffset co_start = b.allocate_label(), co_def = b.allocate_label();
  b.emit_insn(insn::InitCoroutine{.yield_reg = yield, .jump_on_definition = co_def, .start_offset = co_start});
  ASSERT_TRUE(b.preassign_label_to_next_insn(co_start));
  b.emit_insn(insn::Integer{.value = 10, .dest = val});
  b.emit_insn(insn::Yield{.yield_reg = yield, .end_offset = BranchOffset::placeholder()});
  b.emit_insn(insn::Integer{.value = 20, .dest = val});
  b.emit_insn(insn::Yield{.yield_reg = yield, .end_offset = BranchOffset::placeholder()});
  b.emit_insn(insn::EndCoroutine{.yield_reg = yield});
  ASSERT_TRUE(b.preassign_label_to_next_insn(co_def));
  BranchOffset consume = b.allocate_label();
  ASSERT_TRUE(b.preassign_label_to_next_insn(consume));
  b.emit_insn(insn::Yield{.yield_reg = yield, .end_offset = done});
  b.emit_insn(insn::ResultRow{.start_reg = val, .count = 1});
  b.emit_insn(insn::Goto{.target_pc = consume});
  ASSERT_TRUE(b.preassign_label_to_next_insn(sub));
  b.emit_insn(insn::Integer{.value = 7, .dest = val + 0});
  b.emit_insn(insn::ResultRow{.start_reg = val, .count = 1});
  b.emit_insn(insn::Integer{.value = 2, .dest = val});
  b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = false});
  ASSERT_TRUE(b.preassign_label_to_next_insn(after_sub));
  ASSERT_TRUE(b.preassign_label_to_next_insn(done));
  Built p = finish(std::move(b));
  EXPECT_EQ(ints(run(p).value()), (std::vector<int64_t>{7, 10, 20}));
  // After a reset the Once block runs again.
  p.state->reset();
  EXPECT_EQ(ints(run(p).value()), (std::vector<int64_t>{7, 10, 20}));
}

TEST(ControlFlow, OffsetLimitAndAddImmWrap) {
  struct Row {
    int64_t limit, offset, combined;
  };
  const Row rows[] = {{10, -5, 10}, {0, 3, -1}, {INT64_MAX, 1, -1}, {5, 2, 7}};
  for (const auto& row : rows) {
    auto b = new_builder();
    const size_t r = b.alloc_registers(3);
    b.emit_insn(insn::Integer{.value = row.limit, .dest = r});
    b.emit_insn(insn::Integer{.value = row.offset, .dest = r + 1});
    b.emit_insn(insn::OffsetLimit{.limit_reg = r, .combined_reg = r + 2, .offset_reg = r + 1});
    b.emit_insn(insn::ResultRow{.start_reg = r + 2, .count = 1});
    Built p = finish(std::move(b));
    EXPECT_EQ(ints(run(p).value()), std::vector<int64_t>{row.combined});
  }
  auto b = new_builder();
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{.value = INT64_MAX, .dest = r});
  b.emit_insn(insn::AddImm{.register_ = r, .value = 1});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  Built p = finish(std::move(b));
  EXPECT_EQ(ints(run(p).value()), std::vector<int64_t>{INT64_MIN});
}

TEST(ControlFlow, YieldClearsTheJsonSubtypeOfItsRegisters) {
  auto b = new_builder();
  const size_t y = b.alloc_register(), v = b.alloc_register();
  BranchOffset start = b.allocate_label(), def = b.allocate_label(), end = b.allocate_label();
  b.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = def, .start_offset = start});
  ASSERT_TRUE(b.preassign_label_to_next_insn(start));
  b.emit_insn(insn::Noop{});
  b.emit_insn(insn::Yield{.yield_reg = y, .end_offset = end, .subtype_clear_start_reg = v, .subtype_clear_count = 1});
  b.emit_insn(insn::EndCoroutine{.yield_reg = y});
  ASSERT_TRUE(b.preassign_label_to_next_insn(def));
  b.emit_insn(insn::Yield{.yield_reg = y, .end_offset = end});
  b.emit_insn(insn::ResultRow{.start_reg = v, .count = 1});
  ASSERT_TRUE(b.preassign_label_to_next_insn(end));
  Built p = finish(std::move(b));
  p.state->registers[v].set_text("{}", TextSubtype::Json);
  auto rows = run(p).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text().subtype, TextSubtype::Text);
}

// Affinity leaves a row of values of their columns' kinds as it is and
// converts the rest, whichever of the row's values needs it: a kept value
// before a converted one must not stop the conversion.
TEST(ControlFlow, AffinityConvertsOnlyWhatIsNotOfItsKind) {
  const uint8_t bytes[] = {1, 2};
  struct Case {
    const char* letters;
    Value in0, in1;
    const char* out;  // each value's kind and text
  };
  const Case cases[] = {
      {"DD", Value::integer(5), Value::integer(6), "i:5 i:6"},
      {"DD", Value::integer(5), Value::text("7"), "i:5 i:7"},
      {"DB", Value::text("8"), Value::integer(6), "i:8 t:6"},
      {"EA", Value::integer(2), Value::blob(std::span<const uint8_t>(bytes)), "r:2.0 b:"},
      {"CE", Value::text("1.5"), Value::real(2.0), "r:1.5 r:2.0"},
      {"DB", Value(), Value::text("x"), "n: t:x"},
      {"BC", Value::text("y"), Value::text("z"), "t:y t:z"},
  };
  auto kind = [](const Value& v) {
    return std::string(v.is_null() ? "n:" : v.is_integer() ? "i:" : v.is_float() ? "r:" : v.is_text() ? "t:" : "b:") +
           (v.is_blob() || v.is_null() ? "" : v.to_string());
  };
  for (const Case& c : cases) {
    auto b = new_builder();
    const size_t r = b.alloc_registers(2);
    b.emit_insn(insn::Affinity{.start_reg = r, .count = 2, .affinities = c.letters});
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
    Built p = finish(std::move(b));
    p.state->registers[r].set_value(c.in0);
    p.state->registers[r + 1].set_value(c.in1);
    auto rows = run(p).value();
    ASSERT_EQ(rows.size(), 1u) << c.letters;
    EXPECT_EQ(kind(rows[0][0]) + " " + kind(rows[0][1]), c.out) << c.letters << " " << c.out;
  }
}

// A Copy leaves the source as it was and gives the destination its own
// bytes, whatever it held before (a blob over a text, a number, a longer
// blob; a copy onto itself).
TEST(ControlFlow, CopiedBlobsOwnTheirBytes) {
  const uint8_t hash[] = {9, 8, 7, 6, 5};
  const uint8_t longer[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Value blob = Value::blob(std::span<const uint8_t>(hash));
  const Value befores[] = {Value::text("old"), Value::integer(3), Value::blob(std::span<const uint8_t>(longer)), Value()};
  for (const Value& before : befores) {
    auto b = new_builder();
    const size_t r = b.alloc_registers(2);
    b.emit_insn(insn::Copy{.src_reg = r, .dst_reg = r + 1, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = r, .dst_reg = r, .extra_amount = 0});
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
    Built p = finish(std::move(b));
    p.state->registers[r].set_value(blob);
    p.state->registers[r + 1].set_value(before);
    auto rows = run(p).value();
    ASSERT_EQ(rows.size(), 1u) << before.to_string();
    EXPECT_EQ(rows[0][0], blob) << before.to_string();
    EXPECT_EQ(rows[0][1], blob) << before.to_string();
    ASSERT_TRUE(p.state->registers[r + 1].value().is_blob());
    EXPECT_NE(p.state->registers[r + 1].value().as_blob().data(), p.state->registers[r].value().as_blob().data());
  }
}

// ---- I/O suspension, through a stand-in handler in the Noop slot.

struct FakeIo {
  static inline int calls = 0;
  static inline std::vector<io::Completion> script;  // returned in order, then Step
  static Result<InsnStep> handler(const Program&, ProgramState& s, const Insn&, const std::shared_ptr<storage::Pager>&) {
    ++calls;
    if (!script.empty()) {
      io::Completion c = script.front();
      script.erase(script.begin());
      if (c.type() == io::CompletionType::Yield && c.is_empty()) return InsnStep::io_yield();
      return InsnStep::io(s, c);
    }
    s.pc += 1;
    return InsnStep::step();
  }
};

struct NoopOverride {
  InsnHandler old;
  explicit NoopOverride(InsnHandler h) : old(replace_handler(insn::Noop::kNumber, h)) {}
  ~NoopOverride() { replace_handler(insn::Noop::kNumber, old); }
};

Built noop_program() {
  auto b = new_builder();
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Noop{});
  b.emit_insn(insn::Integer{.value = 1, .dest = r});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  return finish(std::move(b));
}

TEST(Interpreter, IoSuspensionAndResumption) {
  NoopOverride guard(&FakeIo::handler);
  std::atomic<int> woken{0};
  io::Waker waker{[&] { woken++; }, &woken};

  // A completion that has already finished runs the instruction again
  // within the same step.
  FakeIo::calls = 0;
  io::Completion done = io::Completion::new_write([](io::WriteOutcome) {});
  done.complete(0);
  FakeIo::script = {done};
  Built p = noop_program();
  EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::Row);
  EXPECT_EQ(FakeIo::calls, 2);
  EXPECT_EQ(woken.load(), 1);

  // A pending completion returns IO; the waker fires when it finishes.
  FakeIo::calls = 0;
  woken = 0;
  io::Completion pending = io::Completion::new_write([](io::WriteOutcome) {});
  FakeIo::script = {pending};
  Built q = noop_program();
  EXPECT_EQ(q.program.step(*q.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::IO);
  EXPECT_EQ(q.program.step(*q.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::IO);
  EXPECT_EQ(woken.load(), 0);
  pending.complete(0);
  EXPECT_GE(woken.load(), 1);
  EXPECT_EQ(q.program.step(*q.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::Row);
  EXPECT_EQ(FakeIo::calls, 2);

  // IO without a completion yields and wakes at once.
  woken = 0;
  FakeIo::script = {io::Completion()};
  Built y = noop_program();
  EXPECT_EQ(y.program.step(*y.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::IoYield);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(y.program.step(*y.state, nullptr, QueryMode::Normal, &waker).value(), StepResult::Row);

  // A failed completion fails the next step with the completion error.
  io::Completion failed = io::Completion::new_write([](io::WriteOutcome) {});
  FakeIo::script = {failed};
  Built f = noop_program();
  EXPECT_EQ(f.program.step(*f.state, nullptr, QueryMode::Normal).value(), StepResult::IO);
  failed.error(CompletionError::aborted());
  auto r = f.program.step(*f.state, nullptr, QueryMode::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::CompletionError);
  EXPECT_EQ(f.state->execution_state, ProgramExecutionState::Failed);
}

Result<InsnStep> busy_handler(const Program&, ProgramState&, const Insn&, const std::shared_ptr<storage::Pager>&) {
  return Err(TolveError::busy());
}
Result<InsnStep> busy_snapshot_handler(const Program&, ProgramState&, const Insn&,
                                       const std::shared_ptr<storage::Pager>&) {
  return Err(TolveError(TolveError::Kind::BusySnapshot));
}

TEST(Interpreter, BusyLeavesTheProgramWhereItStopped) {
  {
    NoopOverride guard(&busy_handler);
    Built p = noop_program();
    EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal).value(), StepResult::Busy);
    EXPECT_EQ(p.state->pc, 1u);
    EXPECT_EQ(p.state->execution_state, ProgramExecutionState::Running);
  }
  NoopOverride guard(&busy_snapshot_handler);
  Built p = noop_program();
  EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal).value(), StepResult::Busy);
  // With a transaction open it is an error.
  Built q = noop_program();
  q.program.connection->set_tx_state(TransactionState::read());
  auto r = q.program.step(*q.state, nullptr, QueryMode::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::BusySnapshot);
}

TEST(Interpreter, InterruptsDeadlinesAndClosedConnections) {
  {
    Built p = noop_program();
    p.program.connection->interrupt_requested = true;
    int asked = 0;
    p.program.connection->set_progress_handler(1, [&] {
      ++asked;
      return false;
    });
    EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal).value(), StepResult::Interrupt);
    EXPECT_EQ(p.state->metrics.insns_started, 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p.state->execution_state, ProgramExecutionState::Interrupted);
  }
  {
    Built p = noop_program();
    int calls = 0;
    p.program.connection->set_progress_handler(2, [&] { return ++calls == 1; });
    // Instruction 0 runs, then the handler is asked at count 2 and stops.
    EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal).value(), StepResult::Interrupt);
  }
  {
    Built p = noop_program();
    p.state->deadline = io::MonotonicInstant{0};
    EXPECT_EQ(p.program.step(*p.state, nullptr, QueryMode::Normal).value(), StepResult::Interrupt);
  }
  {
    Built p = noop_program();
    p.program.connection->closed = true;
    auto r = p.program.step(*p.state, nullptr, QueryMode::Normal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: Connection closed");
  }
}

// A flag raised by an instruction while the program runs (as a function or
// another thread would) stops an endless loop at its next jump; the
// stand-in gives up after many passes so that a missed flag fails the test
// instead of hanging it.
Connection* raising_conn = nullptr;
bool raise_closed = false;
int raising_calls = 0;
Result<InsnStep> raising_handler(const Program&, ProgramState& s, const Insn&, const std::shared_ptr<storage::Pager>&) {
  if (++raising_calls > 1000) return Err(TolveError::internal("the loop ran on"));
  (raise_closed ? raising_conn->closed : raising_conn->interrupt_requested) = true;
  s.pc += 1;
  return InsnStep::step();
}

TEST(Interpreter, FlagsRaisedWhileRunningStopTheLoop) {
  for (const bool closed : {false, true}) {
    NoopOverride guard(&raising_handler);
    auto b = new_builder();
    const size_t r = b.alloc_register();
    BranchOffset loop = b.allocate_label();
    ASSERT_TRUE(b.preassign_label_to_next_insn(loop));
    b.emit_insn(insn::Noop{});
    b.emit_insn(insn::Integer{.value = 1, .dest = r});
    b.emit_insn(insn::Goto{.target_pc = loop});
    Built p = finish(std::move(b));
    raising_conn = p.program.connection.get();
    raise_closed = closed;
    raising_calls = 0;
    auto res = p.program.step(*p.state, nullptr, QueryMode::Normal);
    EXPECT_EQ(raising_calls, 1) << closed;
    if (closed) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().to_string(), "Internal error: Connection closed");
    } else {
      ASSERT_TRUE(res) << res.error().to_string();
      EXPECT_EQ(*res, StepResult::Interrupt);
      EXPECT_EQ(p.state->execution_state, ProgramExecutionState::Interrupted);
    }
    // Every instruction up to the jump ran to its end, and was counted.
    EXPECT_EQ(p.state->metrics.insns_started, p.state->metrics.insns_finished);
    EXPECT_GE(p.state->metrics.insns_started, 3u);
  }
}

// The builder proves the registers of the instructions the loop runs inline
// (Column, RealAffinity, AggStep) when they are inside the program's file,
// and the loop then skips their checks. A program naming a register past
// its file, or one run on a smaller file than it asks for, keeps the checks:
// the handler's error, never a read or write past the file. The instruction
// under test is the first to touch the program's last register, so that
// the smaller file fails there.
TEST(Interpreter, InlineRegistersAreProvedOrChecked) {
  using functions::AccumulatorFunc;
  using functions::AggFunc;
  const AccumulatorFunc count{AggFunc(AggFunc::Kind::Count)};
  struct Case {
    const char* name;
    // Emits the instruction under test on `last` (the program's last
    // register) or on `far` (past the file); register `in` holds 3. Gives
    // the register to show.
    std::function<size_t(ProgramBuilder&, size_t in, size_t last, size_t far)> emit;
    bool in_range;
    std::string answer;  // the register shown, or part of the error
  };
  auto affinity = [](bool far_reg) {
    return [=](ProgramBuilder& b, size_t in, size_t last, size_t far) {
      b.emit_insn(insn::RealAffinity{.register_ = far_reg ? far : last});
      return in;
    };
  };
  // Three steps: the first through the handler (it makes the state), the
  // rest inline.
  auto agg = [&](bool acc_far, bool col_far) {
    return [=](ProgramBuilder& b, size_t in, size_t last, size_t far) {
      const size_t acc = acc_far ? far : last, col = col_far ? far : in;
      for (int k = 0; k < 3; ++k)
        b.emit_insn(insn::AggStep{.acc_reg = acc, .col = col, .delimiter = in, .func = count, .comparator = std::nullopt});
      b.emit_insn(insn::AggFinal{.register_ = acc, .func = count});
      return acc;
    };
  };
  const std::string outside = "outside the register file";
  const Case cases[] = {
      {"RealAffinity", affinity(false), true, "3"},
      {"RealAffinity far", affinity(true), false, outside},
      {"AggStep", agg(false, false), true, "3"},
      {"AggStep accumulator far", agg(true, false), false, outside},
      {"AggStep argument far", agg(false, true), false, "AggStep: input register"},
  };
  for (const Case& c : cases) {
    for (const bool small_file : {false, true}) {
      const std::string what = std::string(c.name) + (small_file ? ", small file" : "");
      auto b = new_builder();
      const size_t in = b.alloc_registers(2), last = in + 1;
      b.emit_insn(insn::Integer{.value = 3, .dest = in});
      const size_t shown = c.emit(b, in, last, last + 1000);
      b.emit_insn(insn::ResultRow{.start_reg = shown, .count = 1});
      Built p = finish(std::move(b));
      ASSERT_EQ(p.program.prepared->max_registers, last + 1) << what;
      EXPECT_EQ(p.program.prepared->inline_registers_proved, c.in_range) << what;
      if (small_file) p.state = std::make_unique<ProgramState>(last, 0, nullptr);
      auto rows = run(p);
      const bool fails = !c.in_range || small_file;
      ASSERT_EQ(!rows, fails) << what;
      if (fails) {
        const std::string& expected = small_file ? outside : c.answer;
        EXPECT_NE(rows.error().to_string().find(expected), std::string::npos) << what << ": " << rows.error().to_string();
      } else {
        ASSERT_EQ(rows->size(), 1u) << what;
        EXPECT_EQ(rows->at(0).at(0).to_string(), c.answer) << what;
      }
    }
  }
}

TEST(Interpreter, UnfilledSlotsNameTheirInstruction) {
  auto b = new_builder();
  b.emit_insn(insn::DropColumn{.db = 0, .table = "t", .column_index = 0});
  Built p = finish(std::move(b));
  auto r = run(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("DropColumn"), std::string::npos);
}

// ---- registers and program state

TEST(ProgramState, BindResetAndActiveOpSlot) {
  ProgramState s(4, 2, nullptr);
  s.bind_at(3, I(9));
  ASSERT_EQ(s.parameters.size(), 3u);
  EXPECT_TRUE(s.parameters[0].owned().is_null());
  s.bind_at(1, I(1));
  EXPECT_EQ(s.parameters.size(), 3u);
  EXPECT_EQ(s.parameters[0].owned().as_integer(), 1);

  s.registers[1].set_integer(5);
  s.pc = 3;
  s.cursors[1] = Cursor::new_pseudo();
  s.reset();
  EXPECT_EQ(s.pc, 0u);
  EXPECT_TRUE(s.registers[1].is_null_value());
  EXPECT_FALSE(s.cursors[1].has_value());
  EXPECT_EQ(s.parameters.size(), 3u);
  s.reset(2, 1);
  EXPECT_EQ(s.registers.size(), 2u);
  EXPECT_EQ(s.cursors.size(), 1u);
  s.reset(6, std::nullopt);
  EXPECT_TRUE(s.registers[5].is_null_value());

  // A record register of the same program keeps its buffer, emptied, for
  // the next run to build its record into; until then a read of it fails
  // instead of finding the old row. A new program (new counts) finds NULL,
  // and so does a record too large to keep.
  auto make_record = [](size_t bytes) {
    std::vector<Value> vals{Value::blob(std::vector<uint8_t>(bytes, 7))};
    return std::move(*ImmutableRecord::from_values(vals));
  };
  s.registers[2].set_record(make_record(40));
  s.registers[3].set_record(make_record(9000));
  const size_t kept = s.registers[2].record().capacity();
  s.reset();
  ASSERT_TRUE(s.registers[2].is_record());
  EXPECT_EQ(s.registers[2].record().capacity(), kept);
  EXPECT_FALSE(s.registers[2].get_value());
  EXPECT_TRUE(s.registers[3].is_null_value());
  s.reset(6, std::nullopt);
  EXPECT_TRUE(s.registers[2].is_null_value());

  struct P : OpProgress {
    int n = 0;
  };
  ASSERT_TRUE(s.active_op_state.get<P>(ActiveOpKind::IdxInsert));
  (*s.active_op_state.get<P>(ActiveOpKind::IdxInsert))->n = 4;
  EXPECT_EQ((*s.active_op_state.get<P>(ActiveOpKind::IdxInsert))->n, 4);
  auto wrong = s.active_op_state.get<P>(ActiveOpKind::HashProbe);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "active opcode state mismatch: expected HashProbe, got IdxInsert");
  // An ended row write leaves its progress, reset, for the next of its kind.
  P* const first = *s.active_op_state.get<P>(ActiveOpKind::IdxInsert);
  s.active_op_state.clear();
  EXPECT_FALSE(s.active_op_state.holds(ActiveOpKind::IdxInsert));
  P* const again = *s.active_op_state.get<P>(ActiveOpKind::IdxInsert);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->n, 0);
  s.active_op_state.clear();
  // A kind run once in a while is not kept, and its progress starts afresh.
  (*s.active_op_state.get<P>(ActiveOpKind::JournalMode))->n = 7;
  s.active_op_state.clear();
  EXPECT_EQ((*s.active_op_state.get<P>(ActiveOpKind::JournalMode))->n, 0);
  s.active_op_state.clear();
  EXPECT_EQ(*s.active_op_state.get<P>(ActiveOpKind::IdxInsert), first);
}

TEST(Register, TextStoresReuseTheBuffer) {
  Register r;
  r.set_text("a fairly long text value");
  const char* before = r.value().as_text().as_str().data();
  r.set_text("short");
  EXPECT_EQ(r.value().as_text().as_str().data(), before);
  EXPECT_EQ(r.value().as_text().as_str(), "short");
  const size_t cap = std::get<std::string>(r.value().as_text().value).capacity();
  r.set_text(std::string(cap + 1, 'x'));
  EXPECT_GE(std::get<std::string>(r.value().as_text().value).capacity(), 2 * cap);
}

// A text or blob stored over one of its kind, row after row as a scan does:
// longer and shorter within the buffer, empty, past the buffer, and from
// the register's own bytes (a part of them, overlapping); each store reads
// back exactly, a text's subtype with it.
TEST(Register, StoresOverTheSameKindReadBackExactly) {
  Register t, b;
  auto own_text = [&](size_t from) { return std::string_view(t.value().as_text().as_str()).substr(from); };
  auto own_blob = [&](size_t from) { return std::span<const uint8_t>(b.value().as_blob()).subspan(from); };
  const std::string lengths[] = {std::string(300, 'a'), std::string(200, 'b'), std::string(390, 'c'), "",
                                 std::string(20, 'd'), std::string(5000, 'e'), "f"};
  for (const std::string& want : lengths) {
    t.set_text(want, want.size() % 2 ? TextSubtype::Json : TextSubtype::Text);
    EXPECT_EQ(t.value().as_text().as_str(), want);
    EXPECT_EQ(t.value().as_text().subtype, want.size() % 2 ? TextSubtype::Json : TextSubtype::Text);
    const std::vector<uint8_t> bytes(want.begin(), want.end());
    b.set_blob(bytes);
    EXPECT_EQ(b.value().as_blob(), bytes);
  }
  t.set_text("0123456789");
  t.set_text(own_text(3));
  EXPECT_EQ(t.value().as_text().as_str(), "3456789");
  t.set_text(own_text(0));
  EXPECT_EQ(t.value().as_text().as_str(), "3456789");
  // Short texts move by their ends (up to 3, 7 and 16 bytes, past that in
  // one call): every length to 18, fresh and from the register's own
  // bytes, a suffix and a prefix of them.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t n = 0; n <= 18; ++n) {
    SCOPED_TRACE(n);
    t.set_text(std::string(40, '-'));
    t.set_text(alphabet.substr(n, n));
    EXPECT_EQ(t.value().as_text().as_str(), alphabet.substr(n, n));
    t.set_text(alphabet);
    t.set_text(own_text(alphabet.size() - n));
    EXPECT_EQ(t.value().as_text().as_str(), alphabet.substr(alphabet.size() - n));
    t.set_text(alphabet);
    t.set_text(std::string_view(t.value().as_text().as_str()).substr(5, n));
    EXPECT_EQ(t.value().as_text().as_str(), alphabet.substr(5, n));
  }
  const std::vector<uint8_t> digits = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  b.set_blob(digits);
  b.set_blob(own_blob(4));
  EXPECT_EQ(b.value().as_blob(), (std::vector<uint8_t>{4, 5, 6, 7, 8, 9}));
}

// A record lives in a box of the register's own: stores over a record,
// a copy from another record register and a move all keep one record per
// box, the bytes read back exactly, and a register moved or taken from is
// NULL, never a record without its box.
TEST(Register, RecordsKeepTheirBoxAcrossStoresCopiesAndMoves) {
  auto rec = [](std::vector<Value> vals) { return std::move(*ImmutableRecord::from_values(vals)); };
  auto payload = [](const Register& r) {
    auto v = r.get_value();
    EXPECT_TRUE(v) << r.debug();
    return v ? std::vector<uint8_t>(v->as_blob().begin(), v->as_blob().end()) : std::vector<uint8_t>{};
  };
  const ImmutableRecord first = rec({Value::integer(1), Value::text("one")});
  const ImmutableRecord second = rec({Value::integer(2), Value::blob(std::vector<uint8_t>(300, 9))});
  const std::vector<uint8_t> first_bytes(first.get_payload().begin(), first.get_payload().end());
  const std::vector<uint8_t> second_bytes(second.get_payload().begin(), second.get_payload().end());

  Register r;
  r.set_record(first);
  ASSERT_TRUE(r.is_record());
  const ImmutableRecord* box = &r.record();
  EXPECT_EQ(payload(r), first_bytes);
  r.set_record(second);
  EXPECT_EQ(&r.record(), box) << "a store over a record reuses its box";
  EXPECT_EQ(payload(r), second_bytes);

  Register src{ImmutableRecord(first)};
  ASSERT_TRUE(r.copy_from(src));
  EXPECT_EQ(&r.record(), box) << "a copy between record registers reuses the box";
  EXPECT_EQ(payload(r), first_bytes);
  EXPECT_EQ(payload(src), first_bytes);
  EXPECT_TRUE(r.same_as(src));
  auto cloned = src.clone();
  ASSERT_TRUE(cloned);
  EXPECT_NE(&cloned->record(), &src.record());
  EXPECT_TRUE(cloned->same_as(src));

  Register moved(std::move(r));
  EXPECT_EQ(&moved.record(), box) << "a move takes the box along";
  EXPECT_TRUE(r.is_null_value());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  Register over;
  over.set_integer(7);
  over = std::move(moved);
  EXPECT_EQ(&over.record(), box);
  EXPECT_TRUE(moved.is_null_value());  // NOLINT(bugprone-use-after-move)
  Register taken = over.take();
  EXPECT_EQ(&taken.record(), box);
  EXPECT_TRUE(over.is_null_value());
  EXPECT_EQ(payload(taken), first_bytes);

  // A value stored over a record register frees the box; a record stored
  // again gets a new one.
  taken.set_integer(3);
  EXPECT_EQ(taken.value().as_integer(), 3);
  taken.set_record(second);
  EXPECT_EQ(payload(taken), second_bytes);
  EXPECT_LE(sizeof(Register), 64u);
}

}  // namespace
}  // namespace quarn_test
