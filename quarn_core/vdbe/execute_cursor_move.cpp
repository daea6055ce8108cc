// The instructions that position cursors and turn the outcome into a jump:
// Rewind, Last, Next, Prev, SeekEnd; the four key seeks and the seek engine
// they share with Found/NotFound and NoConflict; SeekRowid, NotExists and
// DeferredSeek; the IdxGE..IdxLT comparisons; Count, Sequence and
// SequenceTest.
//
// A seek keeps its progress in the program state's seek slot across I/O:
// the instruction runs again and continues the same seek. A rowid seek
// first turns the key register into an integer and, for a real or a text,
// adjusts the operator so that the integer rowids land where the real key
// would (4.5 >= lands on 5, 'abc' < starts from the last row).
#include <cmath>

#include "quarn_core/affinity.h"
#include "quarn_core/probe_key.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/incremental/materialized_view_cursor.h"
#include "quarn_core/vdbe/bloom_filter.h"
#include "quarn_core/vdbe/compare.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/scan_step.h"
#include "quarn_core/vdbe/table_cursor.h"

namespace quarn_core::vdbe {

using storage::BTreeCursor;

int64_t extract_int_value(const Value& v) {
  if (v.is_integer()) return v.as_integer();
  if (v.is_float()) {
    const double d = v.as_float();
    if (d < -9.223372036854775e18) return INT64_MIN;
    if (d > 9.223372036854775e18) return INT64_MAX;
    return static_cast<int64_t>(d);
  }
  if (v.is_null()) return 0;
  return 0;
}

namespace {

// How a real key relates to its integer approximation i: -1 when r < i,
// 1 when r > i, 0 when equal.
int real_vs_approx(double r, int64_t i) {
  if (r >= 9223372036854775808.0) return i == INT64_MAX ? 1 : 0;
  if (r < -9223372036854775808.0) return i == INT64_MIN ? -1 : 0;
  const double di = static_cast<double>(i);
  if (r < di) return -1;
  if (r > di) return 1;
  return 0;
}

}  // namespace

template <class C>
io::IOStep<bool> seek_with(ProgramState& s, C* c);

namespace {

// A rowid seek on a materialized view read inside a transaction that
// changed it: the view cursor lands on a row itself, never short of one.
io::IOStep<bool> seek_view(ProgramState& s, MaterializedViewCursor& v) {
  OpSeekState& st = s.seek_state;
  auto r = st.kind == OpSeekState::Kind::MoveLast ? v.last() : v.seek(st.rowid, st.op);
  if (!r) {
    st = OpSeekState{};
    return Err(std::move(r).error());
  }
  if (r->is_io()) return std::move(r->completions());
  st = OpSeekState{};
  StatementMetrics::inc(s.metrics.btree_seeks);
  return io::IOResult<bool>(r->value());
}

}  // namespace

io::IOStep<bool> seek_internal(ProgramState& s, OpSeekKey key, size_t cursor_id, bool is_index, SeekOp op) {
  OpSeekState& st = s.seek_state;
  using K = OpSeekState::Kind;
  // An index seek by registers, the commonest, mostly ends in the call
  // that starts it: its progress goes to the seek slot only when it waits
  // for I/O or must step on to the next entry.
  if (st.kind == K::Idle && !key.record && cursor_id < s.cursors.size() && s.cursors[cursor_id]) {
    BTreeCursor* c = s.cursors[cursor_id]->btree_if();
    // A rowid seek by an integer register (an insert after the REPLACE
    // delete, a lookup by a rowid read off an index) needs none of the
    // conversions below: the seek goes as for an index key.
    if (c && !is_index && key.count == 1) {
      const Value* v = QTRY(s.reg(key.reg))->value_if();
      if (v && v->is_integer()) {
        const int64_t rowid = v->as_integer();
        io::IOStep<SeekResult> r = c->seek(SeekKey::table_rowid(rowid), op);
        if (!r) return Err(std::move(r).error());
        if (r->is_io()) {
          st = OpSeekState{.kind = K::Rowid, .rowid = rowid, .op = op};
          return std::move(r->completions());
        }
        StatementMetrics::inc(s.metrics.btree_seeks);
        const SeekResult res = r->value();
        if (res != SeekResult::TryAdvance) return io::IOResult<bool>(res == SeekResult::Found);
        st = OpSeekState{.kind = K::Advance, .rowid = rowid, .op = op};
        return seek_with(s, c);
      }
    }
    if (c && is_index) [[likely]] {
      KeyRefs refs;
      QTRY_VOID(register_refs(s, key.reg, key.count, refs));
      io::IOStep<SeekResult> r = c->seek_values(refs, op);
      if (!r) return Err(std::move(r).error());
      if (r->is_io()) {
        st = OpSeekState{.kind = K::Unpacked, .reg = key.reg, .count = key.count, .op = op};
        return std::move(r->completions());
      }
      StatementMetrics::inc(s.metrics.btree_seeks);
      const SeekResult res = r->value();
      if (res != SeekResult::TryAdvance) return io::IOResult<bool>(res == SeekResult::Found);
      st = OpSeekState{.kind = K::Advance, .reg = key.reg, .count = key.count, .op = op};
      return seek_with(s, c);
    }
  }
  if (st.kind == K::Idle) {
    if (!is_index) {
      if (key.record || key.count != 1) {
        return Err(TolveError::internal(key.record ? "op_seek: record_source should be Unpacked for table-btree"
                                                   : "op_seek: num_regs should be 1 for table-btree"));
      }
      const Register* r = QTRY(s.reg(key.reg));
      Value v = QTRY(r->get_value()).to_owned();
      if (v.is_null()) return io::IOResult<bool>(false);
      if (v.is_text()) {
        const TextNumber n = try_for_float(v.as_text().as_str());
        if (n.kind == TextNumberKind::WholeInteger || n.kind == TextNumberKind::WholeReal) {
          v = n.is_integer() ? Value::integer(std::get<int64_t>(n.number)) : Value::real(std::get<double>(n.number));
        }
      }
      const int64_t i = extract_int_value(v);
      if (!v.is_numeric()) {
        // Every integer rowid sorts below a text or blob.
        if (op.is_forward()) return io::IOResult<bool>(false);
        st = OpSeekState{.kind = K::MoveLast};
      } else {
        if (v.is_float()) {
          const int rel = real_vs_approx(v.as_float(), i);
          if (rel < 0) {  // the approximation lies above the key
            if (op.kind == SeekOp::Kind::GT) op = SeekOp::ge(false);
            if (op.kind == SeekOp::Kind::LE) op = SeekOp::lt();
          } else if (rel > 0) {  // below it
            if (op.kind == SeekOp::Kind::GE) op = SeekOp::gt();
            if (op.kind == SeekOp::Kind::LT) op = SeekOp::le(false);
          }
        }
        st = OpSeekState{.kind = K::Rowid, .rowid = i, .op = op};
      }
    } else {
      st = key.record ? OpSeekState{.kind = K::Record, .reg = key.reg, .op = op}
                      : OpSeekState{.kind = K::Unpacked, .reg = key.reg, .count = key.count, .op = op};
    }
  }
  if (cursor_id >= s.cursors.size() || !s.cursors[cursor_id]) {
    st = OpSeekState{};
    return Err(TolveError::internal("op_seek: cursor should be allocated"));
  }
  if (BTreeCursor* c = s.cursors[cursor_id]->btree_if()) [[likely]]
    return seek_with(s, c);
  if (MvccCursor* c = s.cursors[cursor_id]->mvcc_if()) return seek_with(s, c);
  if (MaterializedViewCursor* v = s.cursors[cursor_id]->view_if(); v && !is_index) return seek_view(s, *v);
  st = OpSeekState{};
  return Err(TolveError::internal("Cursor is not a btree cursor"));
}

template <class C>
io::IOStep<bool> seek_with(ProgramState& s, C* c) {
  OpSeekState& st = s.seek_state;
  using K = OpSeekState::Kind;
  auto fail = [&](TolveError e) -> io::IOStep<bool> {
    st = OpSeekState{};
    return Err(std::move(e));
  };
  if (st.kind == K::Rowid || st.kind == K::Record || st.kind == K::Unpacked) {
    // Built in place: a placeholder result would cost an error object per seek.
    io::IOStep<SeekResult> r = [&]() -> io::IOStep<SeekResult> {
      if (st.kind == K::Rowid) return c->seek(SeekKey::table_rowid(st.rowid), st.op);
      if (st.kind == K::Record) {
        const Register* reg = s.reg(st.reg).value_or(nullptr);
        if (!reg || !reg->is_record()) {
          return Err(TolveError::internal(
              "op_seek: record_reg should be a Record register when OpSeekKey::IndexKeyFromRegister is used"));
        }
        return c->seek(SeekKey::index_key(reg->record()), st.op);
      }
      KeyRefs refs;
      QTRY_VOID(register_refs(s, st.reg, st.count, refs));
      return c->seek_values(refs, st.op);
    }();
    if (!r) return fail(std::move(r).error());
    if (r->is_io()) return std::move(r->completions());
    StatementMetrics::inc(s.metrics.btree_seeks);
    switch (r->value()) {
      case SeekResult::Found: st = OpSeekState{}; return io::IOResult<bool>(true);
      case SeekResult::NotFound: st = OpSeekState{}; return io::IOResult<bool>(false);
      case SeekResult::TryAdvance: st.kind = K::Advance; break;
    }
  }
  if (st.kind == K::Advance) {
    auto skip = skip_advance_of(*c);
    if (!skip) return fail(std::move(skip).error());
    if (*skip) return fail(TolveError::internal("skip_advance should not be true in the middle of a seek operation"));
    auto r = st.op.is_forward() ? c->next() : c->prev();
    if (!r) return fail(std::move(r).error());
    if (r->is_io()) return std::move(r->completions());
    st = OpSeekState{};
    return io::IOResult<bool>(c->has_record());
  }
  // MoveLast
  auto r = c->last();
  if (!r) return fail(std::move(r).error());
  if (r->is_io()) return std::move(r->completions());
  st = OpSeekState{};
  return io::IOResult<bool>(c->has_record());
}

namespace {

// ---- walking

Result<InsnStep> op_rewind(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Rewind>(insn));
  if (ProgramExtras* x = s.extras_if()) [[unlikely]] {
    if (auto it = x->bloom_filters.find(i->cursor_id); it != x->bloom_filters.end()) it->second->clear();
  }
  Cursor* slot = QTRY(cursor_slot(s, i->cursor_id));
  auto rewind = [&](auto& c) -> Result<InsnStep> {
    QTRY_STEP_IO(c.rewind());
    if (c.is_empty()) return jump_to(s, QTRY(jump_target(i->pc_if_empty)));
    StatementMetrics::inc(s.metrics.rows_read);
    return advance(s);
  };
  if (BTreeCursor* c = slot->btree_if()) [[likely]]
    return rewind(*c);
  if (MvccCursor* c = slot->mvcc_if()) return rewind(*c);
  if (MaterializedViewCursor* v = slot->view_if()) {
    if (!QTRY_STEP_IO(v->rewind())) return jump_to(s, QTRY(jump_target(i->pc_if_empty)));
    StatementMetrics::inc(s.metrics.rows_read);
    return advance(s);
  }
  return Err(TolveError::internal("Rewind on non-btree/materialized-view cursor"));
}

[[gnu::cold, gnu::noinline]] TolveError not_walkable(const char* what) {
  return TolveError::internal(fmt::format("{} on unexpected cursor", what));
}

[[gnu::always_inline]] inline Result<void> check_walkable(const Program& p, size_t cursor_id, const char* what) {
  const CursorType* t = QTRY(cursor_type(p, cursor_id));
  switch (t->v.index()) {
    case 2:
    case 3:
    case 4:
    case 5: return Err(not_walkable(what));
    default: return {};
  }
}

Result<InsnStep> op_last(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Last>(insn));
  QTRY_VOID(check_walkable(p, i->cursor_id, "Last"));
  if (MaterializedViewCursor* v = QTRY(cursor_slot(s, i->cursor_id))->view_if()) {
    if (!QTRY_STEP_IO(v->last())) return jump_to(s, QTRY(jump_target(i->pc_if_empty)));
    StatementMetrics::inc(s.metrics.rows_read);
    return advance(s);
  }
  return with_table_cursor(s, i->cursor_id, [&](auto& c) -> Result<InsnStep> {
    QTRY_STEP_IO(c.last());
    if (c.is_empty()) return jump_to(s, QTRY(jump_target(i->pc_if_empty)));
    StatementMetrics::inc(s.metrics.rows_read);
    return advance(s);
  });
}

