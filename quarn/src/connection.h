#pragma once
// Connection: the road by which an embedder runs SQL. execute runs a
// statement to its end and reports the rows it changed; query binds and
// hands back a row stream before anything has run; prepare keeps a
// statement for the caller to run. All are futures (see future.h); prepare
// and query complete on their first poll, execute once its statement is
// done.
//
// Copies share the handle connection (and so the engine connection and its
// transaction) and the I/O hook; each copy has its own pending-transaction
// action, starting from the value of the copy it was made from. When the
// last copy, statement and row stream are gone the engine connection is
// closed: an open transaction is rolled back, and the file's last
// connection folds the log into the database file.
//
// No exception leaves an operation: one raised below (memory ran out)
// comes back as the operation's error, Error "Out of memory", and the
// statement it stopped is undone as any failed statement is.
//
// Threads: a connection and its copies run one call at a time. A step,
// prepare or execute started while another thread's call is inside the
// engine fails at once with Misuse "concurrent use forbidden"; for parallel
// work give each thread a connection of its own.
//
// The futures of prepare, execute and query borrow the connection (its
// pending action is this value's own): it must outlive them. What they make
// (statements, row streams) holds copies and lives on its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/src/error.h"
#include "quarn/src/future.h"
#include "quarn/src/params.h"
#include "quarn/src/transaction.h"

namespace quarn_sdk_kit::handle_api {
class QuarnConnection;
}

namespace quarn {
class Statement;
class StatementExecute;
namespace rows {
class Rows;
}
}  // namespace quarn

namespace quarn::connection {

// Called with the task's waker after every pending step that ran the I/O
// back end: the place to arrange a wake-up that the back end alone would
// not give. No connection made here has one.
using IoHook = std::function<Result<void>(const Waker&)>;

class PrepareFuture;
class DanglingTxRun;
class ExecuteFuture;
class QueryFuture;
class DanglingTxFuture;

class Connection {
 public:
  Connection(std::shared_ptr<quarn_sdk_kit::handle_api::QuarnConnection> inner, std::shared_ptr<const IoHook> io_hook);
  Connection(const Connection& o);
  Connection& operator=(const Connection& o);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  // The first statement of `sql`; completes on its first poll.
  PrepareFuture prepare(std::string_view sql) const;
  // Runs the first statement of `sql` to its end; the rows it changed. A
  // statement that returns rows fails with "unexpected row during
  // execution": rows go through query.
  template <IntoParams P = std::tuple<>>
  ExecuteFuture execute(std::string_view sql, P params = {}) const;
  // Prepares and binds; the statement runs as the rows are read.
  template <IntoParams P = std::tuple<>>
  QueryFuture query(std::string_view sql, P params = {}) const;
  // Carries out the pending-transaction action (nothing when Idle).
  DanglingTxFuture maybe_handle_dangling_tx() const;

  // For whatever ends a transaction without committing it: the action the
  // next execute or query of this connection value carries out first.
  void set_dangling_tx(DropBehavior b) const { dangling_tx_.store(static_cast<uint8_t>(b), std::memory_order_release); }
  DropBehavior dangling_tx() const { return static_cast<DropBehavior>(dangling_tx_.load(std::memory_order_acquire)); }

  // The statement of prepare, at once.
  Result<Statement> prepare_now(std::string_view sql) const;

  const std::shared_ptr<quarn_sdk_kit::handle_api::QuarnConnection>& inner() const { return inner_; }
  const std::shared_ptr<const IoHook>& io_hook() const { return io_hook_; }

 private:
  friend class DanglingTxRun;
  std::shared_ptr<quarn_sdk_kit::handle_api::QuarnConnection> inner_;
  std::shared_ptr<const IoHook> io_hook_;
  mutable std::atomic<uint8_t> dangling_tx_{static_cast<uint8_t>(DropBehavior::Idle)};
};

class PrepareFuture {
 public:
  using Output = Result<Statement>;
  PrepareFuture(const Connection& conn, std::string sql) : conn_(&conn), sql_(std::move(sql)) {}
  // As ExecuteFuture::raised.
  static PrepareFuture raised(const Connection& conn) noexcept;
  Poll<Output> poll(const Waker& w);

 private:
  const Connection* conn_;
  std::string sql_;
  std::optional<Error> raised_;
};

// The pending action: a ROLLBACK or COMMIT run as execute runs a
// statement. On failure the action stays pending for the next try. Polled
// with the connection whose action it is.
class DanglingTxRun {
 public:
  DanglingTxRun();
  DanglingTxRun(DanglingTxRun&&) noexcept;
  DanglingTxRun& operator=(DanglingTxRun&&) noexcept;
  ~DanglingTxRun();
  Poll<Result<void>> poll(const Connection& conn, const Waker& w);

 private:
  Poll<Result<void>> poll_inner(const Connection& conn, const Waker& w);
  std::unique_ptr<StatementExecute> run_;
};

class DanglingTxFuture {
 public:
  using Output = Result<void>;
  // Borrows the connection: it must outlive the future.
  explicit DanglingTxFuture(const Connection& conn) : conn_(&conn) {}
  Poll<Output> poll(const Waker& w) { return run_.poll(*conn_, w); }

 private:
  const Connection* conn_;
  DanglingTxRun run_;
};

// Connection::execute: the pending action, prepare, then the statement's
// execute. The statement is released when the future finishes.
class ExecuteFuture {
 public:
  using Output = Result<uint64_t>;
  ExecuteFuture(const Connection& conn, std::string sql, Result<Params> params);
  // A future whose arguments could not be taken (call inside a catch
  // block): its poll gives the exception's error.
  static ExecuteFuture raised(const Connection& conn) noexcept;
  ExecuteFuture(ExecuteFuture&&) noexcept;
  ExecuteFuture& operator=(ExecuteFuture&&) noexcept;
  ~ExecuteFuture();
  Poll<Output> poll(const Waker& w);

 private:
  Poll<Output> poll_inner(const Waker& w);
  const Connection* conn_;
  std::string sql_;
  Result<Params> params_;
  DanglingTxRun dangling_;
  std::unique_ptr<StatementExecute> run_;
  std::optional<Error> raised_;
};

// Connection::query: the pending action, prepare, bind; completes on its
// first poll unless a pending action has to wait for I/O.
class QueryFuture {
 public:
  using Output = Result<rows::Rows>;
  QueryFuture(const Connection& conn, std::string sql, Result<Params> params);
  // As ExecuteFuture::raised.
  static QueryFuture raised(const Connection& conn) noexcept;
  QueryFuture(QueryFuture&&) noexcept;
  QueryFuture& operator=(QueryFuture&&) noexcept;
  ~QueryFuture();
  Poll<Output> poll(const Waker& w);

 private:
  Poll<Output> poll_inner(const Waker& w);
  const Connection* conn_;
  std::string sql_;
  Result<Params> params_;
  DanglingTxRun dangling_;
  std::optional<Error> raised_;
};

template <IntoParams P>
ExecuteFuture Connection::execute(std::string_view sql, P params) const {
  try {
    return ExecuteFuture(*this, std::string(sql), params::into_params(std::move(params)));
  } catch (...) {
    return ExecuteFuture::raised(*this);
  }
}

template <IntoParams P>
QueryFuture Connection::query(std::string_view sql, P params) const {
  try {
    return QueryFuture(*this, std::string(sql), params::into_params(std::move(params)));
  } catch (...) {
    return QueryFuture::raised(*this);
  }
}

}  // namespace quarn::connection

namespace quarn {
using connection::Connection;
}
