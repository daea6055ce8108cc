// AggStep, AggFinal and AggValue. A group's accumulator register starts as
// NULL; the first step turns it into an aggregate context (the built-in
// payload, or the state an extension's init callback returns), each step
// updates it in place, AggFinal replaces it with the result and AggValue
// reads the running result into another register.
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/functions/aggregate.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/custom_type_functions.h"
#include "quarn_core/value_ffi.h"
#include "quarn_core/vdbe/agg_step_inline.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using functions::AccumulatorFunc;
using functions::AggFunc;
using functions::WindowFunc;
namespace ffi = quarn_ext::types;

[[gnu::cold, gnu::noinline]] TolveError window_without_handler(WindowFunc w) {
  return TolveError::internal(
      fmt::format("window function {} reached runtime dispatch but has no handler", functions::to_string(w)));
}

inline Result<void> check_window(const AccumulatorFunc& f) {
  if (const auto* w = std::get_if<WindowFunc>(&f.f); w && *w != WindowFunc::RowNumber) [[unlikely]] {
    return Err(window_without_handler(*w));
  }
  return {};
}

const AggFunc* agg_of(const AccumulatorFunc& f) { return std::get_if<AggFunc>(&f.f); }

bool is_external(const AccumulatorFunc& f) {
  const AggFunc* a = agg_of(f);
  return a && a->kind() == AggFunc::Kind::External;
}

bool takes_second_input(const AccumulatorFunc& f) {
  const AggFunc* a = agg_of(f);
  if (!a) return false;
  switch (a->kind()) {
    case AggFunc::Kind::GroupConcat:
    case AggFunc::Kind::StringAgg:
    case AggFunc::Kind::JsonGroupObject:
    case AggFunc::Kind::JsonbGroupObject:
    case AggFunc::Kind::PercentileCont:
    case AggFunc::Kind::PercentileDisc: return true;
    default: return false;
  }
}

// Whether a step reads the collation or the ordering (max, min, mode, the
// percentiles); window functions take the general path too.
bool uses_env(const AccumulatorFunc& f) {
  const AggFunc* a = agg_of(f);
  if (!a) return true;
  switch (a->kind()) {
    case AggFunc::Kind::Count:
    case AggFunc::Kind::Count0:
    case AggFunc::Kind::Avg:
    case AggFunc::Kind::Sum:
    case AggFunc::Kind::Total:
    case AggFunc::Kind::GroupConcat:
    case AggFunc::Kind::StringAgg:
    case AggFunc::Kind::JsonGroupArray:
    case AggFunc::Kind::JsonbGroupArray:
    case AggFunc::Kind::JsonGroupObject:
    case AggFunc::Kind::JsonbGroupObject:
    case AggFunc::Kind::ArrayAgg: return false;
    default: return true;
  }
}

// A fresh extension aggregate state from its init callback.
Result<AggContext> external_context(const AccumulatorFunc& f) {
  const auto& ef = agg_of(f)->external_func();
  const ffi::ExtFunc* cb = ef ? ef->impl.get() : nullptr;
  if (!cb || !cb->init || !cb->step || !cb->finalize) {
    return Err(TolveError::internal("not an extension aggregate: " + (ef ? ef->name : std::string())));
  }
  ExternalAggState st;
  st.context = cb->context;
  st.state = cb->init(cb->context);
  st.argc = ef->narg < 0 ? 0 : ef->narg;
  st.step_fn = cb->step;
  st.finalize_fn = cb->finalize;
  st.aggregate_destructor = cb->aggregate_destructor;
  st.value_destructor = cb->value_destructor;
  return AggContext::external(st);
}