template <bool kForward>
Result<InsnStep> step_cursor(const Program& p, ProgramState& s, size_t cursor_id, const BranchOffset& target) {
  Cursor* slot = QTRY(cursor_slot(s, cursor_id));
  BTreeCursor* c = slot->btree_if();
  if (kForward && !c) {
    // An index method's results, walked after IndexMethodQuery.
    if (IndexMethodCursor* m = slot->index_method_if()) {
      if (!QTRY_STEP_IO(m->query_next())) return advance(s);
      StatementMetrics::inc(s.metrics.rows_read);
      return jump_to(s, QTRY(jump_target(target)));
    }
  }
  if (!c) [[unlikely]] {
    if (MvccCursor* m = slot->mvcc_if()) return step_on<kForward>(p, s, *m, cursor_id, target);
    if (MaterializedViewCursor* v = slot->view_if()) {
      if (!QTRY_STEP_IO(kForward ? v->next() : v->prev())) return advance(s);
      StatementMetrics::inc(s.metrics.rows_read);
      return jump_to(s, QTRY(jump_target(target)));
    }
    return Err(TolveError::internal(kForward ? "Next on non-btree/materialized-view cursor" : "Prev on unexpected cursor"));
  }
  return step_on<kForward>(p, s, *c, cursor_id, target);
}

