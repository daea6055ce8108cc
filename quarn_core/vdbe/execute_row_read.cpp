// The instructions that copy the current row of a cursor into registers and
// build records from registers: Column, RowId, IdxRowId, RowData,
// ColumnHasField and MakeRecord.
//
// Column decodes only the column asked for, straight from the cursor's
// record (whose header parse is kept for the row), into the destination
// register's own buffer. A record with fewer
// columns than asked for (a row written before ADD COLUMN) gives the
// instruction's default. Column and RowId also finish a deferred seek: the
// table cursor is moved to the index cursor's rowid only when the table row
// is first read.
#include <cmath>

#include "quarn_core/serial_type.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/incremental/materialized_view_cursor.h"
#include "quarn_core/vdbe/compare.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/scan_step.h"
#include "quarn_core/vdbe/table_cursor.h"
#include "quarn_core/vdbe/sorter.h"
#include "quarn_core/vdbe/virtual_table_cursor.h"

namespace quarn_core::vdbe {

using storage::BTreeCursor;

namespace {

// ---- deferred seeks

struct DeferredProgress final : OpProgress {
  enum class Kind : uint8_t { Start, IndexRowid, SeekTable, Read };
  Kind kind = Kind::Start;
  size_t index_cursor = 0;
  size_t table_cursor = 0;
  int64_t rowid = 0;
};

// The rowid of the index entry under the cursor a deferred seek names:
// nothing when the cursor stands on no entry (a NULL row). `strict`: an
// entry whose last value is no integer is an error rather than nothing.
template <bool kStrict>
io::IOStep<std::optional<int64_t>> deferred_target(ProgramState& s, size_t index_cursor) {
  return with_table_cursor(s, index_cursor, [&](auto& ix) -> io::IOStep<std::optional<int64_t>> {
    if constexpr (!kStrict) {
      return ix.rowid();
    } else {
      const ImmutableRecord* rec = QTRY_IO(ix.record());
      if (!rec || rec->is_invalidated()) return Err(TolveError::internal("index cursor should have a record"));
      auto last = QTRY(record::last_value(rec->get_payload()));
      if (!last) return Err(TolveError::internal("record should have a last value"));
      if (!last->is_integer()) return Err(TolveError::internal("index record's last value is not an integer rowid"));
      return io::IOResult<std::optional<int64_t>>(last->as_integer());
    }
  });
}

// Runs the deferred seek of `cursor_id`, if any. True when the caller goes
// on to read; false when the index cursor had no rowid (dest is NULL and the
// instruction is over).
io::IOStep<bool> finish_deferred_seek(ProgramState& s, DeferredProgress& st, size_t cursor_id) {
  using K = DeferredProgress::Kind;
  if (st.kind == K::Start) {
    std::optional<PendingSeek> d;
    if (cursor_id < s.deferred_seeks.size()) d = std::exchange(s.deferred_seeks[cursor_id], std::nullopt);
    if (!d) {
      st.kind = K::Read;
      return io::IOResult<bool>(true);
    }
    st.index_cursor = d->index_cursor;
    st.table_cursor = d->table_cursor;
    st.rowid = d->rowid;
    st.kind = d->rowid_known ? K::SeekTable : K::IndexRowid;
  }
  if (st.kind == K::IndexRowid) {
    const std::optional<int64_t> rowid = QTRY_IO(deferred_target<false>(s, st.index_cursor));
    if (!rowid) return io::IOResult<bool>(false);
    st.rowid = *rowid;
    st.kind = K::SeekTable;
  }
  if (st.kind == K::SeekTable) {
    QTRY_IO(with_table_cursor(s, st.table_cursor, [&](auto& t) -> io::IOStep<SeekResult> {
      return t.seek(SeekKey::table_rowid(st.rowid), SeekOp::ge(true));
    }));
    StatementMetrics::inc(s.metrics.btree_seeks);
    StatementMetrics::add_signed(s.metrics.cursor_moves, 1);
    st.kind = K::Read;
  }
  return io::IOResult<bool>(true);
}

// ---- Column

// The general read (long headers, damage, a record shorter than asked) is
// kept out of line: the common read then needs no stack frame of its own.
[[gnu::noinline]] void read_btree_column_general(ProgramState& s, const ImmutableRecord& rec, const insn::Column& i,
                                                 Register& dest, Result<void>& err);

// Column i.column of `rec` into `dest`: the instruction's default (or NULL)
// for a record that ends before it; a damaged record sets `err`.
[[gnu::always_inline]] inline void read_btree_column(ProgramState& s, const ImmutableRecord& rec,
                                                     const insn::Column& i, Register& dest, Result<void>& err) {
  if (read_column_fast(s, rec, i, dest) != ScanRead::No) [[likely]]
    return;
  read_btree_column_general(s, rec, i, dest, err);
}

void read_btree_column_general(ProgramState& s, const ImmutableRecord& rec, const insn::Column& i, Register& dest,
                               Result<void>& err) {
  auto v = record_column(rec, i.column);
  if (!v) {
    err = std::unexpected(std::move(v).error());
  } else if (*v) {
    if ((*v)->is_text()) s.take_spare_text(dest);
    dest.set_ref(**v);
  } else if (i.default_) {
    dest.set_value(*i.default_);
  } else {
    dest.set_null();
  }
}

Result<InsnStep> op_column(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Column>(insn));
  const size_t id = i->cursor_id;
  // The first read of a row an index walk found (a join or a lookup by
  // index, once per entry) finishes the seek with its progress on the
  // stack, taken into the progress slot only when it waits for I/O; the
  // row is then read as any other.
  if (id < s.deferred_seeks.size() && s.deferred_seeks[id] && s.active_op_state.holds(ActiveOpKind::None) &&
      column_deferred_fast_enabled.load(std::memory_order_relaxed)) {
    DeferredProgress local;
    io::IOStep<bool> r = finish_deferred_seek(s, local, id);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) {
      *QTRY(s.active_op_state.get<DeferredProgress>(ActiveOpKind::Column)) = local;
      return InsnStep::io(s, std::move(r->completions().single));
    }
    if (!r->value()) {
      QTRY(s.reg(i->dest))->set_null();
      return advance(s);
    }
  }
  if (BTreeCursor* c = scan_read_cursor(s, id, i->dest)) [[likely]] {
    Register& dest = s.registers[i->dest];
    if (c->get_null_flag()) {
      dest.set_null();
      return advance(s);
    }
    const ImmutableRecord* rec = c->ready_record();
    if (!rec) {
      rec = QTRY_STEP_IO(c->record());
      if (!rec || rec->is_invalidated()) {
        dest.set_null();
        return advance(s);
      }
    }
    Result<void> err;
    read_btree_column(s, *rec, *i, dest, err);
    if (!err) return std::unexpected(std::move(err).error());
    return advance(s);
  }
  if (id < s.cursors.size() && s.cursors[id]) {
    if (IndexMethodCursor* m = s.cursors[id]->index_method_if()) {
      Value v = QTRY(m->query_column(i->column));
      QTRY(s.reg(i->dest))->set_value(std::move(v));
      return advance(s);
    }
  }
  // The progress slot is taken only for a deferred seek: a plain read keeps
  // no state across I/O (it starts over), and a scan reads a column per row.
  const bool deferred = i->cursor_id < s.deferred_seeks.size() && s.deferred_seeks[i->cursor_id];
  if (deferred || !s.active_op_state.holds(ActiveOpKind::None)) {
    auto* st = QTRY(s.active_op_state.get<DeferredProgress>(ActiveOpKind::Column));
    if (st->kind != DeferredProgress::Kind::Read) {
      const bool read = QTRY_STEP_IO(finish_deferred_seek(s, *st, i->cursor_id));
      if (!read) {
        QTRY(s.reg(i->dest))->set_null();
        s.active_op_state.clear();
        return advance(s);
      }
    }
  }
  Register* dest = QTRY(s.reg(i->dest));
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  Cursor* slot = QTRY(cursor_slot(s, i->cursor_id));
  switch (type->v.index()) {
    case 0:    // BTreeTable
    case 1:    // BTreeIndex
    case 6: {  // MaterializedView opened for writing
      BTreeCursor* c = slot->btree_if();
      if (!c) {
        // NullRow's stand-in for a cursor that was never opened.
        if (PseudoCursor* pc = slot->pseudo_if(); pc && !pc->current) {
          dest->set_null();
          break;
        }
        if (MvccCursor* m = slot->mvcc_if()) {
          const ImmutableRecord* rec = m->get_null_flag() ? nullptr : QTRY_STEP_IO(m->record());
          if (!rec || rec->is_invalidated()) {
            dest->set_null();
            break;
          }
          Result<void> err;
          read_btree_column(s, *rec, *i, *dest, err);
          if (!err) return std::unexpected(std::move(err).error());
          break;
        }
        if (MaterializedViewCursor* v = slot->view_if()) {
          dest->set_value(v->column(i->column));
          break;
        }
        return Err(TolveError::internal("Cursor is not a btree cursor"));
      }
      if (c->get_null_flag()) {
        dest->set_null();
        break;
      }
      const ImmutableRecord* rec = c->ready_record();
      if (!rec) {
        rec = QTRY_STEP_IO(c->record());
        if (!rec || rec->is_invalidated()) {
          dest->set_null();
          break;
        }
      }
      numeric::Numeric fast_num;
      ValueRef fast;
      const auto got = rec->try_read_column(i->column, fast_num, fast);
      if (got == quarn_core::RecordHeader::FastRead::Number) {
        dest->set_numeric(fast_num);
        break;
      }
      if (got == quarn_core::RecordHeader::FastRead::Value) {
        dest->set_ref(fast);
        break;
      }
      const std::optional<ValueRef> v = QTRY(record_column(*rec, i->column));
      if (v) {
        dest->set_ref(*v);
      } else if (i->default_) {
        dest->set_value(*i->default_);
      } else {
        dest->set_null();
      }
      break;
    }
    case 3: {  // Pseudo
      PseudoCursor* pc = slot->pseudo_if();
      if (!pc) return Err(TolveError::internal("Cursor is not a pseudo cursor"));
      if (!pc->current) {
        dest->set_null();
        break;
      }
      numeric::Numeric fast_num;
      ValueRef fast;
      const auto got = pc->current->try_read_column(i->column, fast_num, fast);
      if (got == quarn_core::RecordHeader::FastRead::Number) {
        dest->set_numeric(fast_num);
      } else if (got == quarn_core::RecordHeader::FastRead::Value) {
        dest->set_ref(fast);
      } else {
        dest->set_ref(QTRY(pc->current->get_value(i->column)));
      }
      break;
    }
    case 4: {  // Sorter: the current sorted record
      Sorter* so = slot->sorter_if();
      if (!so) return Err(TolveError::internal("Cursor is not a sorter cursor"));
      if (!so->current()) {
        dest->set_null();
        break;
      }
      const std::optional<ValueRef> v = QTRY(record_column(*so->current(), i->column));
      if (v) {
        dest->set_ref(*v);
      } else if (i->default_) {
        dest->set_value(*i->default_);
      } else {
        dest->set_null();
      }
      break;
    }
    case 5: return Err(TolveError::internal("Insn:Column on virtual table cursor, use Insn:VColumn instead"));
    default:
      return Err(TolveError::internal(fmt::format("Column on a {} cursor is not available yet", type->name())));
  }
  s.active_op_state.clear();
  return advance(s);
}

