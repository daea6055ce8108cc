/*
 * Turns SQL text into prepared statements and runs them as futures, carrying out the connection's
 * pending transaction action first. execute and query poll a DanglingTxRun to its end, then call
 * prepare_now, the one place that asks the handle for a statement; prepare calls it directly and
 * leaves the action alone. The action is an atomic byte on the connection value, read when a run
 * starts and set back to Idle when its ROLLBACK or COMMIT succeeds. A future keeps its progress in
 * its members, so it has to be polled again after a pending result, not made anew.
 */
#include "quarn/src/connection.h"

#include <fmt/format.h>

#include "quarn/src/error_convert.h"
#include "quarn/src/rows.h"
#include "quarn/src/statement.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"

namespace quarn::connection {

namespace handle = quarn_sdk_kit::handle_api;

Connection::Connection(std::shared_ptr<handle::QuarnConnection> inner, std::shared_ptr<const IoHook> io_hook)
    : inner_(std::move(inner)), io_hook_(std::move(io_hook)) {}

// std::atomic cannot be copied, so the byte is loaded by hand; the same holds for the other copy
// and move members.
Connection::Connection(const Connection& o)
    : inner_(o.inner_), io_hook_(o.io_hook_), dangling_tx_(o.dangling_tx_.load(std::memory_order_acquire)) {}

Connection& Connection::operator=(const Connection& o) {
  if (this == &o) return *this;
  inner_ = o.inner_;
  io_hook_ = o.io_hook_;
  dangling_tx_.store(o.dangling_tx_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

// The source keeps its action byte but loses inner_, so a later prepare on it gives the misuse
// error of prepare_now.
Connection::Connection(Connection&& o) noexcept
    : inner_(std::move(o.inner_)),
      io_hook_(std::move(o.io_hook_)),
      dangling_tx_(o.dangling_tx_.load(std::memory_order_acquire)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  inner_ = std::move(o.inner_);
  io_hook_ = std::move(o.io_hook_);
  dangling_tx_.store(o.dangling_tx_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

Connection::~Connection() = default;

// The text is copied here, so the caller's view need not outlive this call. That copy can throw,
// and the exception is then kept for poll.
PrepareFuture Connection::prepare(std::string_view sql) const {
  try {
    return PrepareFuture(*this, std::string(sql));
  } catch (...) {
    return PrepareFuture::raised(*this);
  }
}

PrepareFuture PrepareFuture::raised(const Connection& conn) noexcept {
  PrepareFuture f(conn, std::string());
  f.raised_ = current_exception_error();
  return f;
}

DanglingTxFuture Connection::maybe_handle_dangling_tx() const { return DanglingTxFuture(*this); }

Result<Statement> Connection::prepare_now(std::string_view sql) const {
  return no_throw([&]() -> Result<Statement> {
    if (!inner_) return Err(Error::misuse("inner connection must be set"));
    // The handle answers busy at once while a shared gate is set, and turns
    // the transient failures into busy when there is a gate.
    auto st = inner_->prepare_single(sql);
    if (!st) return Err(from_handle_error(std::move(st).error()));
    return Statement(*this, std::make_shared<LockedStatement>(std::move(*st)));
  });
}

// The waker goes unused, since preparing never reports pending.
Poll<PrepareFuture::Output> PrepareFuture::poll(const Waker&) {
  if (raised_) return Output(Err(std::move(*raised_)));
  return conn_->prepare_now(sql_);
}

DanglingTxRun::DanglingTxRun() = default;
DanglingTxRun::DanglingTxRun(DanglingTxRun&&) noexcept = default;
DanglingTxRun& DanglingTxRun::operator=(DanglingTxRun&&) noexcept = default;
DanglingTxRun::~DanglingTxRun() = default;

Poll<Result<void>> DanglingTxRun::poll(const Connection& conn, const Waker& w) {
  return no_throw([&] { return poll_inner(conn, w); });
}

// run_ tells the two phases apart: while it is empty the action is read and its statement
// prepared; once set, later polls only continue that statement and do not look at the action
// again.
Poll<Result<void>> DanglingTxRun::poll_inner(const Connection& conn, const Waker& w) {
  if (!run_) {
    const uint8_t b = conn.dangling_tx_.load(std::memory_order_acquire);
    const char* sql = nullptr;
    // Switches on the raw byte, so a value outside the enum reaches default and is reported by its
    // number.
    switch (b) {
      case static_cast<uint8_t>(DropBehavior::Idle): return Result<void>();
      case static_cast<uint8_t>(DropBehavior::Rollback): sql = "ROLLBACK"; break;
      case static_cast<uint8_t>(DropBehavior::Commit): sql = "COMMIT"; break;
      // A transaction that must not be dropped was: refuse to run anything
      // more on this connection value rather than guess.
      case static_cast<uint8_t>(DropBehavior::Fatal):
        return Result<void>(Err(Error::general("Transaction dropped unexpectedly.")));
      default: return Result<void>(Err(Error::general(fmt::format("Invalid drop behavior: {}", b))));
    }
    // Uses prepare_now and not execute, which would start by carrying out this same pending action
    // again.
    auto st = conn.prepare_now(sql);
    if (!st) return Result<void>(Err(std::move(st).error()));
    run_ = std::make_unique<StatementExecute>(std::move(*st), Params::none());
  }
  auto r = run_->poll(w);
  if (!r) return Poll<Result<void>>();
  // Reset before the result is looked at, so that after a failure the next poll reads the action
  // afresh and prepares a new statement.
  run_.reset();
  if (!*r) return Result<void>(Err(std::move(*r).error()));
  // Stored only after success. With Rollback pending, an execute runs ROLLBACK to its end, stores
  // Idle here and then, in the same poll, prepares its own SQL.
  conn.set_dangling_tx(DropBehavior::Idle);
  return Result<void>();
}

// params may hold a conversion error; it is not looked at here but travels on to the statement's
// run.
ExecuteFuture::ExecuteFuture(const Connection& conn, std::string sql, Result<Params> params)
    : conn_(&conn), sql_(std::move(sql)), params_(std::move(params)) {}
ExecuteFuture ExecuteFuture::raised(const Connection& conn) noexcept {
  ExecuteFuture f(conn, std::string(), Params::none());
  f.raised_ = current_exception_error();
  return f;
}
ExecuteFuture::ExecuteFuture(ExecuteFuture&&) noexcept = default;
ExecuteFuture& ExecuteFuture::operator=(ExecuteFuture&&) noexcept = default;
ExecuteFuture::~ExecuteFuture() = default;

Poll<ExecuteFuture::Output> ExecuteFuture::poll(const Waker& w) {
  if (raised_) return Output(Err(std::move(*raised_)));
  return no_throw([&] { return poll_inner(w); });
}

Poll<ExecuteFuture::Output> ExecuteFuture::poll_inner(const Waker& w) {
  // An empty run_ means the caller's statement has not started. Once it is set, the pending action
  // is not polled again, even if another one is set on the connection meanwhile.
  if (!run_) {
    auto d = dangling_.poll(*conn_, w);
    if (!d) return Poll<Output>();
    // A failed action ends the call before its own SQL is prepared, so that SQL never runs inside
    // the transaction left open.
    if (!*d) return Output(Err(std::move(*d).error()));
    auto st = conn_->prepare_now(sql_);
    if (!st) return Output(Err(std::move(st).error()));
    // This moves the parameters out, so one future can start its statement only once.
    run_ = std::make_unique<StatementExecute>(std::move(*st), std::move(params_));
  }
  auto r = run_->poll(w);
  // Done: the statement goes, and with it its registration.
  if (r) run_.reset();
  return r;
}

QueryFuture::QueryFuture(const Connection& conn, std::string sql, Result<Params> params)
    : conn_(&conn), sql_(std::move(sql)), params_(std::move(params)) {}
QueryFuture QueryFuture::raised(const Connection& conn) noexcept {
  QueryFuture f(conn, std::string(), Params::none());
  f.raised_ = current_exception_error();
  return f;
}
QueryFuture::QueryFuture(QueryFuture&&) noexcept = default;
QueryFuture& QueryFuture::operator=(QueryFuture&&) noexcept = default;
QueryFuture::~QueryFuture() = default;

Poll<QueryFuture::Output> QueryFuture::poll(const Waker& w) {
  if (raised_) return Output(Err(std::move(*raised_)));
  return no_throw([&] { return poll_inner(w); });
}

// Needs no phase marker: while the action waits for I/O each poll comes back to dangling_, and
// once that is done the rest finishes in the same poll.
Poll<QueryFuture::Output> QueryFuture::poll_inner(const Waker& w) {
  auto d = dangling_.poll(*conn_, w);
  if (!d) return Poll<Output>();
  if (!*d) return Output(Err(std::move(*d).error()));
  auto st = conn_->prepare_now(sql_);
  if (!st) return Output(Err(std::move(st).error()));
  // st ends with this call; the rows returned hold what they need to go on reading.
  return st->query_now(std::move(params_));
}

}  // namespace quarn::connection