Result<InsnStep> op_next(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Next>(insn));
  if (BTreeCursor* c = scan_next_cursor(p, s, *i)) [[likely]]
    return step_on<true>(p, s, *c, i->cursor_id, i->pc_if_next);
  QTRY(cursor_type(p, i->cursor_id));
  return step_cursor<true>(p, s, i->cursor_id, i->pc_if_next);
}

Result<InsnStep> op_prev(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Prev>(insn));
  QTRY_VOID(check_walkable(p, i->cursor_id, "Prev"));
  return step_cursor<false>(p, s, i->cursor_id, i->pc_if_prev);
}

Result<InsnStep> op_seek_end(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SeekEnd>(insn));
  return with_table_cursor(s, i->cursor_id, [&](auto& c) -> Result<InsnStep> {
    QTRY_STEP_IO(c.seek_end());
    return advance(s);
  });
}

// ---- key seeks

Result<InsnStep> op_seek(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  bool is_index = false, eq_only = false;
  size_t cursor_id = 0, start = 0, n = 0;
  const BranchOffset* target = nullptr;
  SeekOp op = SeekOp::gt();
  if (const auto* i = get_if<insn::SeekGE>(&insn)) {
    std::tie(is_index, cursor_id, start, n, target, eq_only) =
        std::tuple(i->is_index, i->cursor_id, i->start_reg, i->num_regs, &i->target_pc, i->eq_only);
    op = SeekOp::ge(eq_only);
  } else if (const auto* i = get_if<insn::SeekGT>(&insn)) {
    std::tie(is_index, cursor_id, start, n, target) = std::tuple(i->is_index, i->cursor_id, i->start_reg, i->num_regs, &i->target_pc);
    op = SeekOp::gt();
  } else if (const auto* i = get_if<insn::SeekLE>(&insn)) {
    std::tie(is_index, cursor_id, start, n, target, eq_only) =
        std::tuple(i->is_index, i->cursor_id, i->start_reg, i->num_regs, &i->target_pc, i->eq_only);
    op = SeekOp::le(eq_only);
  } else if (const auto* i = get_if<insn::SeekLT>(&insn)) {
    std::tie(is_index, cursor_id, start, n, target) = std::tuple(i->is_index, i->cursor_id, i->start_reg, i->num_regs, &i->target_pc);
    op = SeekOp::lt();
  } else {
    return Err(TolveError::internal("unexpected Insn " + insn_debug(insn)));
  }
  if (!target->is_offset()) {
    return Err(TolveError::internal("op_seek: target_pc should be an offset, is: " + target->debug()));
  }
  if (eq_only && s.seek_state.kind == OpSeekState::Kind::Idle) {
    // An equality match against NULL cannot exist.
    const Register* regs = QTRY(s.reg_range(start, n));
    for (size_t k = 0; k < n; ++k) {
      if (regs[k].is_null_value()) return jump_to(s, target->raw());
    }
  }
  const bool found = QTRY_STEP_IO(seek_internal(s, OpSeekKey{.reg = start, .count = n}, cursor_id, is_index, op));
  StatementMetrics::add_signed(s.metrics.cursor_moves, 1);
  return found ? advance(s) : jump_to(s, target->raw());
}