// ---- rowids

Result<InsnStep> op_row_id(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RowId>(insn));
  // No progress slot is taken for a scan's read.
  if (BTreeCursor* c = scan_read_cursor(s, i->cursor_id, i->dest)) [[likely]] {
    Register& dest = s.registers[i->dest];
    if (c->get_null_flag()) {
      dest.set_null();
      return advance(s);
    }
    if (int64_t r; c->stored_rowid(r)) {
      dest.set_integer(r);
      return advance(s);
    }
    const std::optional<int64_t> rowid = QTRY_STEP_IO(c->rowid());
    if (rowid) dest.set_integer(*rowid);
    else dest.set_null();
    return advance(s);
  }
  // A table cursor due for a deferred seek answers with the index entry's
  // rowid, where the seek would take it; the seek waits for a Column.
  if (i->cursor_id < s.deferred_seeks.size() && s.deferred_seeks[i->cursor_id]) {
    PendingSeek& d = *s.deferred_seeks[i->cursor_id];
    if (!d.rowid_known) {
      d.rowid = *QTRY_STEP_IO(deferred_target<true>(s, d.index_cursor));
      d.rowid_known = true;
    }
    QTRY(s.reg(i->dest))->set_integer(d.rowid);
    return advance(s);
  }
  Register* dest = QTRY(s.reg(i->dest));
  BTreeCursor* c = nullptr;
  if (i->cursor_id < s.cursors.size() && s.cursors[i->cursor_id]) {
    c = s.cursors[i->cursor_id]->btree_if();
    if (IndexMethodCursor* m = s.cursors[i->cursor_id]->index_method_if()) {
      const std::optional<int64_t> rowid = QTRY(m->query_rowid());
      if (!rowid) return Err(TolveError::internal("index cursor should have a rowid"));
      dest->set_integer(*rowid);
      s.active_op_state.clear();
      return advance(s);
    }
    if (VirtualTableCursor* v = s.cursors[i->cursor_id]->virtual_if()) {
      if (v->null_row) {
        dest->set_null();
      } else {
        dest->set_integer(QTRY(v->rowid()));
      }
      s.active_op_state.clear();
      return advance(s);
    }
  }
  if (!c && i->cursor_id < s.cursors.size() && s.cursors[i->cursor_id]) {
    // NullRow's stand-in for a cursor that was never opened.
    if (PseudoCursor* pc = s.cursors[i->cursor_id]->pseudo_if(); pc && !pc->current) {
      dest->set_null();
      s.active_op_state.clear();
      return advance(s);
    }
  }
  if (!c && i->cursor_id < s.cursors.size() && s.cursors[i->cursor_id]) {
    if (MaterializedViewCursor* v = s.cursors[i->cursor_id]->view_if()) {
      if (auto rowid = v->rowid()) dest->set_integer(*rowid);
      else dest->set_null();
      s.active_op_state.clear();
      return advance(s);
    }
    if (MvccCursor* m = s.cursors[i->cursor_id]->mvcc_if()) {
      const std::optional<int64_t> rowid = m->get_null_flag() ? std::nullopt : QTRY_STEP_IO(m->rowid());
      if (rowid) dest->set_integer(*rowid);
      else dest->set_null();
      s.active_op_state.clear();
      return advance(s);
    }
  }
  if (!c) return Err(TolveError::internal("RowId: cursor is not a table, virtual, or materialized view cursor"));
  if (c->get_null_flag()) {
    dest->set_null();
  } else {
    const std::optional<int64_t> rowid = QTRY_STEP_IO(c->rowid());
    if (rowid) {
      dest->set_integer(*rowid);
    } else {
      dest->set_null();
    }
  }
  s.active_op_state.clear();
  return advance(s);
}

