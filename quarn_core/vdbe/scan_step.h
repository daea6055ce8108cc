#pragma once
// What a scan runs for every row, Column (of a B-tree or pseudo cursor),
// RealAffinity, RowId, Next and Prev (of a B-tree cursor), comparisons of
// integers, If and IfNot of an integer or NULL, a LIKE of two texts,
// Integer, the Add of two integers, an index bound's test on an integer
// key, a LIMIT's countdown and the row's hand-off (ResultRow), in their
// common form. The interpreter runs these without a handler call: the call,
// its frame and its result through memory cost as much as the read or the
// step itself. The handlers of Column, RowId, Next, Prev and Function start
// with the same code, so both ways behave alike; anything else (a deferred
// seek, a null row, a record not shown yet, a long header, another cursor
// kind) goes to the handler.
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

// The B-tree cursor a Column reads as a scan does: no deferred seek and
// nothing half done. (A B-tree slot is only ever opened for a table, an
// index or a view's storage, the kinds the general paths read the same
// way.) Null otherwise.
[[gnu::always_inline]] inline storage::BTreeCursor* scan_read_cursor(ProgramState& s, size_t id, size_t dest) {
  if (id < s.cursors.size() && s.cursors[id] && dest < s.registers.size() &&
      s.active_op_state.holds(ActiveOpKind::None) && !(id < s.deferred_seeks.size() && s.deferred_seeks[id]))
      [[likely]] {
    return s.cursors[id]->btree_if();
  }
  return nullptr;
}

// What a Column's inline read did: nothing (the handler must read), a
// number stored (which a RealAffinity after it may change), or another
// value stored (which no RealAffinity changes).
enum class ScanRead : uint8_t { No, Number, Other };

// Column i.column of `rec` into `dest` when the record's common read
// answers (see RecordHeader::try_column); No, `dest` untouched, when the
// general read must (it stores the value itself, null_only or not). A
// text read into a register that holds none starts from a buffer the last
// run of the statement left.
[[gnu::always_inline]] inline ScanRead read_column_fast(ProgramState& s, const ImmutableRecord& rec,
                                                        const insn::Column& i, Register& dest) {
  numeric::Numeric n;
  ValueRef v;
  const auto got = rec.try_read_column(i.column, n, v);
  if (got == RecordHeader::FastRead::Number) [[likely]] {
    dest.set_numeric(n);
    return ScanRead::Number;
  }
  if (got == RecordHeader::FastRead::No) return ScanRead::No;
  if (i.null_only) [[unlikely]] {
    // The 1 stands for the value, which only its reader's NULL test sees:
    // no RealAffinity follows (the builder marks only a read that is its
    // program's last instruction).
    if (v.is_null()) dest.set_null();
    else dest.set_numeric(numeric::Numeric::integer(1));
  } else if (v.is_text()) {
    if (i.lent && s.may_lend_texts) [[unlikely]] {
      // Its one reader comes next, before the cursor moves (see
      // insn::Column::lent): the record's bytes are shown, a view over a
      // view in place.
      s.lent_texts = true;
      if (Value* cur = dest.value_if_mut(); cur && cur->is_text()) {
        Text& t = cur->as_text_mut();
        if (auto* view = std::get_if<std::string_view>(&t.value)) [[likely]] {
          *view = v.as_text();
          t.subtype = v.subtype();
          return ScanRead::Other;
        }
      }
      dest.set_value(Value::text(Text::from_static(v.as_text(), v.subtype())));
      return ScanRead::Other;
    }
    // A text over a text, what a scan stores row after row, is copied into
    // the register's buffer with one call.
    if (const Value* cur = dest.value_if(); !cur || !cur->is_text()) s.take_spare_text(dest);
    dest.set_text(v.as_text(), v.subtype());
  } else if (v.is_blob()) {
    dest.set_blob(v.as_blob());
  } else {
    dest.set_null();
  }
  return ScanRead::Other;
}

