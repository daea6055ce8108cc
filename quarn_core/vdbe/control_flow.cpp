// Instructions that move the program counter without touching cursors:
// jumps, subroutines, coroutines, one-shot blocks, the three-way jump after
// Compare, LIMIT/OFFSET arithmetic, the row hand-off and the halts.
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/scan_step.h"

namespace quarn_core::vdbe {

namespace {

// The truth of a value: NULL has none; otherwise its number is non-zero.
std::optional<bool> truth(const Value& v) {
  auto n = numeric::Numeric::from_value(v);
  if (!n) return std::nullopt;
  // A real is tested as it is, without truncation, so 0.5 is true, while both 0.0 and -0.0 are
  // false.
  return n->is_integer() ? n->as_integer() != 0 : n->as_float().get() != 0.0;
}

// The error carries no text because op_offset_limit replaces it with a message that names the
// register at fault.
Result<int64_t> integer_of(const Register& r) {
  if (const Value* v = r.value_if(); v && v->is_integer()) return v->as_integer();
  return Err(TolveError::internal(""));
}

// Subtracts in unsigned arithmetic, where overflow wraps instead of being undefined: INT64_MIN
// minus 1 gives INT64_MAX.
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Serves both Init and Goto, which do nothing but jump; an instruction of another kind fails in
// insn_as.
Result<InsnStep> op_goto(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const BranchOffset* target;
  if (const auto* g = get_if<insn::Goto>(&insn)) {
    target = &g->target_pc;
  } else {
    target = &QTRY(insn_as<insn::Init>(insn))->target_pc;
  }
  return jump_to(s, QTRY(jump_target(*target)));
}

Result<InsnStep> op_noop(const Program&, ProgramState& s, const Insn&, const PagerRef&) { return advance(s); }

// Stores the address of the next instruction for op_return: a Gosub at 10 leaves 11 in the return
// register. The target is resolved first, so a bad one leaves that register untouched.
Result<InsnStep> op_gosub(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Gosub>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  QTRY(s.reg(i->return_reg))->set_integer(s.pc + 1);
  return jump_to(s, target);
}

Result<InsnStep> op_return(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Return>(insn));
  Register* r = QTRY(s.reg(i->return_reg));
  if (const Value* v = r->value_if(); v && v->is_integer()) {
    const int64_t a = v->as_integer();
    // Checked before narrowing to 32 bits, where 4294967296 would turn into address 0.
    if (a < 0 || a > UINT32_MAX) return Err(TolveError::internal(fmt::format("Return register is negative: {}", a)));
    return jump_to(s, static_cast<uint32_t>(a));
  }
  // The register holds no integer when the subroutine's code was reached without a Gosub having
  // set it. With can_fallthrough the program then runs on past the Return.
  if (i->can_fallthrough) return advance(s);
  return Err(TolveError::internal("Return register is not an integer"));
}

// Readies a coroutine without running it: the yield register receives the start address, and the
// first Yield on that register jumps there.
Result<InsnStep> op_init_coroutine(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::InitCoroutine>(insn));
  if (!i->jump_on_definition.is_offset()) {
    return Err(TolveError::internal("InitCoroutine: jump_on_definition must be resolved"));
  }
  const uint32_t start = QTRY(i->start_offset.as_offset_int());
  QTRY(s.reg(i->yield_reg))->set_integer(start);
  // Drops the end mark left by an earlier run on this register. Without this, the next Yield would
  // go straight to its end offset instead of starting the coroutine again.
  if (s.any_coroutine_ended()) std::erase(s.run_marks().ended_coroutines, static_cast<uint32_t>(i->yield_reg));
  const uint32_t target = i->jump_on_definition.raw();
  // A raw target of 0 means no jump, so address 0 cannot be reached from here.
  return target == 0 ? advance(s) : jump_to(s, target);
}