Result<InsnStep> op_idx_row_id(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IdxRowId>(insn));
  if (i->cursor_id >= s.cursors.size() || !s.cursors[i->cursor_id]) return Err(TolveError::internal("cursor should exist"));
  Register* dest = QTRY(s.reg(i->dest));
  // An index walk reads the rowid of every entry: the B-tree cursor is
  // asked first, on its own.
  BTreeCursor* c = s.cursors[i->cursor_id]->btree_if();
  if (c) [[likely]] {
    const std::optional<int64_t> rowid = QTRY_STEP_IO(c->rowid());
    if (rowid) dest->set_integer(*rowid);
    else dest->set_null();
    return advance(s);
  }
  IndexMethodCursor* m = s.cursors[i->cursor_id]->index_method_if();
  MvccCursor* mv = s.cursors[i->cursor_id]->mvcc_if();
  if (!m && !mv) return Err(TolveError::internal("unexpected cursor type"));
  const std::optional<int64_t> rowid = mv ? QTRY_STEP_IO(mv->rowid()) : QTRY(m->query_rowid());
  if (rowid) {
    dest->set_integer(*rowid);
  } else {
    dest->set_null();
  }
  return advance(s);
}

Result<void> check_btree_kind(const Program& p, size_t cursor_id, const char* what) {
  const CursorType* t = QTRY(cursor_type(p, cursor_id));
  switch (t->v.index()) {
    case 2:
    case 3:
    case 4:
    case 5: return Err(TolveError::internal(fmt::format("{} on unexpected cursor", what)));
    default: return {};
  }
}

