#include "quarn/src/statement.h"

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>
#include <vector>

#include "quarn/src/block_on.h"
#include "quarn/src/error_convert.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"

namespace quarn {

namespace handle = quarn_sdk_kit::handle_api;
using rows::Row;
using StepOutput = Result<std::optional<Row>>;

LockedStatement::LockedStatement(std::unique_ptr<handle::QuarnStatement> h) : handle(std::move(h)) {}
LockedStatement::~LockedStatement() = default;

namespace {

bool gate_set(const connection::Connection& conn) {
  const auto& gate = conn.inner()->sync_busy();
  return gate && gate->is_set();
}

// Why the current row has no value at `i`.
Error missing_column(const handle::QuarnStatement& h) {
  if (h.is_finalized()) return Error::misuse("statement has been finalized");
  if (h.row_width() == 0) return Error::misuse("statement holds no row");
  return Error::misuse("attempt to access row value out of bounds");
}

Result<void> bind_value(handle::QuarnStatement& h, size_t index, Value v) {
  if (auto r = h.bind_positional(index, value::to_engine(std::move(v))); !r)
    return Err(from_handle_error(std::move(r).error()));
  return {};
}

// Every positional value, in order, as parameters 1..n, each moved into
// its slot.
Result<void> bind_positional_values(handle::QuarnStatement& h, std::span<Value> values) {
  auto r = h.bind_each(values.size(), [&](std::span<quarn_core::vdbe::BoundValue> slots) {
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i].set_owned(value::to_engine(std::move(values[i])));
    }
  });
  if (!r) return Err(from_handle_error(std::move(r).error()));
  return {};
}

// The same for a run's arguments, lent ones shown where they lie.
Result<void> bind_args(handle::QuarnStatement& h, std::span<Arg> values) {
  auto r = h.bind_each(values.size(),
                       [&](std::span<quarn_core::vdbe::BoundValue> slots) { value::to_engine(values, slots); });
  if (!r) return Err(from_handle_error(std::move(r).error()));
  return {};
}

// The same for values that stay the caller's: numbers copied, texts and
// blobs lent (`copy`: copied too, for a run nothing lets go of).
Result<void> bind_lent_values(handle::QuarnStatement& h, std::span<const Value> values, bool copy = false) {
  auto r = h.bind_each(values.size(), [&](std::span<quarn_core::vdbe::BoundValue> slots) {
    for (size_t i = 0; i < slots.size(); ++i) {
      quarn_core::vdbe::BoundValue& slot = slots[i];
      const Value& v = values[i];
      const std::string* text = v.as_text();
      const Value::Blob* blob = v.as_blob();
      if (copy || (!text && !blob)) {
        if (const std::optional<int64_t> n = v.as_integer()) {
          slot.set_integer(*n);
          continue;
        }
        slot.set_owned(value::to_engine(v));
        continue;
      }
      slot.set_lent(text ? quarn_core::ValueRef::text(*text) : quarn_core::ValueRef::blob(*blob));
    }
  });
  if (!r) return Err(from_handle_error(std::move(r).error()));
  return {};
}

// Lets go of what a run was lent, the statement lock held. A run that
// ended is only unbound; one that failed may have stopped inside, its
// registers showing lent texts, and is reset so that no later step reads
// them (unbound at least when the reset is refused).
void let_go_locked(LockedStatement& s, bool ended) {
  if (!ended && s.handle->reset()) return;
  (void)s.handle->clear_bindings();
}

Result<void> bind_named(handle::QuarnStatement& h, const std::string& name, Value v) {
  auto at = h.named_position(name);
  if (!at) return Err(from_handle_error(std::move(at).error()));
  return bind_value(h, *at, std::move(v));
}

Result<void> reset_locked(LockedStatement& s) {
  std::lock_guard g(s.lock);
  if (auto r = s.handle->reset(); !r) return Err(from_handle_error(std::move(r).error()));
  return {};
}

enum class Advance { Row, Done, Pending };

