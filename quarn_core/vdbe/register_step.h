#pragma once
// The register moves a write statement runs once a row, in their common
// form: Copy of one number, NULL or blob (a key column into an index
// entry's registers), Null and SoftNull (the registers a row is assembled in),
// Variable of a bound number (an INSERT's values, an UPDATE's key), the
// Yield between a multi-row INSERT's VALUES rows and the loop writing them
// (two a row) and the Affinity of a row whose values are of their columns'
// kinds already. Their handlers start with the same stores; here they run
// without the handler call and its result through memory, which cost more
// than the store.
// Each answers true, stored and moved on, or false with nothing done, for
// the handler (another kind of value, a register out of the file, a row
// set to clear). Out of the interpreter's loop, as try_integer_add: the
// loop keeps its registers for the scans.
#include "quarn_core/vdbe/compare.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

[[gnu::noinline]] inline bool try_copy_number(ProgramState& s, const insn::Copy& i) {
  const size_t n = s.registers.size();
  if (i.extra_amount != 0 || i.src_reg >= n || i.dst_reg >= n) [[unlikely]]
    return false;
  const Value* v = s.registers[i.src_reg].value_if();
  if (!v) return false;
  if (v->is_numeric()) [[likely]] {
    s.registers[i.dst_reg].set_numeric(v->as_numeric());
  } else if (v->is_null()) {
    s.registers[i.dst_reg].set_null();
  } else if (v->is_blob() && i.src_reg != i.dst_reg) {
    // A key's hash copied into an index entry's registers, as the
    // handler's copy does it: into the register's own buffer.
    s.registers[i.dst_reg].set_blob(v->as_blob());
  } else {
    return false;
  }
  s.pc += 1;
  return true;
}

// NULL into registers first..last: Null's range, SoftNull's one register.
// A row set kept in one of them is the handler's to drop.
[[gnu::noinline]] inline bool try_set_null(ProgramState& s, size_t first, size_t last) {
  if (last < first || last >= s.registers.size() || s.has_rowsets()) [[unlikely]]
    return false;
  // A register left NULL by the reset (or holding a number) takes no call.
  for (size_t k = first; k <= last; ++k)
    if (Register& r = s.registers[k]; !r.clear_if_plain()) r.set_null();
  s.pc += 1;
  return true;
}

[[gnu::always_inline]] inline bool try_null(ProgramState& s, const insn::Null& i) {
  return try_set_null(s, i.dest, i.dest_end.value_or(i.dest));
}

[[gnu::noinline]] inline bool try_variable_number(ProgramState& s, const insn::Variable& i) {
  if (i.index == 0 || i.index > s.parameters.size() || i.dest >= s.registers.size()) [[unlikely]]
    return false;
  const Value* v = s.parameters[i.index - 1].owned_if();
  if (!v || !v->is_numeric()) return false;
  s.registers[i.dest].set_numeric(v->as_numeric());
  s.pc += 1;
  return true;
}

// A coroutine none of whose kind has ended (the handler jumps to the end
// of one that has): the resume address swapped for the next instruction's.
[[gnu::noinline]] inline bool try_yield(ProgramState& s, const insn::Yield& i) {
  const size_t n = s.registers.size();
  if (i.yield_reg >= n || s.any_coroutine_ended() || i.subtype_clear_start_reg > n ||
      i.subtype_clear_count > n - i.subtype_clear_start_reg) [[unlikely]]
    return false;
  Value* v = s.registers[i.yield_reg].value_if_mut();
  if (!v || !v->is_integer()) return false;
  const int64_t resume = v->as_integer();
  if (resume < 0 || resume > UINT32_MAX) return false;
  v->set_integer(static_cast<int64_t>(s.pc) + 1);
  for (size_t k = 0; k < i.subtype_clear_count; ++k) {
    if (Value* cv = s.registers[i.subtype_clear_start_reg + k].value_if_mut(); cv && cv->is_text())
      cv->as_text_mut().subtype = TextSubtype::Text;
  }
  s.pc = static_cast<uint32_t>(resume);
  return true;
}

// Every value one the handler leaves as it is (affinity_keeps): nothing to
// convert.
[[gnu::noinline]] inline bool try_affinity_kept(ProgramState& s, const insn::Affinity& i) {
  const size_t n = s.registers.size();
  if (i.affinities.size() != i.count || i.start_reg > n || i.count > n - i.start_reg) [[unlikely]]
    return false;
  for (size_t k = 0; k < i.count; ++k) {
    const Value* v = s.registers[i.start_reg + k].value_if();
    if (!v || !affinity_keeps(*v, i.affinities[k])) return false;
  }
  s.pc += 1;
  return true;
}

}  // namespace quarn_core::vdbe
