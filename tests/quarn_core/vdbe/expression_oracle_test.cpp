// Register arithmetic, comparison, logic, affinity and cast instructions
// against sqlite3: each case is a hand-built program and the SQL expression
// that does the same work; both results are compared in quote() form with
// their type.
#include <functional>

#include <gtest/gtest.h>

#include "../sqlite_oracle.h"
#include "../test_values.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

using Emit = std::function<size_t(ProgramBuilder&)>;

// Ties an SQL expression to instructions that should compute the same value. The expression is
// placed in the query twice, inside quote() and inside typeof(), and from is appended unchanged
// after both, so it can hold a FROM clause or even a further SELECT.
struct Case {
  std::string expr;  // the SQL expression
  Emit emit;         // builds the same value, returns its register
  std::string from = "";
};

// Uses three registers in a row: left operand, right operand, result. Op can be any instruction
// with lhs, rhs and dest fields.
template <class Op>
Emit binop(Value a, Value b) {
  // Captures by value, because the emitter is stored in a Case and runs long after the arguments
  // are gone.
  return [=](ProgramBuilder& p) {
    const size_t r = p.alloc_registers(3);
    emit_load(p, a, r);
    emit_load(p, b, r + 1);
    p.emit_insn(Op{.lhs = r, .rhs = r + 1, .dest = r + 2});
    return r + 2;
  };
}

// 1 when the comparison jumps, else 0.
template <class Op>
Emit cmp(Value a, Value b, CmpInsFlags flags = {}, std::optional<CollationSeq> coll = std::nullopt) {
  // A comparison instruction only jumps, so its outcome is turned into a number by control flow. A
  // NULL operand without the null_eq flag does not jump and yields 0, where SQL gives NULL; this
  // is why that case is written coalesce(NULL=NULL, 0).
  return [=](ProgramBuilder& p) {
    const size_t r = p.alloc_registers(3);
    emit_load(p, a, r);
    emit_load(p, b, r + 1);
    // The result for a comparison that falls through, set beforehand. For 2 < 10 the jump to yes
    // replaces it with 1; for '2' < '10' the Goto skips that store and 0 stays.
    p.emit_insn(insn::Integer{.value = 0, .dest = r + 2});
    BranchOffset yes = p.allocate_label();
    BranchOffset done = p.allocate_label();
    p.emit_insn(Op{.lhs = r, .rhs = r + 1, .target_pc = yes, .flags = flags, .collation = coll});
    p.emit_insn(insn::Goto{.target_pc = done});
    (void)p.preassign_label_to_next_insn(yes);
    p.emit_insn(insn::Integer{.value = 1, .dest = r + 2});
    (void)p.preassign_label_to_next_insn(done);
    // done is bound to whatever is emitted next, so the caller must add another instruction; the
    // test adds ResultRow.
    return r + 2;
  };
}

// Cast works in place, so the register loaded is also the one returned.
Emit cast(Value a, Affinity aff) {
  return [=](ProgramBuilder& p) {
    const size_t r = p.alloc_register();
    emit_load(p, a, r);
    p.emit_insn(insn::Cast{.reg = r, .affinity = aff});
    return r;
  };
}

Emit unary_not(Value a) {
  return [=](ProgramBuilder& p) {
    const size_t r = p.alloc_registers(2);
    emit_load(p, a, r);
    p.emit_insn(insn::Not{.reg = r, .dest = r + 1});
    return r + 1;
  };
}

// Gives the names typeof() uses. Integers and reals share one kind here, so they have to be told
// apart by a second check.
const char* type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Numeric: return v.is_integer() ? "integer" : "real";
    case Value::Kind::Text: return "text";
    case Value::Kind::Blob: return "blob";
  }
  return "";
}

