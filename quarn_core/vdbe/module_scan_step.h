#pragma once
// What a scan of an extension module's table runs for every row, VColumn
// and VNext, in their common form: straight to the module's callback, the
// interpreter running them inline as it runs a B-tree scan's Column and
// Next (scan_step.h), and the instructions' handlers starting with the same
// code. Anything else (another kind of table, a null row, a missing
// callback, an unresolved jump) goes to the handler's general path.
#include "quarn_core/value_ffi.h"
#include "quarn_core/vdbe/ffi_number.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/virtual_table_cursor.h"

namespace quarn_core::vdbe {

// The module cursor in slot `id`, or null when the slot holds anything else
// (the general path then answers, with its error where there is one).
[[gnu::always_inline]] inline VirtualTableCursor* module_cursor_if(ProgramState& s, size_t id) {
  if (id >= s.cursors.size() || !s.cursors[id]) [[unlikely]]
    return nullptr;
  VirtualTableCursor* c = s.cursors[id]->virtual_if();
  return c && c->module() ? c : nullptr;
}

// A module's text, blob or error record into `dest`, converted and then
// released as the cursor's read does.
Result<void> store_module_record(quarn_ext::types::Value v, Register& dest);

// A module's column value into `dest`: numbers and NULL, what a module
// mostly returns, are stored in place without building an engine value
// first.
[[gnu::always_inline]] inline Result<void> store_module_column(quarn_ext::types::Value v, Register& dest) {
  if (store_ffi_number(v, dest)) return {};
  return store_module_record(v, dest);
}

// The cursor of a VColumn the common form serves, or null.
[[gnu::always_inline]] inline VirtualTableCursor* module_column_cursor(ProgramState& s, const insn::VColumn& i) {
  VirtualTableCursor* c = module_cursor_if(s, i.cursor_id);
  return c && !c->null_row && c->module()->column && i.dest < s.registers.size() ? c : nullptr;
}

// The cursor of a VNext the common form serves, or null.
[[gnu::always_inline]] inline VirtualTableCursor* module_next_cursor(ProgramState& s, const insn::VNext& i) {
  VirtualTableCursor* c = module_cursor_if(s, i.cursor_id);
  return c && c->module()->next && i.pc_if_next.is_offset() ? c : nullptr;
}

// The cursor of a VColumn or VNext the common form serves, or null.
[[gnu::always_inline]] inline VirtualTableCursor* module_scan_cursor(ProgramState& s, const Insn& insn) {
  if (const insn::VColumn* i = insn.get_if<insn::VColumn>()) return module_column_cursor(s, *i);
  if (const insn::VNext* i = insn.get_if<insn::VNext>()) return module_next_cursor(s, *i);
  return nullptr;
}

[[gnu::cold, gnu::noinline]] TolveError module_next_failed();

// The VColumn on `c` that module_column_cursor accepted.
[[gnu::always_inline]] inline Result<InsnStep> module_column_step(ProgramState& s, const insn::VColumn& i,
                                                                  VirtualTableCursor& c) {
  QTRY_VOID(store_module_column(c.module()->column(c.module_cursor(), static_cast<uint32_t>(i.column)),
                                s.registers[i.dest]));
  return advance(s);
}

// The VNext on `c` that module_next_cursor accepted.
[[gnu::always_inline]] inline Result<InsnStep> module_next_step(ProgramState& s, const insn::VNext& i,
                                                                VirtualTableCursor& c) {
  c.null_row = false;
  const quarn_ext::types::ResultCode rc = c.module()->next(c.module_cursor());
  if (rc == quarn_ext::types::ResultCode::OK) [[likely]] {
    StatementMetrics::inc(s.metrics.rows_read);
    return jump_to(s, i.pc_if_next.raw());
  }
  if (rc == quarn_ext::types::ResultCode::EOF_) return advance(s);
  return Err(module_next_failed());
}

// The VColumn or VNext on `c` that module_scan_cursor accepted.
[[gnu::always_inline]] inline Result<InsnStep> module_scan_step(ProgramState& s, const Insn& insn,
                                                                VirtualTableCursor& c) {
  if (const insn::VColumn* i = insn.get_if<insn::VColumn>()) return module_column_step(s, *i, c);
  return module_next_step(s, *insn.get_if<insn::VNext>(), c);
}

}  // namespace quarn_core::vdbe