// The record a Column reads at once: a B-tree cursor's row shown ready, or
// the row of a pseudo cursor (a sorter's output) opened as one. Null when
// the handler must answer. With `kProved`, the caller knows `dest` is in
// the register file (PreparedProgram::inline_registers_proved).
template <bool kProved = false>
[[gnu::always_inline]] inline const ImmutableRecord* scan_ready_record(const Program& p, ProgramState& s,
                                                                      const insn::Column& i) {
  const size_t id = i.cursor_id;
  if (id < s.cursors.size() && s.cursors[id] && (kProved || i.dest < s.registers.size()) &&
      s.active_op_state.holds(ActiveOpKind::None) && !(id < s.deferred_seeks.size() && s.deferred_seeks[id]))
      [[likely]] {
    Cursor& slot = *s.cursors[id];
    if (storage::BTreeCursor* c = slot.btree_if()) [[likely]]
      return c->get_null_flag() ? nullptr : c->ready_record();
    if (PseudoCursor* pc = slot.pseudo_if(); pc && pc->current && id < p.prepared->cursor_ref.size() &&
                                             p.prepared->cursor_ref[id].type.v.index() == 3)  // Pseudo
      return &*pc->current;
  }
  return nullptr;
}

// The whole of a Column whose record is ready: the value stored and the
// program counter moved on (Number or Other, as read_column_fast says), or
// No with nothing done.
template <bool kProved = false>
[[gnu::always_inline]] inline ScanRead try_scan_column(const Program& p, ProgramState& s, const insn::Column& i) {
  const ImmutableRecord* rec = scan_ready_record<kProved>(p, s, i);
  if (!rec) return ScanRead::No;
  const ScanRead got = read_column_fast(s, *rec, i, s.registers[i.dest]);
  if (got != ScanRead::No) s.pc += 1;
  return got;
}

// RealAffinity on a register in range: an integer becomes a real in place
// (never NaN), anything else stays. True, the program counter moved on;
// false, nothing done, for the handler's error.
template <bool kProved = false>
[[gnu::always_inline]] inline bool try_real_affinity(ProgramState& s, const insn::RealAffinity& i) {
  if (!kProved && i.register_ >= s.registers.size()) [[unlikely]]
    return false;
  if (Value* v = s.registers[i.register_].value_if_mut(); v && v->is_integer()) {
    // An integer's double is never NaN: stored without the check.
    v->set_numeric(numeric::Numeric::from_float(numeric::NonNan::unchecked(static_cast<double>(v->as_integer()))));
  }
  s.pc += 1;
  return true;
}

// A comparison jump (Eq, Ne, Lt, Le, Gt, Ge) of two integers, as its
// handler's first case decides it (integers need no affinity, collation or
// NULL rule): true, the program counter moved on or to the target; false
// with nothing done, for the handler (other values, a register out of the
// file, an unresolved target). One call for all six, out of the loop: the
// loop's own code stays as small as the reads and steps it runs inline.
template <class T>
[[gnu::always_inline]] inline bool integer_compare_jump(ProgramState& s, const T& i, int jumps_when) {
  if (i.lhs >= s.registers.size() || i.rhs >= s.registers.size() || !i.target_pc.is_offset()) [[unlikely]]
    return false;
  const Value* l = s.registers[i.lhs].value_if();
  const Value* r = s.registers[i.rhs].value_if();
  if (!l || !r || !l->is_integer() || !r->is_integer()) return false;
  const int64_t a = l->as_integer(), b = r->as_integer();
  // `jumps_when`: bit 0 when less, bit 1 when equal, bit 2 when greater.
  const int got = a < b ? 1 : a == b ? 2 : 4;
  s.pc = (jumps_when & got) ? i.target_pc.raw() : s.pc + 1;
  return true;
}

[[gnu::noinline]] inline bool try_integer_compare(ProgramState& s, const Insn& insn) {
  switch (insn.index()) {
    case insn::Eq::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Eq>(), 2);
    case insn::Ne::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Ne>(), 1 | 4);
    case insn::Lt::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Lt>(), 1);
    case insn::Le::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Le>(), 1 | 2);
    case insn::Gt::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Gt>(), 4);
    case insn::Ge::kNumber: return integer_compare_jump(s, *insn.get_if<insn::Ge>(), 2 | 4);
    default: return false;
  }
}