std::vector<Case> cases() {
  const Value t = I(1), f = I(0), n = N();
  // Each case must print exactly one line, since results are matched by position. The a='10' case
  // needs its long from text for this: the first SELECT has WHERE 0 and yields no row, and the
  // second reads 10 from the INTEGER column of t, whose affinity turns '10' into a number. The
  // literal '10'=10 gets no such conversion, so its program passes no affinity flag.
  std::vector<Case> cs = {
      {"7/2", binop<insn::Divide>(I(7), I(2))},
      {"7.0/2", binop<insn::Divide>(R(7.0), I(2))},
      {"1/0", binop<insn::Divide>(I(1), I(0))},
      {"1.5/0.0", binop<insn::Divide>(R(1.5), R(0.0))},
      {"9223372036854775807+1", binop<insn::Add>(I(INT64_MAX), I(1))},
      {"-9223372036854775807-10", binop<insn::Subtract>(I(-INT64_MAX), I(10))},
      {"4611686018427387904*4", binop<insn::Multiply>(I(4611686018427387904), I(4))},
      {"(-9223372036854775807-1)/-1", binop<insn::Divide>(I(INT64_MIN), I(-1))},
      {"'3'+4", binop<insn::Add>(T("3"), I(4))},
      {"'3.5abc'*2", binop<insn::Multiply>(T("3.5abc"), I(2))},
      {"NULL+1", binop<insn::Add>(N(), I(1))},
      {"-7%3", binop<insn::Remainder>(I(-7), I(3))},
      {"7%-1", binop<insn::Remainder>(I(7), I(-1))},
      {"7%0", binop<insn::Remainder>(I(7), I(0))},
      {"5.5%2", binop<insn::Remainder>(R(5.5), I(2))},
      {"7.9%3", binop<insn::Remainder>(R(7.9), I(3))},
      {"1<<63", binop<insn::ShiftLeft>(I(1), I(63))},
      {"1<<64", binop<insn::ShiftLeft>(I(1), I(64))},
      {"1<<-1", binop<insn::ShiftLeft>(I(1), I(-1))},
      {"-2<<-1", binop<insn::ShiftLeft>(I(-2), I(-1))},
      {"-8>>100", binop<insn::ShiftRight>(I(-8), I(100))},
      {"-8>>-2", binop<insn::ShiftRight>(I(-8), I(-2))},
      {"6&3", binop<insn::BitAnd>(I(6), I(3))},
      {"6|NULL", binop<insn::BitOr>(I(6), N())},
      {"'a'||NULL", binop<insn::Concat>(T("a"), N())},
      {"1||2", binop<insn::Concat>(I(1), I(2))},
      {"1.5||'x'", binop<insn::Concat>(R(1.5), T("x"))},
      {"'10'=10", cmp<insn::Eq>(T("10"), I(10))},
      {"a='10'", cmp<insn::Eq>(I(10), T("10"), CmpInsFlags{}.with_affinity('C')),
       " FROM (SELECT CAST(10 AS INTEGER) AS a) WHERE 0 UNION ALL SELECT quote(a='10'), typeof(a='10') FROM t"},
      {"coalesce(NULL=NULL, 0)", cmp<insn::Eq>(N(), N())},
      {"NULL IS NULL", cmp<insn::Eq>(N(), N(), CmpInsFlags{}.null_eq())},
      {"1 IS NOT NULL", cmp<insn::Ne>(I(1), N(), CmpInsFlags{}.null_eq())},
      {"2 < 10", cmp<insn::Lt>(I(2), I(10))},
      {"'2' < '10'", cmp<insn::Lt>(T("2"), T("10"))},
      {"1 < 'a'", cmp<insn::Lt>(I(1), T("a"))},
      {"'a' < X'00'", cmp<insn::Lt>(T("a"), B({0}))},
      {"1.5 >= 1", cmp<insn::Ge>(R(1.5), I(1))},
      {"'ABC' = 'abc' COLLATE NOCASE", cmp<insn::Eq>(T("ABC"), T("abc"), {}, CollationSeq::nocase())},
      {"'Ä' = 'ä' COLLATE NOCASE", cmp<insn::Eq>(T("Ä"), T("ä"), {}, CollationSeq::nocase())},
      {"'a  ' = 'a' COLLATE RTRIM", cmp<insn::Eq>(T("a  "), T("a"), {}, CollationSeq::rtrim())},
      {"'a  ' = 'a'", cmp<insn::Eq>(T("a  "), T("a"))},
      {"'b' > 'A' COLLATE NOCASE", cmp<insn::Gt>(T("b"), T("A"), {}, CollationSeq::nocase())},
  };
  // The three-valued AND/OR/NOT tables.
  const std::pair<const char*, Value> truth[] = {{"1", t}, {"0", f}, {"NULL", n}};
  // Adds 3 NOT, 9 AND and 9 OR cases. The telling ones mix NULL with a deciding operand: NULL AND
  // 0 is 0 and NULL OR 1 is 1, while NULL AND 1 stays NULL.
  for (const auto& [ls, lv] : truth) {
    cs.push_back({fmt::format("NOT {}", ls), unary_not(lv)});
    for (const auto& [rs, rv] : truth) {
      cs.push_back({fmt::format("{} AND {}", ls, rs), binop<insn::And>(lv, rv)});
      cs.push_back({fmt::format("{} OR {}", ls, rs), binop<insn::Or>(lv, rv)});
    }
  }
  // Every CAST target over a few kinds of value.
  const std::pair<const char*, Value> sources[] = {
      {"'12abc'", T("12abc")}, {"' 1e3 '", T(" 1e3 ")}, {"3.7", R(3.7)},        {"-3.7", R(-3.7)},
      {"X'3132'", B({'1', '2'})}, {"NULL", N()},       {"'9.5e20'", T("9.5e20")}, {"42", I(42)}};
  const std::pair<const char*, Affinity> targets[] = {{"BLOB", Affinity::Blob},
                                                      {"TEXT", Affinity::Text},
                                                      {"NUMERIC", Affinity::Numeric},
                                                      {"INTEGER", Affinity::Integer},
                                                      {"REAL", Affinity::Real}};
  // 8 sources by 5 targets give 40 cases. The text ' 1e3 ' shows why each target matters: as
  // INTEGER just the leading digits count and it becomes 1, as REAL it becomes 1000.0.
  for (const auto& [ss, sv] : sources) {
    for (const auto& [ts, ta] : targets) cs.push_back({fmt::format("CAST({} AS {})", ss, ts), cast(sv, ta)});
  }
  return cs;
}