// What a step's status means for its caller, the statement lock held: for
// Io, the wake-up the engine arranged is followed up here.
Result<Advance> advance_of(const connection::Connection& conn, handle::QuarnStatement& h, const Waker& w,
                           handle::QuarnStepStatus s) {
  switch (s) {
    case handle::QuarnStepStatus::Done: return Advance::Done;
    case handle::QuarnStepStatus::Io: {
      // The engine has arranged the wake-up already; one pass of the back
      // end finishes what it has ready (and wakes the task if that was
      // what it waited for).
      if (auto r = h.run_io(); !r) return Err(from_handle_error(std::move(r).error()));
      // A blocking caller would only poll again at once: a statement
      // waiting out a locked database sleeps here instead of spinning.
      if (w.task && w.task == detail::blocking_task()) {
        if (auto r = h.wait_busy_wake_up(); !r) return Err(from_handle_error(std::move(r).error()));
      }
      if (const auto& hook = conn.io_hook()) {
        if (auto r = (*hook)(w); !r) return Err(std::move(r).error());
      }
      return Advance::Pending;
    }
    case handle::QuarnStepStatus::Row: break;
  }
  return Advance::Row;
}

// One advance of the engine, the statement lock held by the caller: to a
// row, to the end, or pending with the wake-up arranged. Given `lent`, a
// row's first lend.size() values are lent into `lend` by the same call
// (*lent: all of them were there).
Result<Advance> advance_locked(const connection::Connection& conn, handle::QuarnStatement& h, const Waker& w,
                               std::span<quarn_core::ValueRef> lend = {}, bool* lent = nullptr) {
  auto s = lent ? h.step_lending(&w, lend, *lent) : h.step(&w);
  if (!s) return Err(from_handle_error(std::move(s).error()));
  return advance_of(conn, h, w, *s);
}

Poll<StepOutput> step_locked(const connection::Connection& conn, LockedStatement& stmt, std::optional<size_t> columns,
                             const Waker& w) {
  // The row's views, lent by the step itself, then copied.
  std::array<quarn_core::ValueRef, 8> narrow;
  std::vector<quarn_core::ValueRef> wide;
  const size_t n = columns.value_or(0);
  if (n > narrow.size()) wide.resize(n);
  const std::span<quarn_core::ValueRef> row = n > narrow.size() ? std::span(wide) : std::span(narrow).first(n);
  std::lock_guard g(stmt.lock);
  handle::QuarnStatement& h = *stmt.handle;
  bool lent = false;
  const auto a = columns ? advance_locked(conn, h, w, row, &lent) : advance_locked(conn, h, w);
  if (!a) return StepOutput(Err(a.error()));
  if (*a == Advance::Pending) return Poll<StepOutput>();
  if (*a == Advance::Done) return StepOutput(std::optional<Row>());
  if (!columns) return StepOutput(Err(Error::misuse("unexpected row during execution")));
  // As a read of each value would answer: the gate first, then a value
  // the row lacks (a row of no values reads nothing).
  if (n != 0 && gate_set(conn)) return StepOutput(Err(from_handle_error(handle::sync_busy_error())));
  if (n != 0 && !lent) return StepOutput(Err(missing_column(h)));
  std::vector<quarn_core::Value> values;
  values.reserve(n);
  for (const quarn_core::ValueRef& v : row) values.push_back(v.to_owned());
  return StepOutput(std::optional<Row>(Row(std::move(values))));
}

