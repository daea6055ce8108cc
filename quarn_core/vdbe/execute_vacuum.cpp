// VacuumInto: a compacted copy of one database into a new file. The copy
// itself is a job of the statement layer (vacuum_job.h); the instruction
// resolves the database, starts the job and passes its waits on.
#include <fmt/format.h>

#include <atomic>

#include "quarn_core/connection.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/vacuum_job.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

std::atomic<VacuumIntoJobMaker> g_maker{nullptr};

Result<InsnStep> op_vacuum_into(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VacuumInto>(in));
  auto& slot = s.active_op_state;
  if (!slot.holds(ActiveOpKind::VacuumInto)) {
    if (!slot.holds(ActiveOpKind::None)) {
      return Err(TolveError::internal("VACUUM INTO resumed with incompatible VACUUM state"));
    }
    const auto db = p.connection->get_database_id_by_name(i->schema_name);
    if (!db) return Err(TolveError::invalid_argument(fmt::format("no such database: {}", i->schema_name)));
    // The temporary database is never copied.
    if (*db == Connection::kTempDb) return advance(s);
    const VacuumIntoJobMaker maker = g_maker.load(std::memory_order_acquire);
    if (!maker) return Err(TolveError::internal("VACUUM INTO is not available"));
    auto job = QTRY(maker(p.connection, *db, i->schema_name, i->dest_path));
    slot.state.kind = ActiveOpKind::VacuumInto;
    slot.state.progress = std::move(job);
  }
  auto* job = static_cast<VacuumIntoJob*>(slot.state.progress.get());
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

}  // namespace

void install_vacuum_into_job_maker(VacuumIntoJobMaker maker) { g_maker.store(maker, std::memory_order_release); }

void register_vacuum_handlers(HandlerTable& t) { t.set<insn::VacuumInto>(op_vacuum_into); }

}  // namespace quarn_core::vdbe