// The ordering of a custom column type's sort order, for max and min.
Result<std::weak_ordering> compare_by_sort_order(SortComparatorType t, const ValueRef& a, const ValueRef& b) {
  switch (t) {
    case SortComparatorType::NumericLt: {
      auto lt = functions::exec_numeric_op(functions::ScalarFunc::NumericLt, a, b);
      auto gt = functions::exec_numeric_op(functions::ScalarFunc::NumericLt, b, a);
      if (!lt || !gt || lt->is_null()) return a <=> b;
      if (lt->as_integer()) return std::weak_ordering::less;
      if (gt->as_integer()) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
    case SortComparatorType::StringReverse: {
      Value x = functions::exec_string_reverse(a), y = functions::exec_string_reverse(b);
      return x <=> y;
    }
    case SortComparatorType::TestUintLt: {
      auto lt = functions::exec_test_uint_op(functions::ScalarFunc::TestUintLt, a, b);
      auto gt = functions::exec_test_uint_op(functions::ScalarFunc::TestUintLt, b, a);
      if (!lt || !gt || lt->is_null()) return a <=> b;
      if (lt->as_integer()) return std::weak_ordering::less;
      if (gt->as_integer()) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
    case SortComparatorType::ArrayLt:
      if (a.is_blob() && b.is_blob()) return functions::compare_arrays(a.as_blob(), b.as_blob());
      return a <=> b;
  }
  return a <=> b;
}

Result<InsnStep> step_external(ProgramState& s, const insn::AggStep& i, Register& acc) {
  const ExternalAggState* ext = acc.is_aggregate() ? acc.aggregate().external_if() : nullptr;
  if (!ext) {
    return Err(TolveError::internal(fmt::format("AggStep: register {} does not hold an aggregate accumulator", i.acc_reg)));
  }
  const ExternalAggState& st = *ext;
  const size_t argc = static_cast<size_t>(st.argc);
  Register* regs = QTRY(s.reg_range(i.col, argc));
  // The step runs once per row: its argument records borrow the registers'
  // bytes and stay on the stack.
  FfiArgs argv(argc);
  for (size_t k = 0; k < argc; ++k) {
    // Numbers, what these steps mostly take, go straight from the register:
    // a Result built per row and read back at once stalls on its partly
    // written bytes.
    if (const Value* in = regs[k].value_if(); in && in->is_numeric()) {
      if (in->is_integer()) argv.set_integer(k, in->as_integer());
      else argv.set_float(k, in->as_float());
      continue;
    }
    argv.set(k, QTRY(regs[k].get_value()));
  }
  st.step_fn(st.context, st.state, argv.size(), argv.data());
  return advance(s);
}

// The step of a group's first row and of every row the per-row path below
// leaves: the accumulator made, the environment built, every error found.
[[gnu::noinline]] Result<InsnStep> agg_step_general(const Program& p, ProgramState& s, const Insn& insn) {
  const auto* i = QTRY(insn_as<insn::AggStep>(insn));
  const AccumulatorFunc& f = i->func;
  AggFunc::Kind plain_kind{};
  if (is_plain_step(f, plain_kind) && i->acc_reg != i->col && i->acc_reg < s.registers.size() &&
      i->col < s.registers.size()) [[likely]] {
    Register& acc = s.registers[i->acc_reg];
    if (acc.is_null_value()) acc.set_aggregate(AggContext::builtin(functions::initial_payload(f)));
    const Register& in = s.registers[i->col];
    const Value* in_value = in.value_if();
    std::vector<Value>* builtin = acc.is_aggregate() ? acc.aggregate_mut().builtin_payload_if() : nullptr;
    if (builtin && in_value) {
      std::vector<Value>& payload = *builtin;
      if (plain_value_step(plain_kind, payload, *in_value)) return advance(s);
      static const functions::AggStepEnv kPlainEnv;
      QTRY_VOID(functions::agg_step(f, payload, in_value->as_ref(), nullptr, kPlainEnv));
      return advance(s);
    }
  }
  // max and min of numbers in the plain order: one compare per row, no
  // step environment built. A custom type's order, a connection's collation
  // (whose lookup may fail) and every other case take the general step.
  if (const AggFunc* a = agg_of(f); a && (a->kind() == AggFunc::Kind::Max || a->kind() == AggFunc::Kind::Min) &&
                                    !i->comparator && i->acc_reg != i->col && i->acc_reg < s.registers.size() &&
                                    i->col < s.registers.size() &&
                                    !(s.current_collation && s.current_collation->kind == CollationSeq::Kind::Custom)) {
    Register& acc = s.registers[i->acc_reg];
    const Value* in_value = s.registers[i->col].value_if();
    std::vector<Value>* builtin = acc.is_aggregate() ? acc.aggregate_mut().builtin_payload_if() : nullptr;
    if (in_value && in_value->is_numeric() && builtin) {
      std::vector<Value>& payload = *builtin;
      if (!payload.empty() && payload[0].is_numeric()) {
        const std::weak_ordering c = in_value->as_numeric() <=> payload[0].as_numeric();
        if (a->kind() == AggFunc::Kind::Max ? c > 0 : c < 0) payload[0].set_numeric(in_value->as_numeric());
        return advance(s);
      }
    }
  }
  QTRY_VOID(check_window(f));
  Register* acc = QTRY(s.reg(i->acc_reg));
  if (acc->is_null_value()) {
    if (is_external(f)) acc->set_aggregate(QTRY(external_context(f)));
    else acc->set_aggregate(AggContext::builtin(functions::initial_payload(f)));
  }
  if (is_external(f)) return step_external(s, *i, *acc);

  // The second input is read in place: the step changes only the
  // accumulator's register, which holds the context by now and so cannot be
  // read as the separator, member value or fraction.
  std::optional<ValueRef> second_ref;
  if (takes_second_input(f)) second_ref = QTRY(QTRY(s.reg(i->delimiter))->get_value());
  if (i->acc_reg == i->col || i->acc_reg >= s.registers.size() || i->col >= s.registers.size()) {
    return Err(TolveError::internal(
        fmt::format("AggStep: input register {} and accumulator register {} must be distinct", i->col, i->acc_reg)));
  }
  if (!acc->is_aggregate() || acc->aggregate().is_external()) {
    return Err(TolveError::internal(fmt::format("AggStep: register {} does not hold an aggregate accumulator", i->acc_reg)));
  }
  // A value register, what the input almost always is, is read without the
  // Result wrapper: building one per row stalls on its partly written bytes.
  const Register& in = s.registers[i->col];
  const Value* in_value = in.value_if();
  const ValueRef v = in_value ? in_value->as_ref() : QTRY(in.get_value());

  // Only max, min and the ordered-set functions look at the environment;
  // the others step without building one per row.
  static const functions::AggStepEnv kPlainEnv;
  if (!uses_env(f)) {
    QTRY_VOID(functions::agg_step(f, acc->aggregate_mut().payload_vec_mut(), v, second_ref ? &*second_ref : nullptr,
                                  kPlainEnv));
    return advance(s);
  }
  functions::AggStepEnv env;
  env.collation = s.current_collation.value_or(CollationSeq::binary());
  if (i->comparator) {
    const SortComparatorType t = *i->comparator;
    env.compare = [t](const ValueRef& a, const ValueRef& b) { return compare_by_sort_order(t, a, b); };
  } else if (env.collation.kind == CollationSeq::Kind::Custom) {
    auto coll = QTRY(p.connection->get_external_collation(env.collation));
    env.compare = [coll](const ValueRef& a, const ValueRef& b) -> Result<std::weak_ordering> {
      if (!a.is_text() || !b.is_text()) return a <=> b;
      int c = (*coll)(a.as_text(), b.as_text());
      return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    };
  }
  QTRY_VOID(functions::agg_step(f, acc->aggregate_mut().payload_vec_mut(), v, second_ref ? &*second_ref : nullptr, env));
  return advance(s);
}

Result<InsnStep> op_agg_step(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  // Every row after a group's first steps here, as the interpreter steps it
  // inline; this frame stays small, everything else is the general step's.
  const auto* i = insn.get_if<insn::AggStep>();
  if (i && try_agg_step(s, *i)) [[likely]]
    return InsnStep::step();
  return agg_step_general(p, s, insn);
}

// AggFinal (acc == dest) and AggValue.
Result<InsnStep> finish(ProgramState& s, size_t acc_reg, size_t dest_reg, const AccumulatorFunc& f) {
  QTRY_VOID(check_window(f));
  Register* acc = QTRY(s.reg(acc_reg));
  Register* dest = QTRY(s.reg(dest_reg));
  Value out;
  if (std::holds_alternative<WindowFunc>(f.f)) {
    if (!acc->is_aggregate() || acc->aggregate().is_external()) {
      return Err(TolveError::internal(fmt::format("row_number accumulator in unexpected register state: {}", acc->debug())));
    }
    out = QTRY(functions::agg_payload_value(f, acc->aggregate_mut().payload_vec_mut()));
  } else if (acc->is_null_value()) {
    if (is_external(f)) {
      AggContext ctx = QTRY(external_context(f));
      out = QTRY(ctx.compute_external());
    } else {
      out = functions::agg_empty_result(f);
    }
  } else if (acc->is_aggregate()) {
    AggContext& ctx = acc->aggregate_mut();
    if (ctx.is_external()) out = QTRY(ctx.compute_external());
    else out = QTRY(functions::agg_payload_value(f, ctx.payload_vec_mut()));
  } else {
    return Err(TolveError::internal(fmt::format("AggFinal: register {} does not hold an aggregate accumulator", acc_reg)));
  }
  dest->set_value(std::move(out));
  return advance(s);
}

Result<InsnStep> op_agg_final(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  if (const auto* i = get_if<insn::AggFinal>(&insn)) return finish(s, i->register_, i->register_, i->func);
  const auto* v = QTRY(insn_as<insn::AggValue>(insn));
  return finish(s, v->acc_reg, v->dest_reg, v->func);
}

}  // namespace

void register_aggregate_handlers(HandlerTable& t) {
  t.set<insn::AggStep>(op_agg_step);
  t.set<insn::AggFinal>(op_agg_final);
  t.set<insn::AggValue>(op_agg_final);
}

}  // namespace quarn_core::vdbe
