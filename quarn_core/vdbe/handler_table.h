#pragma once
// The handler table: entry n is the handler of instruction number n, and
// dispatch is one lookup by the instruction's variant index.
//
// The handler contract. A handler gets the program, its state, the
// instruction and the connection's main pager, and
//  - to continue, moves `pc` (by one or to a resolved jump target) and
//    returns Step; it may also return Step without moving `pc` to run
//    itself again in a new internal state;
//  - to wait for I/O, returns IO with the completion and leaves `pc` alone,
//    its progress kept in the active-op slot or in what it drives, so that
//    the instruction resumes when run again;
//  - to hand out a row, sets `result_row`, advances `pc` and returns Row;
//  - to end the program, returns Done;
//  - to fail, returns the error (the loop aborts the program unless it is
//    the busy error).
// Handlers never block.
//
// Each instruction family fills its slots in its own file through a
// registration function listed in handler_table.cpp; a slot nobody filled
// stops the program with an internal error naming the instruction. The
// halt and abort steps, which the transaction instructions own, are hooks
// registered the same way.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/vdbe/program.h"

namespace quarn_core::vdbe {

using HaltFn = Result<InsnStep> (*)(const Program&, ProgramState&, const std::shared_ptr<storage::Pager>&,
                                    size_t err_code, const std::string& description,
                                    std::optional<ResolveType> on_error);
using AbortFn = Result<void> (*)(const Program&, ProgramState&, const std::shared_ptr<storage::Pager>&,
                                 const TolveError* error);

struct HandlerTable {
  std::array<InsnHandler, kInsnCount> handlers{};
  HaltFn halt = nullptr;
  AbortFn abort = nullptr;

  template <class T>
  void set(InsnHandler h) {
    handlers[T::kNumber] = h;
  }
};

const HandlerTable& handler_table();
// Puts `h` in slot `number` and returns what was there. For tests and for
// registrations made before any program runs; never while one runs.
InsnHandler replace_handler(size_t number, InsnHandler h);

// The registration functions of the instruction families.
void register_control_flow_handlers(HandlerTable& t);
void register_value_handlers(HandlerTable& t);
void register_comparison_handlers(HandlerTable& t);
void register_function_handlers(HandlerTable& t);
void register_aggregate_handlers(HandlerTable& t);
void register_array_handlers(HandlerTable& t);
void register_type_check_handlers(HandlerTable& t);
void register_cursor_open_handlers(HandlerTable& t);
void register_cursor_move_handlers(HandlerTable& t);
void register_row_read_handlers(HandlerTable& t);
void register_row_write_handlers(HandlerTable& t);
void register_rowset_filter_handlers(HandlerTable& t);
void register_sorter_handlers(HandlerTable& t);
void register_hash_handlers(HandlerTable& t);
void register_transaction_handlers(HandlerTable& t);
void register_subprogram_handlers(HandlerTable& t);
void register_cookie_handlers(HandlerTable& t);
void register_journal_mode_handlers(HandlerTable& t);
void register_integrity_handlers(HandlerTable& t);
void register_schema_change_handlers(HandlerTable& t);
void register_parse_schema_handlers(HandlerTable& t);
void register_vacuum_handlers(HandlerTable& t);
void register_virtual_table_handlers(HandlerTable& t);
void register_sequence_handlers(HandlerTable& t);
void register_capture_handlers(HandlerTable& t);
void register_materialized_view_handlers(HandlerTable& t);
void register_index_method_handlers(HandlerTable& t);

}  // namespace quarn_core::vdbe
