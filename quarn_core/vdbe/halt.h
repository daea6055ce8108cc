#pragma once
// The end of a program (Halt, HaltIfNull) and the undoing of a failed one.
//
// halt ends the statement: a non-zero code becomes its error; a normal end
// checks the foreign-key counters, closes the statement's undo scope and,
// when this statement holds the implicit transaction, commits it (returning
// IO while the commit waits; the next run of the instruction continues it).
//
// abort runs when a program fails or is interrupted: it undoes the statement
// or the whole transaction according to the error and the statement's
// conflict mode, and keeps the connection's counters consistent. A FAIL
// statement keeps the rows it wrote before the failing one, and in autocommit
// mode commits them on the spot: the one place a step waits for its I/O.
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/vdbe/program.h"

namespace quarn_core::vdbe {

Result<InsnStep> halt(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                      size_t err_code, const std::string& description, std::optional<ResolveType> on_error);

Result<void> abort_program(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                           const TolveError* error);

// The error a non-zero halt code stands for, without a conflict action.
TolveError halt_error(size_t err_code, const std::string& description);

}  // namespace quarn_core::vdbe