template <class Visit>
Poll<Result<void>> visit_locked(const connection::Connection& conn, LockedStatement& stmt, size_t columns,
                                const Visit& visit, const Waker& w) {
  // The row's views, on the stack for the usual narrow rows.
  std::array<quarn_core::ValueRef, 8> narrow;
  std::vector<quarn_core::ValueRef> wide;
  if (columns > narrow.size()) wide.resize(columns);
  const std::span<quarn_core::ValueRef> row =
      columns > narrow.size() ? std::span(wide) : std::span(narrow).first(columns);
  // One hold of the lock for the whole visit, and the handle's steps run on
  // under one hold of its own: the visitor already ran under this lock, so
  // a hold per row only let another stepper of the same statement in
  // between rows, where its step would take rows out of this visit.
  std::lock_guard g(stmt.lock);
  handle::QuarnStatement& h = *stmt.handle;
  enum class Stop { None, Gate, Missing } stop = Stop::None;
  auto s = h.step_lending_each(&w, row, [&](bool lent) {
    // As a read of each value would answer: the gate first, then a value
    // the row lacks. The reason is told once the handle's lock is free.
    if (gate_set(conn)) stop = Stop::Gate;
    else if (!lent) stop = Stop::Missing;
    if (stop != Stop::None) return false;
    if constexpr (std::is_same_v<Visit, rows::RowWhile>) {
      return visit(row);
    } else {
      visit(row);
      return true;
    }
  });
  if (!s) return Result<void>(Err(from_handle_error(std::move(s).error())));
  if (stop == Stop::Gate) return Result<void>(Err(from_handle_error(handle::sync_busy_error())));
  if (stop == Stop::Missing) return Result<void>(Err(missing_column(h)));
  // A row here is where the visitor stopped: the visit is over.
  const auto a = advance_of(conn, h, w, *s);
  if (!a) return Result<void>(Err(a.error()));
  if (*a == Advance::Pending) return std::nullopt;
  return Result<void>();
}

}  // namespace

Poll<StepOutput> step_statement(const connection::Connection& conn, LockedStatement& stmt,
                                std::optional<size_t> columns, const Waker& w) {
  return no_throw([&] { return step_locked(conn, stmt, columns, w); });
}

Poll<Result<void>> visit_statement_rows(const connection::Connection& conn, LockedStatement& stmt, size_t columns,
                                        const rows::RowVisitor& visit, const Waker& w) {
  return no_throw([&] { return visit_locked(conn, stmt, columns, visit, w); });
}

Poll<Result<void>> visit_statement_rows(const connection::Connection& conn, LockedStatement& stmt, size_t columns,
                                        const rows::RowWhile& visit, const Waker& w) {
  return no_throw([&] { return visit_locked(conn, stmt, columns, visit, w); });
}

Poll<StepOutput> Statement::step(std::optional<size_t> columns, const Waker& w) {
  return step_statement(conn_, *handle_, columns, w);
}

Result<void> Statement::reset() {
  return no_throw([&] { return reset_locked(*handle_); });
}

Result<rows::Rows> Statement::query_now(Result<Params> params) {
  return no_throw([&] { return query_locked(std::move(params)); });
}

Result<rows::Rows> Statement::query_locked(Result<Params> params) {
  QUARN_TRY_VOID(reset());
  if (!params) return Err(std::move(params).error());
  {
    // One hold of the lock for every binding.
    std::lock_guard g(handle_->lock);
    handle::QuarnStatement& h = *handle_->handle;
    if (auto* pos = params->as_positional()) {
      QUARN_TRY_VOID(bind_positional_values(h, *pos));
    } else if (const auto* lent = params->as_lent()) {
      // The rows outlive the call: nothing would let go of lent bytes.
      QUARN_TRY_VOID(bind_lent_values(h, *lent, true));
    } else if (auto* named = params->as_named()) {
      for (auto& [name, v] : *named) QUARN_TRY_VOID(bind_named(h, name, std::move(v)));
    }
  }
  return rows::Rows(conn_, handle_);
}

namespace {

// One advance of a run to its end, the statement lock held by the caller;
// the change count is read under the same hold.
Poll<Execute::Output> execute_locked(const connection::Connection& conn, LockedStatement& s, const Waker& w) {
  using Output = Execute::Output;
  const auto a = advance_locked(conn, *s.handle, w);
  if (!a) return Output(Err(a.error()));
  switch (*a) {
    case Advance::Pending: return Poll<Output>();
    case Advance::Row: return Output(Err(Error::misuse("unexpected row during execution")));
    case Advance::Done: break;
  }
  return Output(static_cast<uint64_t>(s.handle->n_change()));
}

}  // namespace

