/*
 * Lets extension code run SQL on the connection that its Conn record names. There are two ways in.
 * prepare_stmt hands out a heap-allocated Stmt record whose function pointers lead to the stmt_*
 * functions here, and the module then binds, steps, reads rows and finally closes it. execute does
 * the whole run in one call and accepts no result rows. Both check the text and the connection
 * first and drive the statement through step_through_io, which hides pending I/O from the module.
 * Values and rows cross the interface as C records, so much of the code settles who frees what.
 */
#include "quarn_core/statement/vtab_xconnect.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "quarn_core/connection.h"
#include "quarn_core/extension_conn.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/value_ffi.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::statement {

namespace {

namespace ffi = quarn_ext::types;

Statement* statement_of(const ffi::Stmt* s) { return static_cast<Statement*>(s->statement); }

// The connection a record names, or null with the caller's log lines.
std::shared_ptr<Connection> connection_of(ffi::Conn* conn, const char* null_conn, const char* null_ctx) {
  if (!conn) {
    QERROR("{}", null_conn);
    return nullptr;
  }
  if (!conn->ctx) {
    QERROR("{}", null_ctx);
    return nullptr;
  }
  // The shared_ptr keeps the connection alive for as long as the caller holds it. A handle that
  // still resolves but whose connection is closed is refused as well.
  auto c = connection_of_handle(conn->ctx);
  if (!c || c->closed.load()) {
    QERROR("failed to upgrade stored connection on vtable module");
    return nullptr;
  }
  return c;
}

// The view points into the caller's buffer, so the result must not outlive sql. A null pointer and
// invalid UTF-8 both give nullopt.
std::optional<std::string_view> utf8_text(const char* sql) {
  if (!sql) return std::nullopt;
  std::string_view s(sql);
  if (!ffi::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Takes a record over: its value (an error record: nothing), heap parts
// released.
std::optional<Value> take_value(ffi::Value& v) {
  // The conversion has to come before the release, because it reads the record's heap parts.
  // Resetting v to null afterwards leaves a record in the caller's storage that no longer points
  // at the freed parts.
  auto out = from_ffi_ref(v);
  v.__free_internal_type();
  v = ffi::Value::null();
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Steps past I/O; the step's outcome.
Result<StepResult> step_through_io(Statement& s) {
  for (;;) {
    const StepResult r = QTRY(s.step());
    if (r != StepResult::IO && r != StepResult::IoYield) return r;
    // With completions recorded, the loop waits for exactly those and clears them, so that a later
    // I/O result doesn't wait on a finished set. Without them it advances the I/O layer by one
    // step and tries the statement again.
    if (s.state().io_completions) {
      QTRY_VOID(s.pager()->io()->wait_for_completion(*s.state().io_completions));
      s.state().io_completions.reset();
    } else {
      QTRY_VOID(s.pager()->io()->step());
    }
  }
}

ffi::ResultCode code_of(const TolveError& e) {
  switch (e.kind()) {
    case TolveError::Kind::Busy:
    // Both kinds become Busy, so the module can tell a conflict with other work from a plain
    // Error.
    case TolveError::Kind::StatementsInProgress: return ffi::ResultCode::Busy;
    case TolveError::Kind::Interrupt: return ffi::ResultCode::Interrupt;
    default: return ffi::ResultCode::Error;
  }
}

void stmt_free_current_row(ffi::Stmt* s) {
  if (!s || !s->current_row) return;
  // Each value's own heap parts go first, then the array, which stmt_get_row took from calloc. The
  // length -1 means that no row is held, while stmt_get_row sets 0 when there was none to fetch.
  for (int32_t i = 0; i < s->current_row_len; ++i) s->current_row[i].__free_internal_type();
  std::free(s->current_row);
  s->current_row = nullptr;
  s->current_row_len = -1;
}

// Takes ownership of value on success and on failure alike: the null-statement path releases it
// directly, the others through take_value. The caller must not free it again.
ffi::ResultCode stmt_bind_args_fn(ffi::Stmt* s, int32_t index, ffi::Value value) {
  if (!s || !s->statement) {
    value.__free_internal_type();
    QERROR("prepare_stmt: null stmt pointer");
    return ffi::ResultCode::Error;
  }
  auto v = take_value(value);
  if (!v) {
    QERROR("stmt_bind_args_fn: failed to convert arg to Value");
    return ffi::ResultCode::Error;
  }
  // Parameters count from 1. An index of 0 would pass the upper-bound check below, and a negative
  // one must not reach the cast to size_t.
  if (index <= 0) {
    QERROR("stmt_bind_args_fn: invalid index");
    return ffi::ResultCode::Error;
  }
  Statement& st = *statement_of(s);
  if (static_cast<size_t>(index) > st.parameter_count()) {
    QERROR("stmt_bind_args_fn: failed to bind arg: {}",
           TolveError::internal(fmt::format("parameter index {} out of range", index)).debug());
    return ffi::ResultCode::Error;
  }
  st.bind_at(static_cast<size_t>(index), std::move(*v));
  return ffi::ResultCode::OK;
}

ffi::ResultCode stmt_step(ffi::Stmt* s) {
  if (!s) {
    QERROR("stmt_step: failed to convert stmt to Stmt");
    return ffi::ResultCode::Error;
  }
  if (!s->conn || !s->statement) {
    QERROR("stmt_step: null connection or context");
    return ffi::ResultCode::Error;
  }
  auto r = step_through_io(*statement_of(s));
  if (!r) return code_of(r.error());
  switch (*r) {
    case StepResult::Done: return ffi::ResultCode::EOF_;
    case StepResult::Row: return ffi::ResultCode::Row;
    case StepResult::Interrupt: return ffi::ResultCode::Interrupt;
    case StepResult::Busy: return ffi::ResultCode::Busy;
    default: return ffi::ResultCode::Error;
  }
}

void stmt_get_row(ffi::Stmt* s) {
  if (!s) {
    QERROR("stmt_get_row: failed to convert stmt to Stmt");
    return;
  }
  if (s->current_row && s->current_row_len >= 1) s->free_current_row(s);
  s->current_row = nullptr;
  s->current_row_len = -1;
  Statement* st = statement_of(s);
  // Without a current result row the record ends with a null current_row and length 0, which is
  // also what a failed allocation gives.
  if (!st || !st->state().result_row) {
    s->current_row_len = 0;
    return;
  }
  const std::vector<Value> row = st->row();
  // The array comes from calloc because stmt_free_current_row gives it back with std::free. A row
  // without columns still asks for one element, since calloc of zero bytes may return null and
  // would look like a failure.
  auto* out = static_cast<ffi::Value*>(std::calloc(row.empty() ? 1 : row.size(), sizeof(ffi::Value)));
  if (!out) {
    s->current_row_len = 0;
    return;
  }
  for (size_t i = 0; i < row.size(); ++i) out[i] = to_ffi(row[i]);
  s->current_row = out;
  s->current_row_len = static_cast<int32_t>(row.size());
}

char** stmt_get_column_names(ffi::Stmt* s, int32_t* count) {
  if (count) *count = 0;
  if (!s || !s->statement) {
    QERROR("stmt_get_column_names: null Stmt pointer");
    return nullptr;
  }
  const Statement& st = *statement_of(s);
  const size_t n = st.column_count();
  if (n == 0) {
    QINFO("stmt_get_column_names: no columns");
    return nullptr;
  }
  auto** names = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (!names) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = st.get_column_name(i);
    // The names travel as C strings, so one with an embedded NUL can't be represented and is
    // treated like a failed allocation. The result is all or nothing: the names copied so far are
    // freed and the count stays 0. On success the caller owns the array and each string, all from
    // the C allocator.
    names[i] = name.find('\0') == std::string::npos ? static_cast<char*>(std::malloc(name.size() + 1)) : nullptr;
    if (!names[i]) {
      for (size_t j = 0; j < i; ++j) std::free(names[j]);
      std::free(names);
      return nullptr;
    }
    std::memcpy(names[i], name.c_str(), name.size() + 1);
  }
  if (count) *count = static_cast<int32_t>(n);
  return names;
}

void stmt_close(ffi::Stmt* s) {
  if (!s) return;
  if (s->statement) {
    if (s->current_row) stmt_free_current_row(s);
    Statement* st = statement_of(s);
    // The order matters: the row is released, the statement reset, then deleted, and the record
    // goes last. The record came from new in prepare_stmt, so s is dangling once this returns.
    st->reset_best_effort();
    delete st;
    s->statement = nullptr;
  }
  delete s;
}

}  // namespace

void install_vtab_xconnect() { install_extension_sql_access(prepare_stmt, execute); }

ffi::Stmt* prepare_stmt(ffi::Conn* conn, const char* sql) {
  auto text = utf8_text(sql);
  if (!text) {
    QERROR("prepare_stmt: failed to convert sql to string");
    return nullptr;
  }
  auto c = connection_of(conn, "prepare_stmt: null connection", "prepare_stmt: null connection ctx");
  if (!c) return nullptr;
  auto prepared = prepare_with_origin(c, *text, PrepareOrigin::Internal);
  if (!prepared) {
    QERROR("prepare_stmt: failed to prepare statement: {}", prepared.error().debug());
    return nullptr;
  }
  // The statement is released from its owner only after this allocation has succeeded, so on
  // failure `prepared` still destroys it. The new record starts with a null row and length -1, the
  // same state stmt_free_current_row leaves.
  auto* s = new (std::nothrow) ffi::Stmt;
  if (!s) return nullptr;
  *s = ffi::Stmt{conn->ctx,     prepared->release(),    stmt_bind_args_fn,      stmt_step, stmt_get_row,
                 stmt_get_column_names, stmt_free_current_row, stmt_close, nullptr, -1};
  return s;
}

ffi::ResultCode execute(ffi::Conn* conn, const char* sql, ffi::Value* argv, int32_t argc, int64_t* last_insert_rowid) {
  auto text = utf8_text(sql);
  if (!text) {
    QERROR("query: failed to convert sql to string");
    return ffi::ResultCode::Error;
  }
  auto c = connection_of(conn, "query: null connection", "execute: connection ctx is null");
  if (!c) return ffi::ResultCode::Error;
  auto prepared = prepare_with_origin(c, *text, PrepareOrigin::Internal);
  if (!prepared) {
    QERROR("query: failed to execute query: {}", prepared.error().debug());
    return ffi::ResultCode::Error;
  }
  Statement& st = **prepared;
  for (int32_t i = 0; argv && i < argc; ++i) {
    // Arguments are taken over one by one, and each consumed record is left null in the caller's
    // array. With three arguments for two parameters, i = 2 fails because 3 > 2. An argument that
    // can't be converted is bound as NULL here, whereas stmt_bind_args_fn reports an error.
    auto v = take_value(argv[i]);
    if (static_cast<size_t>(i + 1) > st.parameter_count()) {
      QERROR("execute: failed to bind argument: {}",
             TolveError::internal(fmt::format("parameter index {} out of range", i + 1)).debug());
      return ffi::ResultCode::Error;
    }
    st.bind_at(static_cast<size_t>(i + 1), v ? std::move(*v) : Value::null());
  }
  for (;;) {
    auto r = step_through_io(st);
    // A row is turned into an error, so a query that yields rows ends with Error and must go
    // through prepare_stmt instead.
    if (r && *r == StepResult::Row) r = Err(TolveError::internal("execute used for query returning a row"));
    if (!r) {
      QERROR("execute: failed to execute query: {}", r.error().debug());
      return code_of(r.error());
    }
    if (*r == StepResult::Done) break;
    if (*r == StepResult::Interrupt) return ffi::ResultCode::Interrupt;
    if (*r == StepResult::Busy) return ffi::ResultCode::Busy;
  }
  // Reached only after Done. The rowid is the connection's current value, not something this
  // statement reports itself.
  if (last_insert_rowid) *last_insert_rowid = c->last_insert_rowid.load();
  return ffi::ResultCode::OK;
}

}  // namespace quarn_core::statement