Result<InsnStep> op_seek_rowid(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SeekRowid>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  for (auto& d : s.deferred_seeks) {
    if (d && d->names(i->cursor_id)) d.reset();
  }
  Cursor* slot = QTRY(cursor_slot(s, i->cursor_id));
  BTreeCursor* c = slot->btree_if();
  MvccCursor* m = c ? nullptr : slot->mvcc_if();
  MaterializedViewCursor* view = c || m ? nullptr : slot->view_if();
  if (!c && !m && !view) return Err(TolveError::internal("SeekRowid on non-btree/materialized-view cursor"));
  const Register* r = QTRY(s.reg(i->src_reg));
  const Value* v = r->value_if();
  int64_t rowid;
  if (v && v->is_integer()) {
    rowid = v->as_integer();
  } else {
    if (!v || v->is_null()) return jump_to(s, target);
    // The affinity is applied to a copy: the register keeps its value.
    Register copy(*v);
    apply_affinity_char(copy, Affinity::Numeric);
    if (!copy.value().is_integer()) return jump_to(s, target);
    rowid = copy.value().as_integer();
  }
  if (view) return QTRY_STEP_IO(view->seek_rowid(rowid)) ? advance(s) : jump_to(s, target);
  const SeekResult res = c ? QTRY_STEP_IO(c->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)))
                            : QTRY_STEP_IO(m->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)));
  StatementMetrics::inc(s.metrics.btree_seeks);
  return res == SeekResult::Found ? advance(s) : jump_to(s, target);
}