TEST(ExpressionOracle, RegisterOpcodesMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const auto cs = cases();
  std::string sql = "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(10);\n";
  // All cases go into one script, so sqlite3 is started once for the lot and t is there for the
  // case that reads it.
  for (const auto& c : cs) sql += fmt::format("SELECT quote({0}), typeof({0}){1};\n", c.expr, c.from);
  const auto lines = sqlite3_lines(sql);
  // One line too many or too few would shift each later pair, so the count is settled first; the
  // raw output is shown because it holds any SQL error.
  ASSERT_EQ(lines.size(), cs.size()) << sqlite3_output(sql);
  for (size_t i = 0; i < cs.size(); ++i) {
    auto b = new_builder();
    const size_t r = cs[i].emit(b);
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
    Built prog = finish(std::move(b));
    auto rows = run(prog);
    ASSERT_TRUE(rows.has_value()) << cs[i].expr << ": " << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    const Value& v = (*rows)[0][0];
    // A line looks like "3.5|real". It is split at the bar: the type is compared as text and the
    // number after parsing, with no tolerance.
    if (v.is_float()) {
      // quote() prints reals with more digits than they hold: compare the
      // numbers.
      const auto bar = lines[i].find('|');
      EXPECT_EQ(lines[i].substr(bar), "|real") << cs[i].expr;
      EXPECT_EQ(v.as_float(), std::stod(lines[i].substr(0, bar))) << cs[i].expr;
      continue;
    }
    // The whole line must match, so 7/2 has to give "3|integer" and 1||2 has to give "'12'|text".
    EXPECT_EQ(quote(v) + "|" + type_name(v), lines[i]) << cs[i].expr;
  }
}

// LIMIT 3.5 fails in both engines with the same message.
TEST(ExpressionOracle, MustBeIntRejectsANonIntegralLimit) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // Confirms sqlite3's side first, so the message expected below is tied to what it really prints.
  EXPECT_NE(sqlite3_output("SELECT 1 LIMIT 3.5;").find("datatype mismatch"), std::string::npos);
  auto b = new_builder();
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Real{.value = 3.5, .dest = r});
  // 3.5 has no exact integer form, so the program has to stop here. It needs no ResultRow, as no
  // row is expected.
  b.emit_insn(insn::MustBeInt{.reg = r});
  Built prog = finish(std::move(b));
  auto rows = run(prog);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), TolveError::Kind::Constraint);
  EXPECT_EQ(rows.error().text(), "datatype mismatch");
  // The error must also be recorded in the program's state, not just returned to the caller.
  EXPECT_EQ(prog.state->execution_state, ProgramExecutionState::Failed);
}

}  // namespace
}  // namespace quarn_test
