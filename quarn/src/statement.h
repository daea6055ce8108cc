#pragma once
// Statement: a prepared statement of the embedding interface, and the
// poll-style step everything else rests on.
//
// Locks, always in this order: the statement lock (one mutex per prepared
// statement, shared by its copies, its Rows and its Execute), the
// connection's concurrent-use guard (taken inside the handle's step, never
// waited on: a second stepper fails at once), and the handle's slot mutex.
// No lock is held across a suspension: a pending future leaves the
// statement free, and the position in the result belongs to whoever steps
// next.
//
// step advances the engine by at most one result per poll and runs at most
// one pass of the I/O back end. Pending comes only with the wake-up
// arranged by the engine: the waker is stored in the outstanding completion
// (which wakes it when it finishes) or has been woken at once (nothing to
// wait for, a busy back-off whose deadline has not passed).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "quarn/src/connection.h"
#include "quarn/src/error.h"
#include "quarn/src/error_convert.h"
#include "quarn/src/future.h"
#include "quarn/src/params.h"
#include "quarn/src/rows.h"

namespace quarn_sdk_kit::handle_api {
class QuarnStatement;
}

namespace quarn {

// The handle behind its statement lock, shared by every Statement, Rows
// and Execute made from one prepare.
struct LockedStatement {
  explicit LockedStatement(std::unique_ptr<quarn_sdk_kit::handle_api::QuarnStatement> h);
  ~LockedStatement();
  std::mutex lock;
  std::unique_ptr<quarn_sdk_kit::handle_api::QuarnStatement> handle;
};
using LockedStatementRef = std::shared_ptr<LockedStatement>;

// The step of Statement::step, for a statement given by its parts (the
// row stream steps through it without making a Statement).
Poll<Result<std::optional<rows::Row>>> step_statement(const connection::Connection& conn, LockedStatement& stmt,
                                                      std::optional<size_t> columns, const Waker& w);

// Steps until the statement is done or waits for I/O, each row of
// `columns` values lent to `visit` under the statement lock: ready with
// nothing when done, or with the first error; nothing while pending.
Poll<Result<void>> visit_statement_rows(const connection::Connection& conn, LockedStatement& stmt, size_t columns,
                                        const rows::RowVisitor& visit, const Waker& w);
// The same until `visit` answers false: then ready with nothing, the
// statement left where it stopped.
Poll<Result<void>> visit_statement_rows(const connection::Connection& conn, LockedStatement& stmt, size_t columns,
                                        const rows::RowWhile& visit, const Waker& w);

class Execute;
class StatementExecute;
template <size_t N>
class StatementExecuteValues;
class StatementQuery;

class Statement {
 public:
  Statement(connection::Connection conn, LockedStatementRef handle) : conn_(std::move(conn)), handle_(std::move(handle)) {}

  // One advance. `columns` is the row width the caller expects; without
  // it a row is refused ("unexpected row during execution"). Ready with a
  // row, with none (done), or with an error; nothing while pending.
  Poll<Result<std::optional<rows::Row>>> step(std::optional<size_t> columns, const Waker& w);
  // Back to the start with every parameter unbound.
  Result<void> reset();

  // Resets, binds and runs to the end; the rows changed by this run.
  template <IntoParams P = std::tuple<>>
  StatementExecute execute(P params = {});
  // The same for a tuple of values, held in the run itself: a statement
  // run once per row makes no list of its parameters each run. An element
  // may be a Lent text or blob, read where it lies until the run ends.
  template <class... Ts>
    requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Arg, Ts> && ...))
  StatementExecuteValues<sizeof...(Ts)> execute(std::tuple<Ts...> params);
  // Resets and binds; the rows come from the stream.
  template <IntoParams P = std::tuple<>>
  StatementQuery query(P params = {});

  // What query does on its first poll.
  Result<rows::Rows> query_now(Result<Params> params);

  const connection::Connection& conn() const { return conn_; }
  const LockedStatementRef& handle() const { return handle_; }

 private:
  Result<rows::Rows> query_locked(Result<Params> params);
  connection::Connection conn_;
  LockedStatementRef handle_;
};