Result<InsnStep> op_not_exists(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::NotExists>(insn));
  QTRY_VOID(check_walkable(p, i->cursor, "NotExists"));
  // The cursor is placed here and now: a seek still due from an index
  // walk's entry would take it elsewhere at the next read.
  if (i->cursor < s.deferred_seeks.size()) s.deferred_seeks[i->cursor].reset();
  return with_table_cursor(s, i->cursor, [&](auto& c) -> Result<InsnStep> {
    const Value* v = QTRY(s.reg(i->rowid_reg))->value_if();
    if (!v || !v->is_integer()) return Err(TolveError::internal("NotExists: the rowid register does not hold an integer"));
    const bool exists = QTRY_STEP_IO(c.exists(v->as_integer()));
    return exists ? advance(s) : jump_to(s, QTRY(jump_target(i->target_pc)));
  });
}

Result<InsnStep> op_deferred_seek(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DeferredSeek>(insn));
  if (i->table_cursor_id >= s.deferred_seeks.size()) {
    return Err(TolveError::internal(fmt::format("cursor id {} out of bounds", i->table_cursor_id)));
  }
  s.deferred_seeks[i->table_cursor_id] = PendingSeek{.index_cursor = i->index_cursor_id, .table_cursor = i->table_cursor_id};
  return advance(s);
}

Result<InsnStep> op_found(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  size_t cursor_id, record_reg, num_regs;
  const BranchOffset* target;
  bool jump_if_found;
  if (const auto* f = get_if<insn::Found>(&insn)) {
    std::tie(cursor_id, target, record_reg, num_regs) = std::tuple(f->cursor_id, &f->target_pc, f->record_reg, f->num_regs);
    jump_if_found = true;
  } else {
    const auto* nf = QTRY(insn_as<insn::NotFound>(insn));
    std::tie(cursor_id, target, record_reg, num_regs) = std::tuple(nf->cursor_id, &nf->target_pc, nf->record_reg, nf->num_regs);
    jump_if_found = false;
  }
  const OpSeekKey key = num_regs == 0 ? OpSeekKey{.record = true, .reg = record_reg}
                                      : OpSeekKey{.reg = record_reg, .count = num_regs};
  const bool found = QTRY_STEP_IO(seek_internal(s, key, cursor_id, true, SeekOp::ge(true)));
  return found == jump_if_found ? jump_to(s, QTRY(jump_target(*target))) : advance(s);
}

// A key with a NULL cannot conflict in a unique index. The test is asked
// again when the seek resumes after I/O (it reads only the key): the seek
// keeps its own progress, as Found's does, and the instruction, run once per
// row a REPLACE or an upsert writes, takes no progress slot.
Result<InsnStep> op_no_conflict(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::NoConflict>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  bool has_null = false;
  if (i->num_regs == 0) {
    const Register* r = QTRY(s.reg(i->record_reg));
    if (!r->is_record()) return Err(TolveError::internal("NoConflict: expected a record in the register"));
    has_null = QTRY(record::contains_null(r->record().get_payload()));
  } else {
    const Register* regs = QTRY(s.reg_range(i->record_reg, i->num_regs));
    for (size_t k = 0; k < i->num_regs && !has_null; ++k) has_null = regs[k].is_null_value();
  }
  if (has_null) return jump_to(s, target);
  const OpSeekKey key = i->num_regs == 0 ? OpSeekKey{.record = true, .reg = i->record_reg}
                                         : OpSeekKey{.reg = i->record_reg, .count = i->num_regs};
  const bool found = QTRY_STEP_IO(seek_internal(s, key, i->cursor_id, true, SeekOp::ge(true)));
  return found ? advance(s) : jump_to(s, target);
}

// ---- index comparisons

enum class IdxCmp { GE, GT, LE, LT };

// Whether the comparison's jump is taken for an entry ordered `o` against
// the key (an ordering or its sign as an int).
template <IdxCmp kOp, class O>
constexpr bool idx_cmp_jumps(O o) {
  switch (kOp) {
    case IdxCmp::GE: return o >= 0;
    case IdxCmp::GT: return o > 0;
    case IdxCmp::LE: return o <= 0;
    case IdxCmp::LT: return o < 0;
  }
  return false;
}

