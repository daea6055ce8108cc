#pragma once
// QuarnStatement: the prepared-statement handle. It wraps one engine
// statement in a slot that finalize (or the connection's close) empties for
// good, refuses concurrent use of its connection through the connection's
// guard, turns the engine's step results into three statuses (done, row,
// I/O pending) with interrupt and busy as errors, and in the synchronous
// mode runs the I/O back end inside the step.
//
// Threads. Two locks, always in this order: the connection's guard, then
// the statement's slot mutex. What runs the engine connection (step,
// execute, run_io, finalize, reset) takes the guard and is refused with
// Misuse "concurrent use forbidden" while another call holds it. The rest
// touches only this statement's own slot (bindings, metadata of the
// compiled program, the current row) and takes only the slot mutex: it
// waits for a step of this statement and is never refused. Release waits
// for the guard (never refused) and takes the register's lock before it.
// step_lending_each alone tries the guard under the slot mutex, for each
// of its steps; it never waits for it, so the order cannot deadlock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn_core/io/completion.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"
#include "quarn_core/vdbe/bound_value.h"
#include "quarn_common/function_ref.h"
#include "quarn_sdk_kit/src/concurrent_guard.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

namespace quarn_sdk_kit::handle_api {

enum class QuarnStepStatus : uint8_t { Done = 0, Row = 1, Io = 2 };

struct QuarnExecutionResult {
  QuarnStepStatus status = QuarnStepStatus::Done;  // Done or Io
  uint64_t rows_changed = 0;                       // 0 with Io
};

// The type description of a result column (custom types).
struct ColumnTypeInfo {
  std::string declared_type;
  std::optional<std::string> base_type;
  uint32_t array_dimensions = 0;
  uint8_t kind = 0;
};

// Steps the engine statement and maps its result; in the synchronous mode
// pending I/O is run here and the statement stepped again.
QResult<QuarnStepStatus> step_inner(quarn_core::statement::Statement& stmt, bool async_io,
                                    const quarn_core::io::Waker* waker);

class QuarnStatement {
 public:
  QuarnStatement(ConcurrentGuardRef guard, StatementSlotRef slot, TrackedStatementsRef tracked,
                 SyncBusyGateRef sync_busy, uint64_t id, bool async_io);
  // Leaves the connection's register. Never steps: an unfinished run is
  // ended by the engine statement's own best-effort reset, under the
  // connection's guard (waiting for a call of another thread to end).
  ~QuarnStatement();
  QuarnStatement(const QuarnStatement&) = delete;
  QuarnStatement& operator=(const QuarnStatement&) = delete;

  // The guarded step.
  QResult<QuarnStepStatus> step(const quarn_core::io::Waker* waker = nullptr);
  // The guarded step that, when it stops on a row, lends the first
  // row.size() values of it as row_value_refs would, under the same hold of
  // the statement's lock: a reader of whole rows takes the lock once a row.
  // `lent` tells whether every one of them was there.
  QResult<QuarnStepStatus> step_lending(const quarn_core::io::Waker* waker, std::span<quarn_core::ValueRef> row,
                                        bool& lent);
  // Steps on through every row the same way, each lent into `row` and handed
  // to `each` (with `lent`), under one hold of the statement's lock: a
  // reader of many rows takes it once, not once a row. The guard is taken
  // for each step alone and is free while `each` runs, so that `each` may
  // use the connection's other statements (never this one). Ends on Done,
  // Io or an error, or on Row when `each` answers false (that row handed
  // to it already).
  QResult<QuarnStepStatus> step_lending_each(const quarn_core::io::Waker* waker, std::span<quarn_core::ValueRef> row,
                                             quarn_common::FunctionRef<bool(bool lent)> each);
  // Steps to the end, discarding rows; continues after Io where it stopped.
  QResult<QuarnExecutionResult> execute(const quarn_core::io::Waker* waker = nullptr);
  // One pass of the statement's I/O back end (guarded: the back end is the
  // connection's).
  QResult<void> run_io();
  // For a caller that blocks anyway: sleeps until the busy handler's
  // wake-up instant when the statement is waiting out a locked database
  // (bounded; returns at once otherwise).
  QResult<void> wait_busy_wake_up();
  // Ends an unfinished run as reset does (a data change whose RETURNING rows
  // were read is completed, anything else undone), then drops the engine
  // statement. Done once finalized; on a failure the statement stays.
  QResult<QuarnStepStatus> finalize(const quarn_core::io::Waker* waker = nullptr);
  // Back to the start with every parameter unbound. Guarded as a step is:
  // Misuse "concurrent use forbidden" while the connection is in use.
  QResult<void> reset();

  int64_t n_change() const;
  size_t column_count() const;
  QResult<std::string> column_name(size_t index) const;
  std::optional<std::string> column_decltype(size_t index) const;
  std::optional<ColumnTypeInfo> column_type_info(size_t index) const;
  size_t parameters_count() const;
  std::optional<std::string> parameter_name(size_t index) const;
  QResult<void> bind_positional(size_t index, quarn_core::Value value);
  // Parameters 1..n, parameter i + 1 given by value_of(i), under one hold of
  // the statement's lock (a statement run once per row binds every run);
  // refused as bind_positional refuses, the parameters before the refused
  // one bound.
  QResult<void> bind_positionals(size_t n, quarn_common::FunctionRef<quarn_core::Value(size_t)> value_of);
  // The same with the parameters written in their slots by fill(slots),
  // where a text or blob may be lent (quarn_core::vdbe::BoundValue: the
  // caller keeps its bytes until the next bind, reset or clear_bindings).
  // Past the statement's parameters, the slots it has are written and the
  // first one past them is refused.
  QResult<void> bind_each(size_t n,
                          quarn_common::FunctionRef<void(std::span<quarn_core::vdbe::BoundValue>)> fill);
  // Every parameter unbound, lent bytes let go; allowed during a run, whose
  // parameters then read NULL (the values kept aside until it ends).
  QResult<void> clear_bindings();
  QResult<size_t> named_position(std::string_view name) const;

  // The current row (after a Row step, until the next step, reset or
  // finalize). A borrowed view: valid only until the statement moves on.
  std::optional<quarn_core::ValueRef> row_value_ref(size_t index) const;
  // The first out.size() values of the current row under one hold of the
  // statement's lock (a reader of whole rows pays it once a row, not once a
  // column); false, `out` partly written, when row_value_ref would answer
  // nothing for one of them.
  bool row_value_refs(std::span<quarn_core::ValueRef> out) const;
  // An owned copy of one value of the current row.
  std::optional<quarn_core::Value> row_value(size_t index) const;
  // The width of the current row; 0 when there is none.
  size_t row_width() const;

  bool is_finalized() const;
  uint64_t id() const { return id_; }
  bool async_io() const { return async_io_; }

 private:
  ConcurrentGuardRef concurrent_guard_;
  StatementSlotRef statement_;
  TrackedStatementsRef tracked_statements_;
  SyncBusyGateRef sync_busy_;
  uint64_t id_;
  bool async_io_;
};

}  // namespace quarn_sdk_kit::handle_api