// If and IfNot of an integer or NULL, what a WHERE term's test (LIKE, a
// function's truth) leaves per row, as their handler's first cases decide
// them: an integer by being nonzero, NULL by the instruction's own rule.
// True, the program counter moved on or to the target; false with nothing
// done, for the handler (reals, texts, a register out of the file, an
// unresolved target). In the loop, unlike the comparisons: a filter's test
// runs once a row, and the call cost as much as the test.
template <class T, bool kJumpWhenTrue>
[[gnu::always_inline]] inline bool truth_jump(ProgramState& s, const T& i) {
  if (i.reg >= s.registers.size() || !i.target_pc.is_offset()) [[unlikely]]
    return false;
  const Value* v = s.registers[i.reg].value_if();
  if (!v) return false;
  bool jump;
  if (v->is_integer()) [[likely]]
    jump = (v->as_integer() != 0) == kJumpWhenTrue;
  else if (v->is_null())
    jump = i.jump_if_null;
  else
    return false;
  s.pc = jump ? i.target_pc.raw() : s.pc + 1;
  return true;
}

[[gnu::always_inline]] inline bool try_truth_jump(ProgramState& s, const Insn& insn) {
  if (const insn::IfNot* i = insn.get_if<insn::IfNot>()) return truth_jump<insn::IfNot, false>(s, *i);
  if (const insn::If* i = insn.get_if<insn::If>()) return truth_jump<insn::If, true>(s, *i);
  return false;
}

// Integer into a register in the file, a flag a grouped scan sets per row:
// true, stored and moved on; false, nothing done, for the handler's error.
[[gnu::always_inline]] inline bool try_integer(ProgramState& s, const insn::Integer& i) {
  if (i.dest >= s.registers.size()) [[unlikely]]
    return false;
  s.registers[i.dest].set_numeric(numeric::Numeric::integer(i.value));
  s.pc += 1;
  return true;
}

// Add of two integers that does not overflow, as the handler's first case
// adds them: true, stored and moved on; false with nothing done, for the
// handler (other values, an overflow that turns real, a register out of the
// file). Out of the loop, as the comparisons.
[[gnu::noinline]] inline bool try_integer_add(ProgramState& s, const insn::Add& i) {
  const size_t n = s.registers.size();
  if (i.lhs >= n || i.rhs >= n || i.dest >= n) [[unlikely]]
    return false;
  const Value* l = s.registers[i.lhs].value_if();
  const Value* r = s.registers[i.rhs].value_if();
  if (!l || !r || !l->is_integer() || !r->is_integer()) return false;
  int64_t out;
  if (__builtin_add_overflow(l->as_integer(), r->as_integer(), &out)) return false;
  s.registers[i.dest].set_numeric(numeric::Numeric::integer(out));
  s.pc += 1;
  return true;
}

// IdxGE, IdxGT, IdxLE and IdxLT of an index cursor whose step shows its
// entry, against an integer key (an index range scan's bound, once a row):
// true, the program counter moved on or to the target; false with nothing
// done, for the handler. Out of the loop (execute_cursor_move.cpp).
bool try_idx_compare(ProgramState& s, const Insn& insn);

// A Function that is `x LIKE 'pattern'` of two texts, a filter's test once
// a row, matched as the Function handler's first case matches it, without
// the handler's call and its checks of every other kind of function: true,
// the 0 or 1 stored and the program counter moved on; false with nothing
// done, for the handler (another function, another value, a register out
// of the file, a pattern too long). Out of the loop
// (execute_function.cpp).
bool try_like_texts(ProgramState& s, const insn::Function& i);

// DecrJumpZero of a counter (a LIMIT's) holding an integer: true, the
// counter lowered and the jump taken at zero; false with nothing done, for
// the handler's errors. Out of the loop, as the comparisons.
[[gnu::noinline]] inline bool try_decr_jump_zero(ProgramState& s, const insn::DecrJumpZero& i) {
  if (i.reg >= s.registers.size() || !i.target_pc.is_offset()) [[unlikely]]
    return false;
  Value* v = s.registers[i.reg].value_if_mut();
  if (!v || !v->is_integer()) return false;
  const int64_t n = v->as_integer();
  const int64_t d = n == INT64_MIN ? n : n - 1;
  v->set_integer(d);
  s.pc = d == 0 ? i.target_pc.raw() : s.pc + 1;
  return true;
}

