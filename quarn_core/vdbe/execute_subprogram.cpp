// Program, the runner of trigger bodies and foreign-key actions, and the
// foreign-key counters and change counts around them (FkCounter, FkIfZero,
// FkCheck, ResetCount).
//
// A subprogram runs to its end inside the parent's step, as a nested
// statement with its own state and its parameters copied from the parent's
// registers. When it waits for I/O the parent returns the same wait and
// resumes the same nested run next time, without binding again. A trigger
// leaves the connection's last insert rowid and last change count as they
// were, while its changes still count in the total.
#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/connection.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/nested_statement.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

struct ProgramProgress final : OpProgress {
  std::optional<int64_t> saved_last_insert_rowid;
  std::optional<int64_t> saved_change_count;
  std::unique_ptr<NestedStatement> statement;
  bool trigger_started = false;
};

// What ends a subprogram run either way: its changes join the connection's
// total; a trigger puts back the parent's rowid and change count.
void settle(Connection& conn, ProgramProgress& progress) {
  if (const int64_t n = progress.statement->state->total_change_count.exchange(0)) conn.total_change_count.fetch_add(n);
  if (progress.saved_last_insert_rowid) conn.last_insert_rowid.store(*progress.saved_last_insert_rowid);
  if (progress.saved_change_count) conn.last_change_count.store(*progress.saved_change_count);
}

Result<void> start(const Program& p, ProgramState& s, const insn::Program& i,
                   const std::shared_ptr<const PreparedProgram>& sub, const PagerRef& pager,
                   ProgramProgress& progress) {
  Connection& conn = *p.connection;
  std::unique_ptr<NestedStatement> nested;
  // The entry stays, empty while its statement runs, for the run to go
  // back into. The last run's cursors over the main file are parked, as a
  // statement's are between its runs, for this run's opens to take back.
  // One kept from the parent's last run was reset with the parent.
  auto& kept = s.extras().subprogram_statements;
  if (auto it = kept.find(s.pc); it != kept.end() && it->second && it->second->program.prepared == sub) {
    nested = std::move(it->second);
    if (nested->state->execution_state != ProgramExecutionState::Idle)
      nested->state->reset(std::nullopt, std::nullopt, pager.get());
  } else {
    nested = std::make_unique<NestedStatement>(sub, p.connection);
  }
  if (sub->trigger) {
    conn.start_trigger_execution(sub->trigger);
    progress.saved_last_insert_rowid = conn.last_insert_rowid.load(std::memory_order_acquire);
    progress.saved_change_count = conn.last_change_count.load(std::memory_order_acquire);
    progress.trigger_started = true;
  }
  nested->state->outer_fk_statement_violations = &s.fk_statement_counter();
  progress.statement = std::move(nested);
  for (size_t n = 0; n < i.param_registers.size(); ++n) {
    Value scratch;
    const Value* v = QTRY(read_value(*QTRY(s.reg(i.param_registers[n])), scratch));
    progress.statement->state->bind_at(n + 1, Value(*v));
  }
  return {};
}

