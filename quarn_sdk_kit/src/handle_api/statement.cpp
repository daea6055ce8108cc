#include "quarn_sdk_kit/src/handle_api/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "quarn_core/io/io.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_core/vdbe/register.h"

namespace quarn_sdk_kit::handle_api {

namespace {

using quarn_core::statement::Statement;
using quarn_core::vdbe::ProgramExecutionState;
using quarn_core::vdbe::StepResult;

QuarnError finalized() { return QuarnError::misuse("statement has been finalized"); }
// A bind from a run's first step until its reset, in sqlite3's words.
QuarnError bind_during_run() { return QuarnError::misuse("bad parameter or other API misuse"); }

// One pass of the back end for a step that returned I/O in the synchronous
// mode: waits for the completion it named, or runs the back end once when it
// named none. A statement waiting out a locked database (it answers I/O
// until the busy handler's wake-up instant) sleeps until then instead of
// spinning: this mode blocks the caller anyway.
void sleep_until_busy_wake_up(Statement& stmt) {
  const auto& busy = stmt.busy_wait();
  if (!busy) return;
  const auto& io = stmt.pager()->io();
  const unsigned __int128 now = io->current_time_monotonic().nanos;
  if (now >= busy->wake_up_nanos) return;
  // Bounded, so that a far-off instant cannot stall the thread for long
  // without a look at the clock.
  const auto wait = std::min<unsigned __int128>(busy->wake_up_nanos - now, 100'000'000);
  io->sleep(std::chrono::nanoseconds(static_cast<int64_t>(wait)));
}

QResult<void> run_pending_io(Statement& stmt) {
  const auto& io = stmt.pager()->io();
  const auto& pending = stmt.state().io_completions;
  auto r = pending && !pending->finished() ? io->wait_for_completion(*pending) : io->step();
  if (!r) return QErr(QuarnError::from(std::move(r).error()));
  sleep_until_busy_wake_up(stmt);
  return {};
}

// A numbered parameter written "?N" or "?+N": N when it is a positive
// 64-bit number.
std::optional<uint64_t> numbered_parameter(std::string_view name) {
  if (name.size() <= 1 || name[0] != '?') return std::nullopt;
  std::string_view digits = name.substr(1);
  if (name.size() == 2 && (digits[0] == '+' || digits[0] == '-')) return std::nullopt;
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

// The first out.size() values of the current row, viewed where the
// registers hold them; false when there is no such row or one of them is
// no value. Inline in the steps that lend: a visit of a statement's rows
// lends each one, and the call was a tenth of the row API's own cost.
[[gnu::always_inline]] inline bool lend_row(const quarn_core::vdbe::ProgramState& st,
                                            std::span<quarn_core::ValueRef> out) {
  if (!st.result_row || out.size() > st.result_row->second) return false;
  const quarn_core::vdbe::Register* regs = st.registers.data() + st.result_row->first;
  for (size_t i = 0; i < out.size(); ++i) {
    // A plain value, what a row holds but for a record, without the
    // checked read's result object.
    if (const quarn_core::Value* v = regs[i].value_if()) [[likely]] {
      // A blob lent here, where the general view made a call for it: the
      // bulk readers' rows are mostly blobs (hashes, grains).
      out[i] = v->is_blob() ? quarn_core::ValueRef::blob(v->as_blob()) : v->as_ref();
      continue;
    }
    auto v = regs[i].get_value();
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

// The step itself, inline in the visit of a statement's rows, which makes
// one a row.
[[gnu::always_inline]] inline QResult<QuarnStepStatus> step_in(Statement& stmt, bool async_io,
                                                               const quarn_core::io::Waker* waker) {
  for (;;) {
    auto r = stmt.step(waker);
    if (!r) return QErr(QuarnError::from(std::move(r).error()));
    switch (*r) {
      case StepResult::Done: return QuarnStepStatus::Done;
      case StepResult::Row: return QuarnStepStatus::Row;
      case StepResult::Interrupt: return QErr(QuarnError::interrupt("interrupted"));
      case StepResult::Busy: return QErr(QuarnError::busy("database is locked"));
      case StepResult::IO:
      case StepResult::IoYield:
        if (async_io) return QuarnStepStatus::Io;
        QTRY_Q_VOID(run_pending_io(stmt));
        break;
    }
  }
}

}  // namespace

QResult<QuarnStepStatus> step_inner(Statement& stmt, bool async_io, const quarn_core::io::Waker* waker) {
  return step_in(stmt, async_io, waker);
}

QuarnStatement::QuarnStatement(ConcurrentGuardRef guard, StatementSlotRef slot, TrackedStatementsRef tracked,
                               SyncBusyGateRef sync_busy, uint64_t id, bool async_io)
    : concurrent_guard_(std::move(guard)),
      statement_(std::move(slot)),
      tracked_statements_(std::move(tracked)),
      sync_busy_(std::move(sync_busy)),
      id_(id),
      async_io_(async_io) {}

QuarnStatement::~QuarnStatement() {
  if (tracked_statements_) {
    std::lock_guard g(tracked_statements_->mu);
    tracked_statements_->slots.erase(id_);
  }
  if (!statement_ || !concurrent_guard_) return;
  // Dropping an engine statement ends its unfinished run (its reset undoes
  // or completes the change), which is work on the connection: it waits for
  // a call of another thread to end instead of running beside it.
  ConcurrentGuardLock guard(*concurrent_guard_, ConcurrentGuardLock::Wait{});
  std::unique_ptr<Statement> dropped;
  {
    std::lock_guard g(statement_->mu);
    dropped = std::move(statement_->stmt);
  }
}

QResult<QuarnStepStatus> QuarnStatement::step(const quarn_core::io::Waker* waker) {
  bool lent = false;
  return step_lending(waker, {}, lent);
}

QResult<QuarnStepStatus> QuarnStatement::step_lending(const quarn_core::io::Waker* waker,
                                                      std::span<quarn_core::ValueRef> row, bool& lent) {
  lent = false;
  if (sync_busy_ && sync_busy_->is_set()) return QErr(sync_busy_error());
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  auto r = step_inner(*statement_->stmt, async_io_, waker);
  if (!r) return QErr(map_sync_transient_error(sync_busy_.get(), std::move(r).error()));
  if (*r == QuarnStepStatus::Row) lent = lend_row(statement_->stmt->state(), row);
  return *r;
}

QResult<QuarnStepStatus> QuarnStatement::step_lending_each(const quarn_core::io::Waker* waker,
                                                           std::span<quarn_core::ValueRef> row,
                                                           quarn_common::FunctionRef<bool(bool lent)> each) {
  // The slot lock is held across `each` while the guard is not: the guard
  // is only ever tried here, never waited for, so taking it under the slot
  // lock cannot deadlock with a holder of the guard that waits for the
  // slot (a close), which this step's refusal then lets in.
  std::lock_guard g(statement_->mu);
  for (;;) {
    if (sync_busy_ && sync_busy_->is_set()) return QErr(sync_busy_error());
    QuarnStepStatus status;
    bool lent = false;
    {
      ConcurrentGuardLock guard(*concurrent_guard_);
      if (!guard.held()) return QErr(concurrent_use_error());
      if (!statement_->stmt) return QErr(finalized());
      auto r = step_in(*statement_->stmt, async_io_, waker);
      if (!r) return QErr(map_sync_transient_error(sync_busy_.get(), std::move(r).error()));
      status = *r;
      if (status == QuarnStepStatus::Row) lent = lend_row(statement_->stmt->state(), row);
    }
    if (status != QuarnStepStatus::Row || !each(lent)) return status;
  }
}

QResult<QuarnExecutionResult> QuarnStatement::execute(const quarn_core::io::Waker* waker) {
  if (sync_busy_ && sync_busy_->is_set()) return QErr(sync_busy_error());
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  Statement& stmt = *statement_->stmt;
  for (;;) {
    auto r = step_inner(stmt, async_io_, waker);
    if (!r) return QErr(map_sync_transient_error(sync_busy_.get(), std::move(r).error()));
    switch (*r) {
      case QuarnStepStatus::Row: continue;
      case QuarnStepStatus::Io: return QuarnExecutionResult{QuarnStepStatus::Io, 0};
      case QuarnStepStatus::Done: {
        const int64_t n = stmt.state().change_count.load();
        return QuarnExecutionResult{QuarnStepStatus::Done, static_cast<uint64_t>(n < 0 ? 0 : n)};
      }
    }
  }
}

QResult<void> QuarnStatement::run_io() {
  // The back end is the connection's: a pass of it racing a step of
  // another statement would finish that step's completions under it.
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (auto r = statement_->stmt->pager()->io()->step(); !r) return QErr(QuarnError::from(std::move(r).error()));
  return {};
}

QResult<void> QuarnStatement::wait_busy_wake_up() {
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  sleep_until_busy_wake_up(*statement_->stmt);
  return {};
}

QResult<QuarnStepStatus> QuarnStatement::finalize(const quarn_core::io::Waker*) {
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QuarnStepStatus::Done;
  Statement& stmt = *statement_->stmt;
  const auto state = stmt.state().execution_state;
  if (state == ProgramExecutionState::Running || state == ProgramExecutionState::Interrupting) {
    // A started run ends as reset ends it: a data change whose RETURNING
    // rows were read is completed, anything else undone. Running it to its
    // end instead could take unbounded time (a recursive query) or never
    // return.
    if (auto r = stmt.reset(); !r) return QErr(QuarnError::from(std::move(r).error()));
  }
  statement_->stmt.reset();
  return QuarnStepStatus::Done;
}

QResult<void> QuarnStatement::reset() {
  // A reset ends the statement's read of the database: racing a step of
  // another statement on the connection it would end that step's read too.
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (auto r = statement_->stmt->reset(); !r) return QErr(QuarnError::from(std::move(r).error()));
  statement_->stmt->clear_bindings();
  return {};
}

int64_t QuarnStatement::n_change() const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return 0;
  return statement_->stmt->state().change_count.load();
}

size_t QuarnStatement::column_count() const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return 0;
  return statement_->stmt->column_count();
}

QResult<std::string> QuarnStatement::column_name(size_t index) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (index >= statement_->stmt->column_count()) return QErr(QuarnError::misuse("column index out of bounds"));
  return statement_->stmt->get_column_name(index);
}

std::optional<std::string> QuarnStatement::column_decltype(size_t index) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt || index >= statement_->stmt->column_count()) return std::nullopt;
  return statement_->stmt->get_column_decltype(index);
}

