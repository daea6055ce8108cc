// The instructions that read virtual tables: VOpen fills a cursor slot with a
// cursor on the table the program's cursor table names, VFilter starts a scan
// with the values of the table's argument columns, VColumn reads a column of
// the current row and VNext advances. What a row is depends on the table's
// kind (virtual_table_cursor.h); only a pragma table's nested statement can
// wait for I/O, and then the same instruction runs again and resumes it.
#include "quarn_core/virtual_table.h"
#include "quarn_core/virtual_table_cursor.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

void delete_virtual_cursor(VirtualTableCursor* c) { delete c; }

Result<VirtualTableCursor*> virtual_cursor(ProgramState& s, size_t id) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (VirtualTableCursor* v = c->virtual_if()) return v;
  return Err(TolveError::internal("Cursor is not a virtual cursor"));
}

Result<InsnStep> op_vopen(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VOpen>(insn));
  if (i->cursor_id >= s.cursors.size()) return Err(cursor_id_out_of_bounds(i->cursor_id));
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  const auto* vt = std::get_if<CursorType::VirtualTable>(&type->v);
  if (!vt || !vt->table) return Err(TolveError::internal("VOpen on non-virtual table cursor"));
  const auto& table = *std::static_pointer_cast<const VirtualTable>(vt->table);
  auto cursor = QTRY(VirtualTableCursor::open(table, p.connection));
  s.cursors[i->cursor_id] = Cursor(Cursor::Kind(std::in_place_index<Cursor::kVirtual>,
                                                SlotBox<VirtualTableCursor>(cursor.release(), &delete_virtual_cursor)));
  return advance(s);
}

// A row or the end of the rows moves on; I/O runs the instruction again.
Result<InsnStep> after_step(ProgramState& s, VirtualTableCursor::Step step, BranchOffset on_row, bool jump_on_row) {
  switch (step.kind) {
    case VirtualTableCursor::Step::Kind::Io: return InsnStep::io(s, std::move(step.completion));
    case VirtualTableCursor::Step::Kind::Row:
      StatementMetrics::inc(s.metrics.rows_read);
      if (jump_on_row) return jump_to(s, QTRY(jump_target(on_row)));
      return advance(s);
    case VirtualTableCursor::Step::Kind::End: break;
  }
  if (jump_on_row) return advance(s);
  return jump_to(s, QTRY(jump_target(on_row)));
}

Result<InsnStep> op_vfilter(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VFilter>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  std::vector<Value> args;
  args.reserve(i->arg_count);
  for (size_t k = 0; k < i->arg_count; ++k) {
    Value scratch;
    args.push_back(*QTRY(read_value(*QTRY(s.reg(i->args_reg + k)), scratch)));
  }
  std::optional<std::string> idx_str;
  if (i->idx_str) {
    Value scratch;
    idx_str = QTRY(read_value(*QTRY(s.reg(*i->idx_str)), scratch))->to_string();
  }
  auto step = QTRY(c->filter(args, idx_str, static_cast<int32_t>(i->idx_num)));
  if (step.kind != VirtualTableCursor::Step::Kind::Io) StatementMetrics::inc(s.metrics.vtab_filters);
  // On a row the scan goes on with the next instruction; empty, it jumps.
  return after_step(s, std::move(step), i->pc_if_empty, false);
}

Result<InsnStep> op_vcolumn(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VColumn>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  Value v = QTRY(c->column(i->column));
  QTRY(s.reg(i->dest))->set_value(std::move(v));
  return advance(s);
}

Result<InsnStep> op_vnext(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VNext>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  auto step = QTRY(c->next());
  return after_step(s, std::move(step), i->pc_if_next, true);
}

}  // namespace

void register_virtual_table_handlers(HandlerTable& t) {
  t.set<insn::VOpen>(&op_vopen);
  t.set<insn::VFilter>(&op_vfilter);
  t.set<insn::VColumn>(&op_vcolumn);
  t.set<insn::VNext>(&op_vnext);
}

}  // namespace quarn_core::vdbe