Result<InsnStep> op_row_data(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RowData>(insn));
  QTRY_VOID(check_btree_kind(p, i->cursor_id, "RowData"));
  const ImmutableRecord* rec = QTRY_STEP_IO(
      with_table_cursor(s, i->cursor_id, [](auto& c) -> io::IOStep<const ImmutableRecord*> { return c.record(); }));
  if (!rec || rec->is_invalidated()) return Err(TolveError::internal("RowData: cursor has no record"));
  Register* dest = QTRY(s.reg(i->dest));
  if (dest->is_record()) {
    // Reuse the register's buffer.
    ImmutableRecord& r = dest->record_mut();
    r.invalidate();
    QTRY_VOID(r.start_serialization(rec->get_payload()));
  } else {
    dest->set_record(*rec);
  }
  return advance(s);
}

Result<InsnStep> op_column_has_field(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ColumnHasField>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  const CursorType* t = QTRY(cursor_type(p, i->cursor_id));
  switch (t->v.index()) {
    case 2:
    case 3:
    case 4:
    case 5: return jump_to(s, target);  // such cursors have every field
    default: break;
  }
  return with_table_cursor(s, i->cursor_id, [&](auto& c) -> Result<InsnStep> {
    if (c.get_null_flag()) return advance(s);
    const ImmutableRecord* rec = QTRY_STEP_IO(c.record());
    if (!rec || rec->is_invalidated()) return advance(s);
    return i->column < rec->column_count() ? jump_to(s, target) : advance(s);
  });
}