// One step of a table or index cursor (Next, Prev), counted in the
// statement's metrics, then the jump to `target` while there is a row.
template <bool kForward, class C>
[[gnu::always_inline]] inline Result<InsnStep> step_on(const Program& p, ProgramState& s, C& cursor, size_t cursor_id,
                                                       const BranchOffset& target) {
  C* c = &cursor;
  // The cursor's kind, for the step's counter, read before the step while
  // the cursor list's address is at hand: after the step's call, which may
  // change any memory as far as the compiler knows, it is loaded again.
  const size_t type = p.prepared->cursor_ref[cursor_id].type.v.index();  // 0 BTreeTable, 1 BTreeIndex
  if (c->get_null_flag()) {
    // A null row has no successor.
    c->set_null_flag(false);
    return advance(s);
  }
  if constexpr (kForward) {
    // Most steps stay in the leaf: answered without building the IOStep
    // that next() returns.
    if constexpr (requires { c->next_in_leaf(); }) {
      if (!c->next_in_leaf()) QTRY_STEP_IO(c->next());
    } else {
      QTRY_STEP_IO(c->next());
    }
  } else {
    QTRY_STEP_IO(c->prev());
  }
  if (!c->has_record()) return advance(s);
  if constexpr (kForward) {
    ++s.pending_next_steps[type < 2 ? type : 2];
  } else {
    auto& m = s.metrics;
    StatementMetrics::inc(m.rows_read);
    StatementMetrics::inc(m.prev_steps);
    m.cursor_moves += m.cursor_moves != INT64_MAX;  // one more move, saturating
    if (type == 0) StatementMetrics::inc(m.table_scan_steps);
    else if (type == 1) StatementMetrics::inc(m.index_scan_steps);
  }
  return jump_to(s, QTRY(jump_target(target)));
}

// The B-tree cursor of a Next, or null when the handler must step it (an
// index method's results, a multi-version or view cursor, a bad id).
[[gnu::always_inline]] inline storage::BTreeCursor* scan_next_cursor(const Program& p, ProgramState& s,
                                                                     const insn::Next& i) {
  const size_t id = i.cursor_id;
  // The program's bound in bytes, once the state's has bounded the id: the
  // entry count would take a division per row.
  const auto& refs = p.prepared->cursor_ref;
  const size_t ref_bytes = static_cast<size_t>(reinterpret_cast<const char*>(refs.data() + refs.size()) -
                                               reinterpret_cast<const char*>(refs.data()));
  if (id >= s.cursors.size() || id * sizeof(refs[0]) >= ref_bytes || !s.cursors[id]) [[unlikely]]
    return nullptr;
  return s.cursors[id]->btree_if();
}

// The same for a Prev, whose handler also refuses cursor kinds that cannot
// walk backwards: only a table's or an index's B-tree cursor is stepped
// here, everything else is the handler's.
[[gnu::always_inline]] inline storage::BTreeCursor* scan_prev_cursor(const Program& p, ProgramState& s,
                                                                     const insn::Prev& i) {
  const size_t id = i.cursor_id;
  if (id >= p.prepared->cursor_ref.size() || id >= s.cursors.size() || !s.cursors[id]) [[unlikely]]
    return nullptr;
  if (p.prepared->cursor_ref[id].type.v.index() >= 2) return nullptr;  // 0 BTreeTable, 1 BTreeIndex
  return s.cursors[id]->btree_if();
}

// The whole of a RowId whose cursor shows its row's key where it lies (a
// table scan's row): true, the key stored and the program counter moved
// on; false with nothing done, for the handler (a null row, an index, a
// deferred seek, a row not loaded).
[[gnu::always_inline]] inline bool try_scan_row_id(ProgramState& s, const insn::RowId& i) {
  storage::BTreeCursor* c = scan_read_cursor(s, i.cursor_id, i.dest);
  int64_t r;
  if (!c || c->get_null_flag() || !c->stored_rowid(r)) return false;
  s.registers[i.dest].set_integer(r);
  s.pc += 1;
  return true;
}

// The whole of a ResultRow whose registers are in the file: the row shown
// and the program counter moved on (the run then ends with the row); false
// with nothing done, for the handler's error.
[[gnu::always_inline]] inline bool try_result_row(ProgramState& s, const insn::ResultRow& i) {
  if (i.start_reg > s.registers.size() || i.count > s.registers.size() - i.start_reg) [[unlikely]]
    return false;
  s.result_row = {i.start_reg, i.count};
  s.pc += 1;
  return true;
}

}  // namespace quarn_core::vdbe