// Swaps control between a coroutine and its caller through one register that holds the other
// side's resume address. If the register holds 20, a Yield at 5 jumps to 20 and leaves 6; a Yield
// at 27 inside the coroutine then jumps to 6 and leaves 28, where the caller's next Yield resumes
// it.
Result<InsnStep> op_yield(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Yield>(insn));
  Register* r = QTRY(s.reg(i->yield_reg));
  Value* v = r->value_if_mut();
  if (!v || !v->is_integer()) {
    return Err(TolveError::internal(fmt::format("yield_reg {} contains non-integer value: {}", i->yield_reg, r->debug())));
  }
  // Once op_end_coroutine has marked the register, a Yield on it goes to the end offset and leaves
  // the register as it is.
  if (s.coroutine_ended(static_cast<uint32_t>(i->yield_reg))) {
    return jump_to(s, QTRY(i->end_offset.as_offset_int()));
  }
  // The old address must be read before the register is overwritten with this side's own.
  const int64_t resume = v->as_integer();
  if (resume < 0 || resume > UINT32_MAX) return Err(TolveError::internal(fmt::format("Yield: pc overflow: {}", resume)));
  // In place: the register holds an integer.
  v->set_integer(static_cast<int64_t>(s.pc) + 1);
  // Texts in this run lose their subtype before control passes to the other side; their characters
  // and the other kinds of value are not touched.
  Register* clear = QTRY(s.reg_range(i->subtype_clear_start_reg, i->subtype_clear_count));
  for (size_t k = 0; k < i->subtype_clear_count; ++k) {
    if (Value* cv = clear[k].value_if_mut(); cv && cv->is_text()) cv->as_text_mut().subtype = TextSubtype::Text;
  }
  return jump_to(s, static_cast<uint32_t>(resume));
}

// Marks the coroutine as ended and goes back to the Yield that last entered it. The register holds
// the address after that Yield, so 6 leads to 5, where the Yield runs again, finds the mark and
// jumps to its end offset.
Result<InsnStep> op_end_coroutine(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::EndCoroutine>(insn));
  Register* r = QTRY(s.reg(i->yield_reg));
  const Value* v = r->value_if();
  if (!v || !v->is_integer()) {
    return Err(TolveError::internal(fmt::format("yield_reg {} contains non-integer value: {}", i->yield_reg, r->debug())));
  }
  s.run_marks().ended_coroutines.push_back(static_cast<uint32_t>(i->yield_reg));
  const int64_t back = v->as_integer();
  // The lower bound is 1 because 1 is subtracted below: a 0 would come out as the largest 32-bit
  // address.
  if (back < 1 || back > UINT32_MAX) return Err(TolveError::internal(fmt::format("EndCoroutine: pc overflow: {}", back)));
  return jump_to(s, static_cast<uint32_t>(back - 1));
}