// ---- MakeRecord

ValueRef register_ref(const void* ctx, size_t i) {
  const Register& r = static_cast<const Register*>(ctx)[i];
  if (const Value* v = r.value_if()) return v->as_ref();
  return r.record().as_blob_ref();  // aggregates were refused before
}

// A REAL column's value that is a whole number within six-byte integer
// range is stored as that integer, the smaller form, and reads back as REAL;
// -0.0 is stored as 0. Only the record holds it so: the register stays real.
struct RealColumnsSource {
  const Register* regs;
  const std::string* affinities;
};

ValueRef real_column_ref(const void* ctx, size_t i) {
  const auto& src = *static_cast<const RealColumnsSource*>(ctx);
  const ValueRef v = register_ref(src.regs, i);
  if ((*src.affinities)[i] != affinity_letter(Affinity::Real) || !v.is_float()) return v;
  constexpr double kLimit = 140737488355328.0;  // 2^47
  const double d = v.as_float();
  if (!(d >= -kLimit && d < kLimit) || d != std::trunc(d)) return v;
  return ValueRef::integer(static_cast<int64_t>(d));
}

// A record of integers and NULLs alone, up to 16 columns (an index
// entry's key and rowid, a row of numbers), written from the registers in
// one pass into `rec`'s own buffer: the bytes serialize_into writes, without
// its fetch per value through a call. False, `rec` untouched, when any
// register holds another value.
Result<bool> assign_integer_record(ImmutableRecord& rec, const Register* regs, size_t n) {
  constexpr size_t kMax = 16;
  if (n > kMax) return false;
  uint8_t buf[1 + kMax + 8 * kMax];
  uint8_t* w = buf + 1 + n;
  buf[0] = static_cast<uint8_t>(n + 1);
  for (size_t k = 0; k < n; ++k) {
    const Value* v = regs[k].value_if();
    if (!v) return false;
    if (v->is_null()) {
      buf[1 + k] = 0;
      continue;
    }
    if (!v->is_integer()) return false;
    const int64_t x = v->as_integer();
    const uint64_t st = serial_type_of(ValueRef::integer(x));
    buf[1 + k] = static_cast<uint8_t>(st);
    // 0 and 1 live in the serial type: nothing written.
    w += write_serial_integer(w, st, static_cast<uint64_t>(x));
  }
  rec.invalidate();
  QTRY_VOID(rec.start_serialization(std::span<const uint8_t>(buf, static_cast<size_t>(w - buf))));
  return true;
}

