#pragma once
// An AggStep on every row after a group's first, in its common forms: a
// built-in count, sum, total or avg on a value, max or min of numbers,
// group_concat of text with a text separator, and an extension aggregate
// whose arguments are numbers or NULL. The interpreter runs this inline, as
// it runs a scan's Column and Next (scan_step.h), and AggStep's handler
// starts with the same code; everything else (the group's first row, text
// arguments to an extension, an overflowing sum, an error) is the general
// step's.
#include <cstring>
#include <limits>

#include "quarn_core/functions/aggregate.h"
#include "quarn_core/length_limit.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

// count, sum, avg and total: one input, no environment.
[[gnu::always_inline]] inline bool is_plain_step(const functions::AccumulatorFunc& f, functions::AggFunc::Kind& kind) {
  const functions::AggFunc* a = std::get_if<functions::AggFunc>(&f.f);
  if (!a) return false;
  kind = a->kind();
  switch (kind) {
    case functions::AggFunc::Kind::Count:
    case functions::AggFunc::Kind::Count0:
    case functions::AggFunc::Kind::Avg:
    case functions::AggFunc::Kind::Sum:
    case functions::AggFunc::Kind::Total: return true;
    default: return false;
  }
}

// The row of a plain step (`k`, see is_plain_step) on its payload, for the
// inputs and states the general step would answer the same without an
// error: count of anything but a full counter, an integer sum adding
// without overflow, a real sum, total or average once it is real. False,
// the payload untouched, for the general step to answer.
[[gnu::always_inline]] inline bool plain_value_step(functions::AggFunc::Kind k, std::vector<Value>& payload,
                                                    const Value& in) {
  using K = functions::AggFunc::Kind;
  // count(*) and count(x), the commonest steps, count here; an empty or
  // full counter takes the general step for its error.
  if (k == K::Count || k == K::Count0) {
    if (k == K::Count && in.is_null()) return true;
    if (!payload.empty() && payload[0].is_integer() &&
        payload[0].as_integer() != std::numeric_limits<int64_t>::max()) {
      payload[0].set_integer(payload[0].as_integer() + 1);
      return true;
    }
  }
  if (in.is_float()) return functions::step_real_sum(k, payload, in.as_float());
  if (in.is_integer()) {
    // An integer sum adds in place; an integer small enough to be exact
    // as a double steps a real sum or an average as that double does.
    const int64_t x = in.as_integer();
    if ((k == K::Sum || k == K::Total) && payload.size() >= 4 && payload[0].is_integer()) {
      int64_t r;
      if (!__builtin_add_overflow(payload[0].as_integer(), x, &r)) {
        payload[0].set_integer(r);
        return true;
      }
    }
    constexpr int64_t kExact = int64_t{1} << 52;
    return x > -kExact && x < kExact && functions::step_real_sum(k, payload, static_cast<double>(x));
  }
  return false;
}

// group_concat and string_agg of a text or NULL onto the text built so far,
// with a text separator: the bytes the general step appends, without its
// conversions. False, nothing done, for anything else (the group's first
// value, numbers, blobs, a separator of another type, a result that would
// pass the length limit, whose error is the general step's).
[[gnu::noinline]] inline bool concat_text_step(const ProgramState& s, const insn::AggStep& i,
                                                    std::vector<Value>& payload, const Value& in) {
  using K = functions::AggFunc::Kind;
  const functions::AggFunc* a = std::get_if<functions::AggFunc>(&i.func.f);
  if (!a || (a->kind() != K::GroupConcat && a->kind() != K::StringAgg)) return false;
  if (i.delimiter >= s.registers.size() || i.delimiter == i.acc_reg) return false;
  const Value* sep = s.registers[i.delimiter].value_if();
  if (!sep || !sep->is_text()) return false;
  if (in.is_null()) return true;
  if (!in.is_text() || payload.empty() || !payload[0].is_text()) return false;
  Text& built = payload[0].as_text_mut();
  if (built.value.index() != 0) return false;
  std::string& acc = std::get<0>(built.value);
  const std::string_view d = sep->as_text().as_str(), add = in.as_text().as_str();
  if (d.size() + add.size() > kMaxValueLength - std::min<uint64_t>(acc.size(), kMaxValueLength)) return false;
  // Separator and value in one growth of the text, a one-byte separator,
  // the usual one, stored as a byte. The room is made first, doubling:
  // this library's resize_and_overwrite sets a wrong length when it has to
  // grow the text itself.
  const size_t at = acc.size(), grown = at + d.size() + add.size();
  if (grown > acc.capacity()) acc.reserve(std::max(grown, 2 * acc.capacity()));
  acc.resize_and_overwrite(grown, [&](char* out, size_t n) {
    char* p = out + at;
    if (d.size() == 1) {
      *p++ = d[0];
    } else if (!d.empty()) {
      std::memcpy(p, d.data(), d.size());
      p += d.size();
    }
    if (!add.empty()) std::memcpy(p, add.data(), add.size());
    return n;
  });
  return true;
}