Poll<Execute::Output> Execute::poll(const Waker& w) {
  // The change count is read under the hold of the lock the step took: a
  // statement run once per row would otherwise lock again to read it.
  return no_throw([&]() -> Poll<Output> {
    LockedStatement& s = *stmt_.handle();
    std::lock_guard g(s.lock);
    Poll<Output> out = execute_locked(stmt_.conn(), s, w);
    if (out && lets_go_) {
      let_go_locked(s, out->has_value());
      lets_go_ = false;
    }
    return out;
  });
}

void Execute::let_go_unfinished() {
  if (!lets_go_) return;
  lets_go_ = false;
  // The reset ends the run, so nothing reads the lent bytes again, and
  // unbinds them.
  (void)stmt_.reset();
}

Poll<StatementExecute::Output> StatementExecute::poll(const Waker& w) {
  return no_throw([&] { return poll_inner(w); });
}

namespace {

// The first poll of a run: the reset, every binding and the first advance
// under one hold of the lock (a binding moves values already made and ends
// soon, and a statement run once per row would otherwise pay a lock for
// each); any later poll is the run's, which takes the statement instead of
// a second copy of its connection and handle (the handle, and so the lock
// held here, live on in it).
// With `lent`, the bindings are let go once the run ends, also when the
// binding or the run fails.
template <class Bind>
Poll<Result<uint64_t>> start_execute(Statement& stmt, std::optional<Execute>& run, const Waker& w, Bind&& bind,
                                     bool lent = false) {
  using Output = Result<uint64_t>;
  LockedStatement& s = *stmt.handle();
  std::lock_guard g(s.lock);
  if (auto r = s.handle->reset(); !r) return Output(Err(from_handle_error(std::move(r).error())));
  if (auto r = bind(*s.handle); !r) {
    if (lent) let_go_locked(s, true);
    return Output(Err(std::move(r).error()));
  }
  Poll<Output> out = execute_locked(stmt.conn(), s, w);
  if (out && lent) let_go_locked(s, out->has_value());
  run.emplace(std::move(stmt), lent && !out);
  return out;
}

}  // namespace

Poll<StatementExecute::Output> StatementExecute::poll_inner(const Waker& w) {
  if (run_) return run_->poll(w);
  const bool lent = params_ && params_->kind() == Params::Kind::Lent;
  return start_execute(
      stmt_, run_, w,
      [&](handle::QuarnStatement& h) -> Result<void> {
        if (!params_) return Err(std::move(params_).error());
        if (auto* pos = params_->as_positional()) {
          QUARN_TRY_VOID(bind_positional_values(h, *pos));
        } else if (const auto* values = params_->as_lent()) {
          QUARN_TRY_VOID(bind_lent_values(h, *values));
        } else if (auto* named = params_->as_named()) {
          for (auto& [name, v] : *named) QUARN_TRY_VOID(bind_named(h, name, std::move(v)));
        }
        params_ = Params::none();
        return {};
      },
      lent);
}

Poll<Result<uint64_t>> detail::poll_execute_values(Statement& stmt, std::span<Arg> values, const Error* failed,
                                                   std::optional<Execute>& run, const Waker& w) {
  return no_throw([&]() -> Poll<Result<uint64_t>> {
    if (run) return run->poll(w);
    const bool lent = std::ranges::any_of(values, [](const Arg& a) { return a.is_lent(); });
    return start_execute(
        stmt, run, w,
        [&](handle::QuarnStatement& h) -> Result<void> {
          if (failed) return Err(*failed);
          return bind_args(h, values);
        },
        lent);
  });
}

Poll<StatementQuery::Output> StatementQuery::poll(const Waker&) { return stmt_.query_now(std::move(params_)); }

}  // namespace quarn
