#pragma once
// Helpers shared by the instruction handlers of this folder.
#include <memory>

#include <fmt/format.h>

#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

using PagerRef = std::shared_ptr<storage::Pager>;

[[gnu::cold, gnu::noinline]] TolveError unexpected_insn(const Insn& i);
[[gnu::cold, gnu::noinline]] TolveError cursor_id_out_of_bounds(size_t id);
[[gnu::cold, gnu::noinline]] TolveError cursor_id_empty(size_t id);
[[gnu::cold, gnu::noinline]] TolveError not_a_btree_cursor();

// The instruction as the variant a handler serves; another variant reaching
// it is an internal error. These checks run once per instruction, so they
// stay inline and keep their error text out of line.
template <class T>
[[gnu::always_inline]] inline Result<const T*> insn_as(const Insn& i) {
  if (const T* t = i.get_if<T>()) [[likely]]
    return t;
  return Err(unexpected_insn(i));
}

// A jump target that must be resolved: Corrupt "Unresolved label: {}".
[[gnu::cold, gnu::noinline]] TolveError unresolved_label(const BranchOffset& b);
[[gnu::always_inline]] inline Result<uint32_t> jump_target(const BranchOffset& b) {
  if (b.is_offset()) [[likely]]
    return b.raw();
  return Err(unresolved_label(b));
}

// The register read as a value. A record register gives its payload as a
// blob, copied into `scratch`; an aggregate state is an internal error.
Result<const Value*> read_value_other(const Register& r, Value& scratch);
[[gnu::always_inline]] inline Result<const Value*> read_value(const Register& r, Value& scratch) {
  if (const Value* v = r.value_if()) [[likely]]
    return v;
  return read_value_other(r, scratch);
}

// ---- cursors

// The filled slot of a cursor id ("cursor id {} out of bounds", "cursor id
// {} is None").
[[gnu::always_inline]] inline Result<Cursor*> cursor_slot(ProgramState& s, size_t id) {
  if (id >= s.cursors.size()) [[unlikely]]
    return Err(cursor_id_out_of_bounds(id));
  if (!s.cursors[id]) [[unlikely]]
    return Err(cursor_id_empty(id));
  return &*s.cursors[id];
}

// The B-tree cursor in a filled slot ("Cursor is not a btree cursor").
[[gnu::always_inline]] inline Result<storage::BTreeCursor*> btree_cursor(ProgramState& s, size_t id) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (storage::BTreeCursor* b = c->btree_if()) [[likely]]
    return b;
  return Err(not_a_btree_cursor());
}

// What the compiler said cursor `id` is ("cursor_id should exist in
// cursor_ref").
[[gnu::cold, gnu::noinline]] TolveError cursor_id_not_in_program(size_t id);
[[gnu::always_inline]] inline Result<const CursorType*> cursor_type(const Program& p, size_t id) {
  const auto& refs = p.prepared->cursor_ref;
  if (id >= refs.size()) [[unlikely]]
    return Err(cursor_id_not_in_program(id));
  return &refs[id].type;
}

inline InsnStep advance(ProgramState& s) {
  s.pc += 1;
  return InsnStep::step();
}

inline InsnStep jump_to(ProgramState& s, uint32_t target) {
  s.pc = target;
  return InsnStep::step();
}

}  // namespace quarn_core::vdbe

// QTRY_STEP_IO(expr): for a resumable step (Result<IOResult<T>>) inside a
// handler whose state is named `s`: returns its error, or IO with its
// completion left in the state (the instruction runs again once it
// finished); else yields the T.
#define QTRY_STEP_IO(expr)                                                                  \
  ({                                                                                        \
    auto _qstep = (expr);                                                                   \
    if (!_qstep.has_value()) [[unlikely]]                                                   \
      return std::unexpected(std::move(_qstep).error());                                    \
    if (_qstep->is_io()) return ::quarn_core::vdbe::InsnStep::io(s, std::move(_qstep->completions().single)); \
    std::move(*_qstep).value();                                                             \
  })
