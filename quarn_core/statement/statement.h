#pragma once
// Statement: one prepared SQL command with what it needs to run: the
// compiled program, the interpreter's per-run state, the pager it was
// compiled against and a few flags of its own.
//
// step runs the interpreter until it has a row, needs I/O, is done, busy or
// interrupted. Around it: the connection's count of active statements, the
// check that the program was compiled against the connection's current
// schema (else it is prepared again from its SQL text), the deadline from
// the connection's query timeout, the busy wait (the statement answers I/O
// until the wake-up instant the busy handler chose, never sleeping) and the
// retry after the schema changed on disk, at most 50 re-preparations per
// step.
//
// reset brings the statement back to its start: a data change whose
// RETURNING rows the caller has begun to read is finished (committed),
// everything else unfinished is undone. Destroying a statement does the
// same best-effort, without readying its state for another run, and
// releases its nested slot.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/busy_handler.h"
#include "quarn_core/column_type_info.h"
#include "quarn_core/result.h"
#include "quarn_common/function_ref.h"
#include "quarn_core/value.h"
#include "quarn_core/vdbe/bound_value.h"
#include "quarn_core/vdbe/program.h"

namespace quarn_core::vdbe {
class ProgramState;
struct StatementMetrics;
}  // namespace quarn_core::vdbe

namespace quarn_core::statement {

using vdbe::QueryMode;
using vdbe::StepResult;

// Re-preparations one step may make before it reports the schema change.
inline constexpr int kMaxSchemaRetries = 50;

class Statement {
 public:
  // `internal`: prepared by the engine for itself; it holds a unit of the
  // connection's nested count (taken by the caller) and is never counted
  // as active.
  Statement(vdbe::Program program, std::shared_ptr<storage::Pager> pager, QueryMode mode, size_t tail_offset,
            bool internal);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // A statement is made in the block its thread's last dropped one left,
  // where there is one (statement.cpp).
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  // Step and reset catch every exception raised below them (memory ran
  // out half-way): it becomes the call's error, a program that stopped in
  // an instruction is aborted as on any error, and the statement can be
  // reset or dropped afterwards.
  Result<StepResult> step(const io::Waker* waker = nullptr);
  // Compiles the stored SQL text again against the connection's schema,
  // keeping the bound values.
  Result<void> reprepare();
  // The public reset: the first failure is returned, every one is logged.
  Result<void> reset() { return reset_internal(std::nullopt, std::nullopt, false); }
  Result<void> reset_internal(std::optional<size_t> registers, std::optional<size_t> cursors, bool keep_active);
  void reset_best_effort();
  // Steps to the end, answering I/O; every row copied.
  Result<std::vector<std::vector<Value>>> run_collect_rows();

  // ---- parameters
  // Refused (false, nothing bound) from the first step of a run until the
  // reset after it, as sqlite3 refuses it: the run's registers may show the
  // bound values in place.
  bool bind_at(size_t index, Value v);
  // The same for a value that may be lent (see BoundValue for how long
  // its bytes must live).
  bool bind_at(size_t index, vdbe::BoundValue v);
  // Parameters 1..n written in place by fill(slots) (see
  // ProgramState::bind_slots), refused as bind_at is.
  bool bind_each(size_t n, quarn_common::FunctionRef<void(std::span<vdbe::BoundValue>)> fill);
  bool binds_open() const;
  // Allowed during a run, as in sqlite3: the parameters read NULL from then
  // on, the old values kept until the run ends.
  void clear_bindings();
  std::optional<size_t> parameter_index(std::string_view name) const;
  size_t parameter_count() const;

  // ---- results
  size_t column_count() const;
  // index < column_count().
  std::string get_column_name(size_t index) const;
  std::optional<std::string> get_column_decltype(size_t index) const;
  // None for EXPLAIN, an index past the result columns or a column nothing
  // can be said of; refused unless the database has custom types on.
  Result<std::optional<ColumnTypeInfo>> get_column_type_info(size_t index) const;
  // The current row after a Row step.
  std::vector<Value> row() const;
  Value column_value(size_t index) const;

  // ---- settings and state
  // none: the connection's default (query_timeout_ms); a zero duration: no
  // limit.
  void set_query_timeout(std::optional<std::chrono::nanoseconds> t) { query_timeout_ = t; }
  const std::string& sql() const { return program_.prepared->sql; }
  size_t tail_offset() const { return tail_offset_; }
  QueryMode query_mode() const { return query_mode_; }
  bool internal_origin() const { return internal_origin_; }
  bool step_in_progress() const { return step_in_progress_; }
  bool returning_rows_emitted() const { return returning_rows_emitted_; }
  bool counted_active() const { return counted_active_; }
  const std::optional<BusyHandlerState>& busy_wait() const { return busy_wait_; }
  const vdbe::Program& program() const { return program_; }
  const std::shared_ptr<storage::Pager>& pager() const { return pager_; }
  vdbe::ProgramState& state() { return *state_; }
  const vdbe::ProgramState& state() const { return *state_; }
  const vdbe::StatementMetrics& metrics() const;

 private:
  Connection& conn() const { return *program_.connection; }
  void release_active();
  bool is_stale() const;
  void set_deadline();
  unsigned __int128 now() const;
  void cleanup_orphaned_seq_inner_tx();
  Result<StepResult> step_raising(const io::Waker* waker);
  Result<void> reset_raising(std::optional<size_t> registers, std::optional<size_t> cursors, bool keep_active);
  // The part of a reset that ends the run (pending I/O answered, the change
  // finished or undone, the counts given back); its first failure goes to
  // `first`. The program state is left as it stands.
  void unwind_raising(bool keep_active, std::optional<TolveError>& first);

  // Ends a program state and keeps its room for the thread's next
  // statement (statement.cpp).
  struct StateRoom {
    void operator()(vdbe::ProgramState* state) const noexcept;
  };

  vdbe::Program program_;
  std::unique_ptr<vdbe::ProgramState, StateRoom> state_;
  std::shared_ptr<storage::Pager> pager_;
  std::optional<BusyHandlerState> busy_wait_;
  std::optional<std::chrono::nanoseconds> query_timeout_;
  size_t tail_offset_ = 0;
  QueryMode query_mode_ = QueryMode::Normal;
  bool step_in_progress_ = false;
  bool returning_rows_emitted_ = false;
  bool counted_active_ = false;
  bool holds_nested_slot_ = false;
  bool internal_origin_ = false;
  // A user's ANALYZE, whose end refreshes the statistics the planner reads:
  // judged once from the text, which a re-preparation keeps.
  bool refreshes_stats_ = false;
};

// Registers and cursor slots of a program state for the mode: the
// listings of EXPLAIN and EXPLAIN QUERY PLAN need 8 and 4 registers.
std::pair<size_t, size_t> state_size(const vdbe::PreparedProgram& p, QueryMode mode);

}  // namespace quarn_core::statement
