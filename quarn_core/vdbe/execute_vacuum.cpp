// VacuumInto and Vacuum: a compacted copy of one database, into a new file
// or in place of the database's content. The copy itself is a job of the
// statement layer (vacuum_job.h); the instructions start it and pass its
// waits on.
#include <fmt/format.h>

#include <atomic>

#include "quarn_core/connection.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/vacuum_job.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

std::atomic<VacuumJobMaker> g_maker{nullptr};

// Starts the job on the first run and passes its waits on; one VACUUM of
// either form at a time per program state.
Result<InsnStep> run_vacuum(const Program& p, ProgramState& s, ActiveOpKind kind, size_t db,
                            std::string_view schema_name, std::optional<std::string_view> dest_path) {
  auto& slot = s.active_op_state;
  if (!slot.holds(kind)) {
    if (!slot.holds(ActiveOpKind::None)) {
      return Err(TolveError::internal(dest_path ? "VACUUM INTO resumed with incompatible VACUUM state"
                                                : "VACUUM resumed with incompatible VACUUM state"));
    }
    const VacuumJobMaker maker = g_maker.load(std::memory_order_acquire);
    if (!maker) return Err(TolveError::internal("VACUUM is not available"));
    auto job = QTRY(maker(p.connection, db, schema_name, dest_path));
    slot.state.kind = kind;
    slot.state.progress = std::move(job);
  }
  auto* job = static_cast<VacuumJob*>(slot.state.progress.get());
  auto r = job->step();
  if (!r) {
    slot.clear();
    return std::unexpected(std::move(r).error());
  }
  switch (r->kind) {
    case schema::InternalStep::Kind::Io: return InsnStep::io(s, std::move(r->completion));
    case schema::InternalStep::Kind::Done: slot.clear(); return advance(s);
    case schema::InternalStep::Kind::Interrupt: slot.clear(); return Err(TolveError(K::Interrupt));
    default: slot.clear(); return Err(TolveError::busy());
  }
}

Result<InsnStep> op_vacuum_into(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VacuumInto>(in));
  if (!s.active_op_state.holds(ActiveOpKind::VacuumInto)) {
    const auto db = p.connection->get_database_id_by_name(i->schema_name);
    if (!db) return Err(TolveError::invalid_argument(fmt::format("no such database: {}", i->schema_name)));
    // The temporary database is never copied.
    if (*db == Connection::kTempDb) return advance(s);
    return run_vacuum(p, s, ActiveOpKind::VacuumInto, *db, i->schema_name, i->dest_path);
  }
  return run_vacuum(p, s, ActiveOpKind::VacuumInto, 0, i->schema_name, i->dest_path);
}

Result<InsnStep> op_vacuum(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Vacuum>(in));
  return run_vacuum(p, s, ActiveOpKind::Vacuum, i->db, "main", std::nullopt);
}

}  // namespace

void install_vacuum_job_maker(VacuumJobMaker maker) { g_maker.store(maker, std::memory_order_release); }

void register_vacuum_handlers(HandlerTable& t) {
  t.set<insn::VacuumInto>(op_vacuum_into);
  t.set<insn::Vacuum>(op_vacuum);
}

}  // namespace quarn_core::vdbe