// The end test of an index range over integer keys, the loop's common
// case, read from the entry's parsed header without building the key:
// true with `o` set when every compared field and key register is an
// integer (`o` is left at the tie when all are equal); false, nothing
// decided, for the general comparison (other values, a register out of the
// file, a field the common read does not answer, damage).
bool integer_key_compare(ProgramState& s, const ImmutableRecord& rec, size_t start, size_t count,
                         std::span<const KeyInfo> key_info, std::weak_ordering& o) {
  const size_t n = std::min(count, key_info.size());
  if (n == 0 || start > s.registers.size() || n > s.registers.size() - start) return false;
  for (size_t k = 0; k < n; ++k) {
    const Value* v = s.registers[start + k].value_if();
    if (!v || !v->is_integer()) return false;
    numeric::Numeric field;
    ValueRef other;
    if (rec.try_read_column(k, field, other) != RecordHeader::FastRead::Number || !field.is_integer()) return false;
    const std::weak_ordering c = field.as_integer() <=> v->as_integer();
    if (c != 0) {
      o = key_info[k].sort_order == SortOrder::Desc ? 0 <=> c : c;
      return true;
    }
  }
  return true;
}

// The stored index entry `payload` against an integer key in registers, in
// one pass over its header: -1, 0 or 1 (`tie` when every compared column is
// equal), or 2 when integer_key_compare and the general comparison must
// answer (a register that is no integer, a column that is no integer or
// lies past the entry's end, a long header, damage).
[[gnu::always_inline]] inline int stored_int_key_compare(const ProgramState& s, std::span<const uint8_t> payload,
                                                         size_t start, size_t count,
                                                         std::span<const KeyInfo> key_info, int tie) {
  constexpr int kNoAnswer = 2;
  const size_t n = std::min(count, key_info.size());
  if (n == 0 || start > s.registers.size() || n > s.registers.size() - start) return kNoAnswer;
  const uint8_t* p = payload.data();
  const size_t len = payload.size();
  if (len == 0) return kNoAnswer;
  const size_t header = p[0];
  if (header >= 0x80 || header > len || n > header - 1) return kNoAnswer;
  const uint8_t* body = p + header;
  const uint8_t* const end = p + len;
  for (size_t k = 0; k < n; ++k) {
    const Value* v = s.registers[start + k].value_if();
    if (!v || !v->is_integer()) return kNoAnswer;
    int64_t x;
    // An integer of one to four bytes, what the columns of most index
    // walks hold, is read in line; the other integer types, the constants
    // 0 and 1 included, by the field reader.
    if (const unsigned st = p[1 + k]; st - 1u < 4u && body - p + st >= 4) [[likely]] {
      if (st > static_cast<size_t>(end - body)) return kNoAnswer;
      body += st;
      x = read_small_serial_integer(body, st);
    } else if (!read_integer_field(st, body, end, x)) {
      return kNoAnswer;
    }
    const int64_t want = v->as_integer();
    if (x != want) return (x < want) != (key_info[k].sort_order == SortOrder::Desc) ? -1 : 1;
  }
  return tie;
}

// stored_int_key_compare for a key of one integer register, the bound of
// most walks (a column's value, a range's end): the entry's first column
// alone, with only what that comparison keeps live, so that the loop's
// test of a bound saves and restores few registers around it.
[[gnu::always_inline]] inline int stored_one_int_compare(const ProgramState& s, std::span<const uint8_t> payload,
                                                         size_t reg, const KeyInfo& key_info, int tie) {
  constexpr int kNoAnswer = 2;
  if (reg >= s.registers.size()) return kNoAnswer;
  const Value* v = s.registers[reg].value_if();
  if (!v || !v->is_integer()) return kNoAnswer;
  const uint8_t* p = payload.data();
  const size_t len = payload.size();
  if (len < 2) return kNoAnswer;
  const size_t header = p[0];
  if (header < 2 || header >= 0x80 || header > len) return kNoAnswer;
  const unsigned st = p[1];
  int64_t x;
  if (st - 1u < 4u && header + st >= 4) [[likely]] {
    if (st > len - header) return kNoAnswer;
    x = read_small_serial_integer(p + header + st, st);
  } else {
    const uint8_t* body = p + header;
    if (!read_integer_field(st, body, p + len, x)) return kNoAnswer;
  }
  const int64_t want = v->as_integer();
  if (x != want) return (x < want) != (key_info.sort_order == SortOrder::Desc) ? -1 : 1;
  return tie;
}

