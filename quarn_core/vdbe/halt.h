#pragma once
// The end of a program (Halt, HaltIfNull) and the undoing of a failed one,
// as they stand until the transaction instructions install their own: a
// normal end reports Done without committing, an error code becomes its
// error, and abort only forgets the statement's transaction role.
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/vdbe/program.h"

namespace quarn_core::vdbe {

Result<InsnStep> default_halt(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                              size_t err_code, const std::string& description, std::optional<ResolveType> on_error);

Result<void> default_abort(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                           const TolveError* error);

// The error a non-zero halt code stands for, without a conflict action.
TolveError halt_error(size_t err_code, const std::string& description);

}  // namespace quarn_core::vdbe