// Steps with no column count until done; the statement's count of changed
// rows.
class Execute {
 public:
  using Output = Result<uint64_t>;
  // With `lets_go`, the parameters are unbound once the run ends, lent
  // bytes with them.
  explicit Execute(Statement stmt, bool lets_go = false) : stmt_(std::move(stmt)), lets_go_(lets_go) {}
  Execute(Execute&& o) noexcept : stmt_(std::move(o.stmt_)), lets_go_(std::exchange(o.lets_go_, false)) {}
  Execute& operator=(Execute&&) = delete;
  Poll<Output> poll(const Waker& w);
  // Ends a run left unfinished that holds lent bytes (best effort: a
  // reset refused while the connection is in use leaves it).
  void let_go_unfinished();

 private:
  Statement stmt_;
  bool lets_go_;
};

namespace detail {
// The first poll of Statement::execute: the reset, then `failed` or
// parameters 1..n from `values` (moved out), then the first advance; every
// later poll is `run`'s. Lent values are let go when the run ends.
Poll<Result<uint64_t>> poll_execute_values(Statement& stmt, std::span<Arg> values, const Error* failed,
                                           std::optional<Execute>& run, const Waker& w);
}  // namespace detail

// Statement::execute: reset and bind on the first poll, then Execute.
class StatementExecute {
 public:
  using Output = Result<uint64_t>;
  StatementExecute(Statement stmt, Result<Params> params) : stmt_(std::move(stmt)), params_(std::move(params)) {}
  StatementExecute(StatementExecute&&) = default;
  StatementExecute& operator=(StatementExecute&&) = delete;
  // A run dropped before its end lets go of what it was lent.
  ~StatementExecute() {
    if (run_) run_->let_go_unfinished();
  }
  Poll<Output> poll(const Waker& w);

 private:
  Poll<Output> poll_inner(const Waker& w);
  Statement stmt_;
  Result<Params> params_;
  std::optional<Execute> run_;
};

// Statement::execute with `N` positional values.
template <size_t N>
class StatementExecuteValues {
 public:
  using Output = Result<uint64_t>;
  // The values made in place from the tuple's elements: a statement run
  // once per row bound each text through no array moved in between.
  template <class... Ts>
  StatementExecuteValues(Statement stmt, std::tuple<Ts...>&& params)
      : stmt_(std::move(stmt)),
        values_(std::apply([](auto&&... vs) { return std::array<Arg, N>{Arg(std::move(vs))...}; },
                           std::move(params))) {}
  StatementExecuteValues(Statement stmt, Error failed) : stmt_(std::move(stmt)), failed_(std::move(failed)) {}
  StatementExecuteValues(StatementExecuteValues&&) = default;
  StatementExecuteValues& operator=(StatementExecuteValues&&) = delete;
  // A run dropped before its end lets go of what it was lent.
  ~StatementExecuteValues() {
    if (run_) run_->let_go_unfinished();
  }
  Poll<Output> poll(const Waker& w) {
    return !failed_ ? detail::poll_execute_values(stmt_, values_, nullptr, run_, w)
                    : detail::poll_execute_values(stmt_, {}, &*failed_, run_, w);
  }

 private:
  Statement stmt_;
  std::array<Arg, N> values_;
  std::optional<Error> failed_;
  std::optional<Execute> run_;
};

// Statement::query: reset, bind and make the Rows, on the first poll.
class StatementQuery {
 public:
  using Output = Result<rows::Rows>;
  StatementQuery(Statement stmt, Result<Params> params) : stmt_(std::move(stmt)), params_(std::move(params)) {}
  Poll<Output> poll(const Waker& w);

 private:
  Statement stmt_;
  Result<Params> params_;
};

// Parameters that cannot be converted for lack of memory fail the run as
// parameters of the wrong kind do: when it is polled, after the reset.
template <IntoParams P>
StatementExecute Statement::execute(P params) {
  try {
    return StatementExecute(*this, params::into_params(std::move(params)));
  } catch (...) {
    return StatementExecute(*this, Err(current_exception_error()));
  }
}

template <class... Ts>
  requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Arg, Ts> && ...))
StatementExecuteValues<sizeof...(Ts)> Statement::execute(std::tuple<Ts...> params) {
  try {
    return StatementExecuteValues<sizeof...(Ts)>(*this, std::move(params));
  } catch (...) {
    return StatementExecuteValues<sizeof...(Ts)>(*this, current_exception_error());
  }
}

template <IntoParams P>
StatementQuery Statement::query(P params) {
  try {
    return StatementQuery(*this, params::into_params(std::move(params)));
  } catch (...) {
    return StatementQuery(*this, Err(current_exception_error()));
  }
}

}  // namespace quarn
