/*
 * Builds one process-wide table from instruction number to handler, on first request. Every slot
 * starts as a handler that fails with an internal error, and the registration functions listed
 * here then overwrite the slots they serve. The cold error constructors and the slow register read
 * behind the inline helpers of handlers_internal.h are defined here too.
 */
#include "quarn_core/vdbe/handler_table.h"

#include <atomic>

#include <fmt/format.h>

#include "quarn_core/vdbe/halt.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

Result<InsnStep> op_not_available(const Program&, ProgramState&, const Insn& insn,
                                  const std::shared_ptr<storage::Pager>&) {
  return Err(TolveError::internal(fmt::format("instruction {} is not available yet", insn_name(insn))));
}

using Family = void (*)(HandlerTable&);
constexpr Family kFamilies[] = {
    register_control_flow_handlers,
    register_value_handlers,
    register_comparison_handlers,
    register_function_handlers,
    register_aggregate_handlers,
    register_array_handlers,
    register_type_check_handlers,
    register_cursor_open_handlers,
    register_cursor_move_handlers,
    register_row_read_handlers,
    register_row_write_handlers,
    register_rowset_filter_handlers,
    register_sorter_handlers,
    register_hash_handlers,
    register_transaction_handlers,
    register_subprogram_handlers,
    register_cookie_handlers,
    register_journal_mode_handlers,
    register_integrity_handlers,
    register_schema_change_handlers,
    register_parse_schema_handlers,
    register_vacuum_handlers,
    register_virtual_table_handlers,
    register_sequence_handlers,
    register_capture_handlers,
    register_materialized_view_handlers,
    register_index_method_handlers,
};

HandlerTable build() {
  HandlerTable t;
  // Must come before the loop, since filling later would erase what the families registered. If
  // two families set one slot, the later in kFamilies wins.
  t.handlers.fill(&op_not_available);
  t.halt = &halt;
  t.abort = &abort_program;
  for (Family f : kFamilies) f(t);
  return t;
}

// Every step asks for the table two or three times: once built, asking is
// one load, without the guarded static's call and saved registers.
std::atomic<HandlerTable*> built_table{nullptr};

[[gnu::noinline, gnu::cold]] HandlerTable& build_table() {
  // Threads that arrive together wait here for a single build(), then each stores the same
  // address.
  static HandlerTable t = build();
  // Pairs with the acquire load in table(): a thread that sees the pointer also sees the filled
  // slots.
  built_table.store(&t, std::memory_order_release);
  return t;
}

HandlerTable& table() {
  HandlerTable* t = built_table.load(std::memory_order_acquire);
  return t ? *t : build_table();
}

}  // namespace

const HandlerTable& handler_table() { return table(); }

TolveError unexpected_insn(const Insn& i) { return TolveError::internal("unexpected Insn " + insn_debug(i)); }
TolveError cursor_id_out_of_bounds(size_t id) {
  return TolveError::internal(fmt::format("cursor id {} out of bounds", id));
}
TolveError cursor_id_empty(size_t id) { return TolveError::internal(fmt::format("cursor id {} is None", id)); }
TolveError not_a_btree_cursor() { return TolveError::internal("Cursor is not a btree cursor"); }
TolveError cursor_id_not_in_program(size_t) { return TolveError::internal("cursor_id should exist in cursor_ref"); }
TolveError unresolved_label(const BranchOffset& b) { return TolveError::corrupt("Unresolved label: " + b.debug()); }
// The result points into `scratch`, so it holds only until the caller reuses or drops that value.
Result<const Value*> read_value_other(const Register& r, Value& scratch) {
  scratch = QTRY(r.get_value()).to_owned();
  return &scratch;
}

// A number past the end changes nothing and gives nullptr. Going through table() builds the table
// first, so no later build overwrites `h`. The slot write is not atomic, hence the ban on running
// programs.
InsnHandler replace_handler(size_t number, InsnHandler h) {
  if (number >= kInsnCount) return nullptr;
  InsnHandler old = table().handlers[number];
  table().handlers[number] = h;
  return old;
}

}  // namespace quarn_core::vdbe
