#include "quarn_core/vdbe/halt.h"

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

TolveError halt_error(size_t err_code, const std::string& description) {
  using K = TolveError::Kind;
  switch (err_code) {
    case 1: return TolveError(K::InternalError, description);
    case 13: return TolveError(K::DatabaseFull, description);
    case 275: return TolveError(K::Constraint, fmt::format("CHECK constraint failed: {} (19)", description));
    case 787: return TolveError(K::ForeignKeyConstraint, description);
    case 1299: return TolveError(K::Constraint, fmt::format("NOT NULL constraint failed: {} (19)", description));
    case 1555:
    case 2067: return TolveError(K::Constraint, fmt::format("UNIQUE constraint failed: {} (19)", description));
    case 1811: return TolveError(K::Constraint, description);
    default: break;
  }
  return TolveError(K::Constraint, fmt::format("undocumented halt error code {}", err_code));
}

Result<InsnStep> default_halt(const Program& program, ProgramState& state, const std::shared_ptr<storage::Pager>&,
                              size_t err_code, const std::string& description, std::optional<ResolveType> on_error) {
  if (err_code == 0) {
    if (on_error == ResolveType::Ignore) return Err(TolveError(TolveError::Kind::RaiseIgnore));
    if (program.connection->foreign_keys_enabled.load() && state.fk_statement_violations > 0) {
      return Err(TolveError(TolveError::Kind::ForeignKeyConstraint, "immediate foreign key constraint failed"));
    }
    return InsnStep::done();
  }
  if (on_error) {
    switch (*on_error) {
      case ResolveType::Ignore: return Err(TolveError(TolveError::Kind::RaiseIgnore));
      case ResolveType::Replace: return Err(TolveError::internal("Replace not valid for RAISE"));
      default: return Err(TolveError::raise(*on_error, description));
    }
  }
  return Err(halt_error(err_code, description));
}

Result<void> default_abort(const Program&, ProgramState& state, const std::shared_ptr<storage::Pager>&,
                           const TolveError*) {
  state.tx_role = StatementTxRole::None;
  return {};
}

}  // namespace quarn_core::vdbe