std::optional<ColumnTypeInfo> QuarnStatement::column_type_info(size_t index) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt || index >= statement_->stmt->column_count()) return std::nullopt;
  // The engine's refusal (custom types off) is no information here.
  auto info = statement_->stmt->get_column_type_info(index);
  if (!info || !*info) return std::nullopt;
  return ColumnTypeInfo{.declared_type = (*info)->declared_type,
                        .base_type = (*info)->custom_type_name,
                        .array_dimensions = (*info)->array_dimensions,
                        .kind = (*info)->custom_kind};
}

size_t QuarnStatement::parameters_count() const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return 0;
  return statement_->stmt->parameter_count();
}

std::optional<std::string> QuarnStatement::parameter_name(size_t index) const {
  std::lock_guard g(statement_->mu);
  if (index == 0 || !statement_->stmt) return std::nullopt;
  return statement_->stmt->program().prepared->parameters.name(index);
}

QResult<void> QuarnStatement::bind_positional(size_t index, quarn_core::Value value) {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (!statement_->stmt->binds_open()) return QErr(bind_during_run());
  if (index == 0) return QErr(QuarnError::misuse("bind index must be non-zero"));
  if (index > statement_->stmt->parameter_count())
    return QErr(QuarnError::misuse(fmt::format("bind index {} is out of bounds", index)));
  statement_->stmt->bind_at(index, std::move(value));
  return {};
}