// The shared body of If and IfNot: kJumpWhenTrue is the truth that makes the instruction jump.
// IfNot on 0 jumps because the truth, false, equals its parameter.
template <class T, bool kJumpWhenTrue>
Result<InsnStep> op_if_common(ProgramState& s, const Insn& insn) {
  const auto* i = QTRY(insn_as<T>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  const Register* r = QTRY(s.reg(i->reg));
  // Flags and counters are integers: their truth needs no conversion.
  if (const Value* iv = r->value_if(); iv && iv->is_integer()) [[likely]]
    return (iv->as_integer() != 0) == kJumpWhenTrue ? jump_to(s, target) : advance(s);
  Value scratch;
  const Value* v = QTRY(read_value(*r, scratch));
  auto t = truth(*v);
  // NULL is neither true nor false, so for both instructions its jump depends on jump_if_null
  // alone.
  const bool jump = t ? *t == kJumpWhenTrue : i->jump_if_null;
  return jump ? jump_to(s, target) : advance(s);
}

Result<InsnStep> op_if(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return op_if_common<insn::If, true>(s, insn);
}

Result<InsnStep> op_if_not(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return op_if_common<insn::IfNot, false>(s, insn);
}

// Jumps and decrements only while the counter is positive: 3 with a decrement of 1 becomes 2 and
// jumps, while 0 or -1 falls through unchanged. The result is not held at zero, so 1 with a
// decrement of 5 becomes -4.
Result<InsnStep> op_if_pos(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IfPos>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  Register* r = QTRY(s.reg(i->reg));
  Value* v = r->value_if_mut();
  if (!v || !v->is_integer()) return Err(TolveError::internal("IfPos: the value in the register is not an integer"));
  const int64_t n = v->as_integer();
  if (n <= 0) return advance(s);
  *v = Value::integer(wrapping_sub(n, static_cast<int64_t>(i->decrement_by)));
  return jump_to(s, target);
}

// Unlike IfPos, this accepts a register of any kind: NULL, a text or a blob counts as not negative
// and falls through.
Result<InsnStep> op_if_neg(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IfNeg>(insn));
  const Value* v = QTRY(s.reg(i->reg))->value_if();
  bool neg = false;
  if (v && v->is_integer()) neg = v->as_integer() < 0;
  if (v && v->is_float()) neg = v->as_float() < 0.0;
  if (!neg) return advance(s);
  return jump_to(s, QTRY(i->target_pc.as_offset_int()));
}

Result<InsnStep> op_not_null(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::NotNull>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  const Register* r = QTRY(s.reg(i->reg));
  // An aggregate state is refused before the NULL test, so it is not mistaken for a value that is
  // not NULL.
  if (r->is_aggregate()) return Err(TolveError::internal("register holds unexpected value: " + r->debug()));
  return r->is_null_value() ? advance(s) : jump_to(s, target);
}

Result<InsnStep> op_is_null(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IsNull>(insn));
  if (!QTRY(s.reg(i->reg))->is_null_value()) return advance(s);
  return jump_to(s, QTRY(i->target_pc.as_offset_int()));
}

Result<InsnStep> op_decr_jump_zero(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DecrJumpZero>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  Register* r = QTRY(s.reg(i->reg));
  if (r->is_aggregate()) return Err(TolveError::internal("DecrJumpZero: unexpected aggregate register"));
  Value* v = r->value_if_mut();
  if (!v || !v->is_integer()) return Err(TolveError::constraint("datatype mismatch"));
  const int64_t n = v->as_integer();
  // The smallest integer stays where it is, since subtracting 1 would overflow. A counter of 1
  // reaches 0 and jumps; one that starts at 0 or below does not reach 0 by counting down, so a
  // limit of -1 does not end the loop.
  const int64_t d = n == INT64_MIN ? n : n - 1;
  *v = Value::integer(d);
  return d == 0 ? jump_to(s, target) : advance(s);
}

Result<InsnStep> op_once(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Once>(insn));
  if (!i->target_pc_when_reentered.is_offset()) return Err(TolveError::internal("Once: target must be resolved"));
  std::vector<uint32_t>& done = s.run_marks().once_done;
  // The mark is this instruction's own address, so several Once instructions in a program are
  // tracked apart. The first pass records it and runs the block; later passes jump over the block
  // for as long as the mark is kept.
  if (std::find(done.begin(), done.end(), s.pc) != done.end()) return jump_to(s, i->target_pc_when_reentered.raw());
  done.push_back(s.pc);
  return advance(s);
}

Result<InsnStep> op_jump(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Jump>(insn));
  // All three targets are checked, not just the one to be taken, and this happens before the
  // stored comparison is consumed.
  for (const BranchOffset* b : {&i->target_pc_lt, &i->target_pc_eq, &i->target_pc_gt}) {
    if (!b->is_offset()) return Err(TolveError::internal("Jump: targets must be resolved"));
  }
  const uint8_t c = s.last_compare;
  // Reading the result also clears it, so each Compare feeds one Jump. A second Jump without a new
  // Compare in between ends in the error below.
  s.last_compare = ProgramState::kNoCompare;
  switch (c) {
    case 255: return jump_to(s, i->target_pc_lt.raw());
    case 0: return jump_to(s, i->target_pc_eq.raw());
    case 1: return jump_to(s, i->target_pc_gt.raw());
    default: break;
  }
  return Err(TolveError::internal("Jump without compare"));
}