Result<InsnStep> op_program(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::Program>(insn));
  auto sub = QTRY(i->program.prepared_program());
  auto* progress = QTRY(s.active_op_state.get<ProgramProgress>(ActiveOpKind::Program));
  Connection& conn = *p.connection;
  if (!progress->statement) {
    // Each trigger a trigger fires runs one level deeper on this stack.
    if (quarn_common::stack_nearly_exhausted()) {
      s.active_op_state.clear();
      return Err(TolveError::internal(quarn_common::kNestedTooDeeply));
    }
    if (auto r = start(p, s, *i, sub, pager, *progress); !r) {
      if (progress->trigger_started) conn.end_trigger_execution();
      s.active_op_state.clear();
      return std::unexpected(std::move(r).error());
    }
  }
  NestedStatement& nested = *progress->statement;
  bool ignore_jump = false;
  for (;;) {
    auto r = nested.program.step(*nested.state, pager, QueryMode::Normal);
    if (r) {
      if (*r == StepResult::Row) continue;
      if (*r == StepResult::IO || *r == StepResult::IoYield) {
        if (auto c = std::move(nested.state->io_completions)) {
          nested.state->io_completions.reset();
          return InsnStep::io(s, std::move(*c));
        }
        return InsnStep::io_yield();
      }
      if (*r == StepResult::Busy) return Err(TolveError::busy());
      if (*r != StepResult::Interrupt) break;  // Done
      // Interrupted inside a trigger or an action, the whole statement is.
      r = Err(TolveError(K::Interrupt));
    }
    const TolveError& e = r.error();
    if (e.is(K::Constraint) && p.prepared->resolve_type == ResolveType::Ignore) break;
    if (e.is(K::RaiseIgnore)) {
      ignore_jump = true;
      break;
    }
    // The nested program's own abort has ended its trigger execution.
    settle(conn, *progress);
    TolveError err = std::move(r).error();
    s.active_op_state.clear();
    return Err(std::move(err));
  }
  // A run ended by an ignored error is not kept: the next row builds anew.
  const bool completed = nested.state->execution_state == ProgramExecutionState::Done;
  settle(conn, *progress);
  if (completed && progress->trigger_started) conn.end_trigger_execution();
  if (completed) {
    // Parked now, as a statement's are at its end: kept awake until the
    // next row, each cursor would be told of every write the rest of this
    // row makes to its tree (the parent's own among them), and nothing
    // reads it before the next run's opens take it back.
    nested.state->park_finished_cursors(pager.get());
    s.extras().subprogram_statements[s.pc] = std::move(progress->statement);
  }
  s.active_op_state.clear();
  if (ignore_jump) return jump_to(s, QTRY(jump_target(i->ignore_jump_target)));
  return advance(s);
}

std::atomic<int64_t>* deferred_counter(Connection& c) { return &c.deferred_fk_violations; }

int64_t fk_counter(const Program& p, ProgramState& s, bool deferred) {
  return deferred ? deferred_counter(*p.connection)->load(std::memory_order_acquire) : s.fk_statement_counter();
}

Result<InsnStep> op_fk_counter(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::FkCounter>(insn));
  if (i->deferred) {
    deferred_counter(*p.connection)->fetch_add(i->increment_value);
  } else {
    s.fk_statement_counter() += i->increment_value;
  }
  return advance(s);
}

Result<InsnStep> op_fk_if_zero(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::FkIfZero>(insn));
  const bool enabled = p.connection->foreign_keys_enabled.load(std::memory_order_acquire);
  if (enabled && fk_counter(p, s, i->deferred) != 0) return advance(s);
  return jump_to(s, QTRY(jump_target(i->target_pc)));
}

Result<InsnStep> op_fk_check(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::FkCheck>(insn));
  if (p.connection->foreign_keys_enabled.load(std::memory_order_acquire) && fk_counter(p, s, i->deferred) > 0) {
    return Err(TolveError(K::ForeignKeyConstraint, "immediate foreign key constraint failed"));
  }
  return advance(s);
}

Result<InsnStep> op_reset_count(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  if (!insn.get_if<insn::ResetCount>()) {
    return Err(TolveError::internal("Expected Insn::ResetCount, got " + insn_debug(insn)));
  }
  const int64_t changes = s.change_count.exchange(0);
  const int64_t total = s.total_change_count.exchange(0);
  p.connection->last_change_count.store(changes);
  p.connection->total_change_count.fetch_add(total);
  return advance(s);
}

}  // namespace

void register_subprogram_handlers(HandlerTable& t) {
  t.set<insn::Program>(op_program);
  t.set<insn::FkCounter>(op_fk_counter);
  t.set<insn::FkIfZero>(op_fk_if_zero);
  t.set<insn::FkCheck>(op_fk_check);
  t.set<insn::ResetCount>(op_reset_count);
}

}  // namespace quarn_core::vdbe