QResult<void> QuarnStatement::bind_positionals(size_t n,
                                               quarn_common::FunctionRef<quarn_core::Value(size_t)> value_of) {
  return bind_each(n, [&](std::span<quarn_core::vdbe::BoundValue> slots) {
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = value_of(i);
  });
}

QResult<void> QuarnStatement::bind_each(
    size_t n, quarn_common::FunctionRef<void(std::span<quarn_core::vdbe::BoundValue>)> fill) {
  if (n == 0) return {};
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (!statement_->stmt->binds_open()) return QErr(bind_during_run());
  // Those the statement has are bound, then the first one past them is
  // refused.
  const size_t count = statement_->stmt->parameter_count();
  (void)statement_->stmt->bind_each(std::min(n, count), fill);
  if (n > count) return QErr(QuarnError::misuse(fmt::format("bind index {} is out of bounds", count + 1)));
  return {};
}

QResult<void> QuarnStatement::clear_bindings() {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  statement_->stmt->clear_bindings();
  return {};
}

QResult<size_t> QuarnStatement::named_position(std::string_view name) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return QErr(finalized());
  if (auto i = statement_->stmt->parameter_index(name)) return *i;
  if (auto n = numbered_parameter(name)) {
    if (statement_->stmt->program().prepared->parameters.is_indexed(static_cast<size_t>(*n)))
      return static_cast<size_t>(*n);
  }
  return QErr(QuarnError::error(fmt::format("named parameter {} not found", name)));
}

std::optional<quarn_core::ValueRef> QuarnStatement::row_value_ref(size_t index) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return std::nullopt;
  const auto& st = statement_->stmt->state();
  if (!st.result_row || index >= st.result_row->second) return std::nullopt;
  auto v = st.registers[st.result_row->first + index].get_value();
  if (!v) return std::nullopt;
  return *v;
}

bool QuarnStatement::row_value_refs(std::span<quarn_core::ValueRef> out) const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return false;
  return lend_row(statement_->stmt->state(), out);
}

std::optional<quarn_core::Value> QuarnStatement::row_value(size_t index) const {
  // The connection's guard keeps the row in place while it is copied.
  const auto v = row_value_ref(index);
  if (!v) return std::nullopt;
  return v->to_owned();
}

size_t QuarnStatement::row_width() const {
  std::lock_guard g(statement_->mu);
  if (!statement_->stmt) return 0;
  const auto& st = statement_->stmt->state();
  return st.result_row ? st.result_row->second : 0;
}

bool QuarnStatement::is_finalized() const {
  std::lock_guard g(statement_->mu);
  return !statement_->stmt;
}

}  // namespace quarn_sdk_kit::handle_api