// The same for a key of several registers, out of line.
[[gnu::noinline]] int stored_int_key_compare_out(const ProgramState& s, std::span<const uint8_t> payload, size_t start,
                                                 size_t count, std::span<const KeyInfo> key_info, int tie) {
  return stored_int_key_compare(s, payload, start, count, key_info, tie);
}

template <IdxCmp kOp, class C, class I>
Result<InsnStep> idx_compare_on(ProgramState& s, C& cursor, const I& i, uint32_t target);

template <IdxCmp kOp, class I>
Result<InsnStep> idx_compare(ProgramState& s, const I& i) {
  const uint32_t target = QTRY(jump_target(i.target_pc));
  return with_table_cursor(s, i.cursor_id, [&](auto& c) { return idx_compare_on<kOp>(s, c, i, target); });
}

template <IdxCmp kOp, class C, class I>
Result<InsnStep> idx_compare_on(ProgramState& s, C& cursor, const I& i, uint32_t target) {
  C* c = &cursor;
  constexpr std::weak_ordering tie =
      (kOp == IdxCmp::GE || kOp == IdxCmp::LT) ? std::weak_ordering::equivalent : std::weak_ordering::less;
  auto decide = [&](std::weak_ordering o) { return idx_cmp_jumps<kOp>(o) ? jump_to(s, target) : advance(s); };
  // The entry compared where it lies: the record a step already shows, or
  // the cell a seek has just left the cursor on (building the record to
  // read one integer column costs more than the comparison).
  if constexpr (std::is_same_v<C, BTreeCursor>) {
    if (const IndexInfo* info = c->get_index_info_or_null()) {
      std::span<const uint8_t> payload;
      bool have = false;
      if (const ImmutableRecord* shown = c->ready_record()) {
        payload = shown->get_payload();
        have = true;
      } else if (const auto cell = c->stored_cell()) {
        payload = cell->payload;
        have = true;
      }
      if (have) {
        constexpr int kTie = tie < 0 ? -1 : 0;
        const int q = stored_int_key_compare(s, payload, i.start_reg, i.num_regs, info->key_info, kTie);
        if (q != 2) [[likely]]
          return decide(q < 0 ? std::weak_ordering::less : q > 0 ? std::weak_ordering::greater
                                                                 : std::weak_ordering::equivalent);
        // A bound of one NULL, where a walk from an index's end (MAX of a
        // column) stops before the NULLs: answered from the entry's first
        // serial type.
        if (i.num_regs == 1 && i.start_reg < s.registers.size() && s.registers[i.start_reg].is_null_value()) {
          const ValueRef null_key[] = {ValueRef::null()};
          if (const auto o = ProbeKey(null_key, info->key_info, tie).compare(payload)) return decide(*o);
        }
      }
    }
  }
  const ImmutableRecord* rec = QTRY_STEP_IO(c->record());
  if (!rec || rec->is_invalidated()) return jump_to(s, target);
  const IndexInfo& info = *QTRY(index_info_of(*c));
  std::weak_ordering o = tie;
  if (!integer_key_compare(s, *rec, i.start_reg, i.num_regs, info.key_info, o)) {
    KeyRefs key;
    QTRY_VOID(register_refs(s, i.start_reg, i.num_regs, key));
    o = QTRY(compare_records_generic(rec->get_payload(), key, info.key_info, tie));
  }
  return decide(o);
}

// The comparison idx_compare_on makes first, for the loop to run inline:
// a B-tree index cursor whose step shows its entry, compared where it lies
// against an integer key. True, the program counter moved on or to the
// target; false with nothing done, for the handler.
template <IdxCmp kOp, class I>
[[gnu::always_inline]] inline bool idx_compare_shown(ProgramState& s, const I& i) {
  if (!i.target_pc.is_offset() || i.cursor_id >= s.cursors.size() || !s.cursors[i.cursor_id]) return false;
  const BTreeCursor* c = s.cursors[i.cursor_id]->btree_if();
  if (!c) return false;
  const IndexInfo* info = c->get_index_info_or_null();
  const ImmutableRecord* shown = info ? c->ready_record() : nullptr;
  if (!shown) return false;
  constexpr int kTie = (kOp == IdxCmp::GE || kOp == IdxCmp::LT) ? 0 : -1;
  const int q = i.num_regs == 1 && !info->key_info.empty()
                    ? stored_one_int_compare(s, shown->get_payload(), i.start_reg, info->key_info[0], kTie)
                    : stored_int_key_compare_out(s, shown->get_payload(), i.start_reg, i.num_regs, info->key_info, kTie);
  if (q == 2) return false;
  s.pc = idx_cmp_jumps<kOp>(q) ? i.target_pc.raw() : s.pc + 1;
  return true;
}