Result<InsnStep> op_offset_limit(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::OffsetLimit>(insn));
  auto limit = integer_of(*QTRY(s.reg(i->limit_reg)));
  if (!limit) return Err(TolveError::internal("OffsetLimit: the value in limit_reg is not an integer"));
  auto offset = integer_of(*QTRY(s.reg(i->offset_reg)));
  if (!offset) return Err(TolveError::internal("OffsetLimit: the value in offset_reg is not an integer"));
  int64_t combined = -1;
  int64_t sum;
  // Adds the two counts: limit 10 with offset 5 gives 15, and a negative offset counts as 0. A
  // limit of 0 or less, or a sum that overflows, leaves -1.
  if (*limit > 0 && !__builtin_add_overflow(*limit, std::max<int64_t>(*offset, 0), &sum)) combined = sum;
  QTRY(s.reg(i->combined_reg))->set_integer(combined);
  return advance(s);
}

Result<InsnStep> op_result_row(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ResultRow>(insn));
  // The one failure reported here is a run of registers that does not fit, and the error names the
  // index just past its end.
  if (!try_result_row(s, *i)) return Err(s.register_out_of_range(i->start_reg + i->count));
  return InsnStep::row();
}

Result<InsnStep> op_halt(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::Halt>(insn));
  // A description held in a register is turned into text at run time and takes the place of the
  // fixed one in the instruction.
  if (i->description_reg) {
    Value scratch;
    const Value* v = QTRY(read_value(*QTRY(s.reg(*i->description_reg)), scratch));
    return handler_table().halt(p, s, pager, i->err_code, v->to_string(), i->on_error);
  }
  return handler_table().halt(p, s, pager, i->err_code, i->description, i->on_error);
}

// Halts only on NULL, through the same table entry as op_halt, but passes no on_error choice of
// its own.
Result<InsnStep> op_halt_if_null(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::HaltIfNull>(insn));
  if (!QTRY(s.reg(i->target_reg))->is_null_value()) return advance(s);
  return handler_table().halt(p, s, pager, i->err_code, i->description, std::nullopt);
}

}  // namespace

// Init shares its handler with Goto, and Explain shares its handler with Noop, so an Explain that
// is run has no effect beyond moving on.
void register_control_flow_handlers(HandlerTable& t) {
  t.set<insn::Init>(op_goto);
  t.set<insn::Goto>(op_goto);
  t.set<insn::Noop>(op_noop);
  t.set<insn::Explain>(op_noop);
  t.set<insn::Gosub>(op_gosub);
  t.set<insn::Return>(op_return);
  t.set<insn::InitCoroutine>(op_init_coroutine);
  t.set<insn::Yield>(op_yield);
  t.set<insn::EndCoroutine>(op_end_coroutine);
  t.set<insn::If>(op_if);
  t.set<insn::IfNot>(op_if_not);
  t.set<insn::IfPos>(op_if_pos);
  t.set<insn::IfNeg>(op_if_neg);
  t.set<insn::NotNull>(op_not_null);
  t.set<insn::IsNull>(op_is_null);
  t.set<insn::DecrJumpZero>(op_decr_jump_zero);
  t.set<insn::Once>(op_once);
  t.set<insn::Jump>(op_jump);
  t.set<insn::OffsetLimit>(op_offset_limit);
  t.set<insn::ResultRow>(op_result_row);
  t.set<insn::Halt>(op_halt);
  t.set<insn::HaltIfNull>(op_halt_if_null);
}

}  // namespace quarn_core::vdbe