// max and min of a number onto a number in the plain order, as the general
// step's own shortcut for them answers: one compare, the larger (smaller)
// kept. False, nothing done, for anything else (a comparator or a
// connection's collation, a first value, text and blobs).
[[gnu::always_inline]] inline bool numeric_extreme_step(const ProgramState& s, const insn::AggStep& i,
                                                        std::vector<Value>& payload, const Value& in) {
  using K = functions::AggFunc::Kind;
  const functions::AggFunc* a = std::get_if<functions::AggFunc>(&i.func.f);
  if (!a || (a->kind() != K::Max && a->kind() != K::Min) || i.comparator) return false;
  if (s.current_collation && s.current_collation->kind == CollationSeq::Kind::Custom) return false;
  if (!in.is_numeric() || payload.empty() || !payload[0].is_numeric()) return false;
  const std::weak_ordering c = in.as_numeric() <=> payload[0].as_numeric();
  if (a->kind() == K::Max ? c > 0 : c < 0) payload[0].set_numeric(in.as_numeric());
  return true;
}

// Up to this many arguments, all numbers or NULL, an extension aggregate's
// step gets records built on the stack, in the registers' order.
inline constexpr size_t kStackAggArgs = 4;

// A register holding a number or NULL as the extension interface's value;
// false for anything else.
[[gnu::always_inline]] inline bool number_or_null_arg(const Register& r, quarn_ext::types::Value& out) {
  namespace ffi = quarn_ext::types;
  const Value* in = r.value_if();
  if (!in) return false;
  if (in->is_numeric()) {
    const numeric::Numeric n = in->as_numeric();
    out = n.is_integer() ? ffi::Value::from_integer(n.as_integer()) : ffi::Value::from_float(n.as_float().get());
    return true;
  }
  if (!in->is_null()) return false;
  out = ffi::Value::null();
  return true;
}

// The step of an extension aggregate whose arguments are all numbers or
// NULL in value registers: true once the step ran; false, nothing done, for
// the general path (text and blobs, records, more arguments). The caller
// has checked that register `i.col` is in the file.
[[gnu::always_inline]] inline bool step_external_numbers(ProgramState& s, const insn::AggStep& i,
                                                         const ExternalAggState& st) {
  namespace ffi = quarn_ext::types;
  ffi::Value argv[kStackAggArgs];
  // One argument (median, stddev), the commonest form, without the loop
  // and its bound: its register is the one the caller checked.
  if (st.argc == 1) [[likely]] {
    if (!number_or_null_arg(s.registers[i.col], argv[0])) return false;
    st.step_fn(st.context, st.state, 1, argv);
    return true;
  }
  const size_t argc = static_cast<size_t>(st.argc);
  if (argc > kStackAggArgs || argc > s.registers.size() - i.col) return false;
  for (size_t k = 0; k < argc; ++k) {
    if (!number_or_null_arg(s.registers[i.col + k], argv[k])) return false;
  }
  st.step_fn(st.context, st.state, static_cast<int32_t>(argc), argc == 0 ? nullptr : argv);
  return true;
}

// The whole of an AggStep in the forms above: true, the row stepped and the
// program counter moved on; false with nothing done. With `kProved`, the
// caller knows both registers are in the file
// (PreparedProgram::inline_registers_proved).
template <bool kProved = false>
[[gnu::always_inline]] inline bool try_agg_step(ProgramState& s, const insn::AggStep& i) {
  if ((!kProved && (i.acc_reg >= s.registers.size() || i.col >= s.registers.size())) || i.acc_reg == i.col)
      [[unlikely]]
    return false;
  Register& acc = s.registers[i.acc_reg];
  if (!acc.is_aggregate()) return false;
  AggContext& ctx = acc.aggregate_mut();
  std::vector<Value>* payload = ctx.builtin_payload_if();
  if (!payload) {
    const ExternalAggState* ext = ctx.external_if();
    if (!ext || !step_external_numbers(s, i, *ext)) return false;
    s.pc += 1;
    return true;
  }
  const Value* in = s.registers[i.col].value_if();
  if (!in) return false;
  functions::AggFunc::Kind kind{};
  if (is_plain_step(i.func, kind) ? !plain_value_step(kind, *payload, *in)
                                   : !numeric_extreme_step(s, i, *payload, *in) && !concat_text_step(s, i, *payload, *in))
    return false;
  s.pc += 1;
  return true;
}

}  // namespace quarn_core::vdbe