Result<InsnStep> op_idx_ge(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return idx_compare<IdxCmp::GE>(s, *QTRY(insn_as<insn::IdxGE>(insn)));
}
Result<InsnStep> op_idx_gt(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return idx_compare<IdxCmp::GT>(s, *QTRY(insn_as<insn::IdxGT>(insn)));
}
Result<InsnStep> op_idx_le(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return idx_compare<IdxCmp::LE>(s, *QTRY(insn_as<insn::IdxLE>(insn)));
}
Result<InsnStep> op_idx_lt(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  return idx_compare<IdxCmp::LT>(s, *QTRY(insn_as<insn::IdxLT>(insn)));
}

// ---- counting

Result<InsnStep> op_count(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Count>(insn));
  QTRY_VOID(check_walkable(p, i->cursor_id, "Count"));
  if (MaterializedViewCursor* v = QTRY(cursor_slot(s, i->cursor_id))->view_if()) {
    const size_t n = QTRY_STEP_IO(v->count());
    QTRY(s.reg(i->target_reg))->set_integer(static_cast<int64_t>(n));
    if (i->exact) StatementMetrics::add(s.metrics.rows_read, n);
    return advance(s);
  }
  return with_table_cursor(s, i->cursor_id, [&](auto& c) -> Result<InsnStep> {
    const size_t n = QTRY_STEP_IO(c.count());
    QTRY(s.reg(i->target_reg))->set_integer(static_cast<int64_t>(n));
    if (i->exact) StatementMetrics::add(s.metrics.rows_read, n);
    return advance(s);
  });
}

Result<InsnStep> op_sequence(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Sequence>(insn));
  if (i->cursor_id >= s.cursor_sequences.size()) return Err(TolveError::internal("cursor_id should be valid"));
  Register* r = QTRY(s.reg(i->target_reg));
  uint64_t& seq = s.cursor_sequences[i->cursor_id];
  r->set_integer(static_cast<int64_t>(seq));
  seq += 1;
  return advance(s);
}

Result<InsnStep> op_sequence_test(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceTest>(insn));
  if (i->cursor_id >= s.cursor_sequences.size()) return Err(TolveError::internal("cursor_id should be valid"));
  const uint64_t was = s.cursor_sequences[i->cursor_id]++;
  return was == 0 ? jump_to(s, QTRY(jump_target(i->target_pc))) : advance(s);
}

}  // namespace

bool try_idx_compare(ProgramState& s, const Insn& insn) {
  switch (insn.index()) {
    case insn::IdxGE::kNumber: return idx_compare_shown<IdxCmp::GE>(s, *insn.get_if<insn::IdxGE>());
    case insn::IdxGT::kNumber: return idx_compare_shown<IdxCmp::GT>(s, *insn.get_if<insn::IdxGT>());
    case insn::IdxLE::kNumber: return idx_compare_shown<IdxCmp::LE>(s, *insn.get_if<insn::IdxLE>());
    case insn::IdxLT::kNumber: return idx_compare_shown<IdxCmp::LT>(s, *insn.get_if<insn::IdxLT>());
    default: return false;
  }
}

void register_cursor_move_handlers(HandlerTable& t) {
  t.set<insn::Rewind>(&op_rewind);
  t.set<insn::Last>(&op_last);
  t.set<insn::Next>(&op_next);
  t.set<insn::Prev>(&op_prev);
  t.set<insn::SeekEnd>(&op_seek_end);
  t.set<insn::SeekGE>(&op_seek);
  t.set<insn::SeekGT>(&op_seek);
  t.set<insn::SeekLE>(&op_seek);
  t.set<insn::SeekLT>(&op_seek);
  t.set<insn::SeekRowid>(&op_seek_rowid);
  t.set<insn::NotExists>(&op_not_exists);
  t.set<insn::DeferredSeek>(&op_deferred_seek);
  t.set<insn::Found>(&op_found);
  t.set<insn::NotFound>(&op_found);
  t.set<insn::NoConflict>(&op_no_conflict);
  t.set<insn::IdxGE>(&op_idx_ge);
  t.set<insn::IdxGT>(&op_idx_gt);
  t.set<insn::IdxLE>(&op_idx_le);
  t.set<insn::IdxLT>(&op_idx_lt);
  t.set<insn::Count>(&op_count);
  t.set<insn::Sequence>(&op_sequence);
  t.set<insn::SequenceTest>(&op_sequence_test);
}

}  // namespace quarn_core::vdbe