Result<InsnStep> op_make_record(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::MakeRecord>(insn));
  Register* regs = QTRY(s.reg_range(i->start_reg, i->count));
  ValueRef (*get)(const void*, size_t) = &register_ref;
  RealColumnsSource real_columns{regs, nullptr};
  const void* ctx = regs;
  if (i->affinity_str) {
    const std::string& a = *i->affinity_str;
    if (a.size() != i->count) {
      return Err(TolveError::internal(fmt::format(
          "MakeRecord: the length of affinity string ({}) does not match the count ({})", a.size(), i->count)));
    }
    for (size_t k = 0; k < a.size(); ++k) apply_affinity_char(regs[k], affinity_from_letter(a[k]));
    if (a.find(affinity_letter(Affinity::Real)) != std::string::npos) {
      real_columns.affinities = &a;
      get = &real_column_ref;
      ctx = &real_columns;
    }
  }
  Register* dest = QTRY(s.reg(i->dest_reg));
  const bool dest_is_source = i->dest_reg >= i->start_reg && i->dest_reg - i->start_reg < i->count;
  // A record register rebuilt per row keeps its buffer, and after a reset
  // takes one the last run left.
  const bool reuse = !dest_is_source && (dest->is_record() || s.take_spare_record(*dest));
  // Integers and NULLs alone (most index entries) need no look for
  // aggregates and records below: a register holding one sends the record
  // on to the general road, which looks.
  if (reuse && get == &register_ref && QTRY(assign_integer_record(dest->record_mut(), regs, i->count)))
    return advance(s);
  for (size_t k = 0; k < i->count; ++k) {
    if (regs[k].is_aggregate()) return Err(TolveError::internal("register holds unexpected value: " + regs[k].debug()));
    if (regs[k].is_record() && regs[k].record().is_invalidated()) {
      return Err(TolveError::internal("record register holds an invalidated record"));
    }
  }
  if (reuse) {
    QTRY_VOID(dest->record_mut().assign_from_registers(i->count, get, ctx));
    return advance(s);
  }
  ImmutableRecord rec = QTRY(ImmutableRecord::from_registers(i->count, get, ctx));
  dest->set_record(std::move(rec));
  return advance(s);
}

}  // namespace

Result<std::optional<ValueRef>> record_column(const ImmutableRecord& rec, size_t column) {
  // The record keeps its header parse: reading every column of a row walks
  // its header once. Past the last column: none (the row predates it).
  return rec.read_column(column);
}

void register_row_read_handlers(HandlerTable& t) {
  t.set<insn::Column>(&op_column);
  t.set<insn::RowId>(&op_row_id);
  t.set<insn::IdxRowId>(&op_idx_row_id);
  t.set<insn::RowData>(&op_row_data);
  t.set<insn::ColumnHasField>(&op_column_has_field);
  t.set<insn::MakeRecord>(&op_make_record);
}

}  // namespace quarn_core::vdbe
