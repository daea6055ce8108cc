/*
 * Wraps one engine connection for a host that prepares statements, adds functions and collations,
 * and closes. Prepare, close and extension loading take the shared guard first and fail at once if
 * another call holds it. A prepared engine statement goes into a slot that is handed to the
 * caller's statement handle, while the register keeps a weak reference, so closing can empty slots
 * whose handles are still alive. Function registration skips the guard and takes the engine's
 * symbol lock instead. Engine errors come back as QuarnError, and the prepare calls turn a few
 * transient ones into Busy when a gate is present.
 */
#include "quarn_sdk_kit/src/handle_api/connection.h"

#include <fmt/format.h>

#include <cstring>
#include <shared_mutex>

#include "quarn_core/connection.h"
#include "quarn_core/create_table.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/extension_loader.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_parser/src/parser.h"
#include "quarn_sdk_kit/src/handle_api/database.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"

namespace quarn_sdk_kit::handle_api {

namespace {

namespace ffi = quarn_ext::types;
using quarn_core::TolveError;

// Strips six kinds of ASCII white space from both ends. The result still points into the caller's
// text, and a blank text gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Misuse "<what> contains interior NUL: nul byte found in provided data at
// position: <n>" for a name that cannot become a C string.
std::optional<QuarnError> interior_nul(std::string_view name, const char* what) {
  // The view carries its own length, so the NUL is found here, while a reader of c_str() would
  // stop at it and see a shorter name. For "ab\0c" the position is 2.
  const size_t at = name.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return QuarnError::misuse(
      fmt::format("{} contains interior NUL: nul byte found in provided data at position: {}", what, at));
}

// The fixed label goes in front of the engine's wording, as in "unregister external function
// failed: ...", so the caller can tell which call was refused.
QResult<void> registration_result(ffi::ResultCode rc, const char* what) {
  if (rc == ffi::ResultCode::OK) return {};
  return QErr(QuarnError::error(fmt::format("{} failed: {}", what, ffi::result_code_message(rc))));
}

}  // namespace

// Defined here because the header only forward-declares Statement, and the unique_ptr in the slot
// needs the complete type to delete it.
StatementSlot::StatementSlot() = default;
StatementSlot::~StatementSlot() = default;

// Reads nothing but async_io from the config. The gate may be null, which switches off the busy
// check in the prepare calls. The guard and the register are separate shared objects because adopt
// hands them to statement handles, which may outlive this one.
std::shared_ptr<QuarnConnection> QuarnConnection::new_with_sync_busy(const QuarnDatabaseConfig& config,
                                                                     std::shared_ptr<quarn_core::Connection> conn,
                                                                     SyncBusyGateRef sync_busy) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<QuarnConnection> c(new QuarnConnection());
  c->concurrent_guard_ = std::make_shared<ConcurrentGuard>();
  c->connection_ = std::move(conn);
  c->tracked_statements_ = std::make_shared<TrackedStatements>();
  c->next_statement_id_ = std::make_shared<std::atomic<uint64_t>>(0);
  c->sync_busy_ = std::move(sync_busy);
  c->async_io_ = config.async_io;
  return c;
}

// Waits for the guard where close would refuse, since a destructor cannot return an error to try
// again on. An engine connection already marked closed is left alone.
QuarnConnection::~QuarnConnection() {
  // The last holder let go without closing: close now, so that the last
  // connection of the file still folds the log into the database file. No
  // one is left to hear of a failure.
  if (!connection_ || connection_->closed.load()) return;
  // A statement of this connection may still be stepping on another thread
  // (statement handles outlive the connection's): wait for it to end.
  ConcurrentGuardLock guard(*concurrent_guard_, ConcurrentGuardLock::Wait{});
  (void)close_held();
}

// The atomic counter gives two threads different ids even though the id is drawn before the
// register is locked. fetch_add returns the old value, so the first id is 0.
uint64_t QuarnConnection::track_stmt(const StatementSlotRef& slot) {
  const uint64_t id = next_statement_id_->fetch_add(1);
  std::lock_guard g(tracked_statements_->mu);
  tracked_statements_->slots[id] = slot;
  return id;
}

// The slot is filled before it is registered, so no other thread can reach it yet and its mutex
// need not be taken. The strong reference then moves to the handle, and the register is left with
// a weak one.
std::unique_ptr<QuarnStatement> QuarnConnection::adopt(std::unique_ptr<quarn_core::statement::Statement> stmt,
                                                       ConcurrentGuardRef guard) {
  auto slot = std::make_shared<StatementSlot>();
  slot->stmt = std::move(stmt);
  const uint64_t id = track_stmt(slot);
  return std::make_unique<QuarnStatement>(std::move(guard), std::move(slot), tracked_statements_, sync_busy_, id,
                                          async_io_);
}

QResult<std::unique_ptr<QuarnStatement>> QuarnConnection::prepare_single(std::string_view sql) {
  // Tested before the guard, so a set gate answers Busy even when another call is running, rather
  // than Misuse.
  if (sync_busy_ && sync_busy_->is_set()) return QErr(sync_busy_error());
  // Preparing may adopt or re-read the schema a running step is using.
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  auto stmt = quarn_core::statement::prepare_with_origin(connection_, sql, quarn_core::statement::PrepareOrigin::User);
  if (!stmt) return QErr(map_sync_transient_error(sync_busy_.get(), QuarnError::from(std::move(stmt).error())));
  return adopt(std::move(*stmt), concurrent_guard_);
}

// Compiles one command and leaves the rest of the text alone. A caller walks a script by passing
// the remainder after the returned offset until no statement comes back. The offset counts from
// the start of the text given to this call, not from the start of the whole script.
QResult<std::optional<std::pair<std::unique_ptr<QuarnStatement>, size_t>>> QuarnConnection::prepare_first(
    std::string_view sql) {
  using Out = std::optional<std::pair<std::unique_ptr<QuarnStatement>, size_t>>;
  if (sync_busy_ && sync_busy_->is_set()) return QErr(sync_busy_error());
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  // Gives parse and compile errors the same mapping as prepare_single, so a transient schema
  // change reads as Busy on both paths.
  const auto fail = [&](TolveError e) {
    return QErr(map_sync_transient_error(sync_busy_.get(), QuarnError::from(std::move(e))));
  };
  // Checked before parsing, so a closed connection is an error even for a text with no command in
  // it.
  if (connection_->closed.load()) return fail(TolveError::internal("Connection closed"));
  quarn_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return fail(quarn_core::schema::from_parser_error(cmd.error()));
  // A text with no command left is a success without a value, which is how the end of a script is
  // told apart from a syntax error.
  if (!*cmd) return Out();
  const size_t tail = parser.offset();
  // The statement gets only its own command's text. With "  SELECT 1" and a tail of 10, the
  // trimmed text is the 8 bytes "SELECT 1", while the returned offset stays 10 because it counts
  // the leading blanks.
  auto compiled = quarn_core::statement::compile_cmd(connection_, std::move(**cmd), trim(sql.substr(0, tail)));
  if (!compiled) return fail(std::move(compiled).error());
  auto stmt = std::make_unique<quarn_core::statement::Statement>(std::move(compiled->program),
                                                                 std::move(compiled->pager), compiled->mode, tail,
                                                                 false);
  // Statements of a script run on the same engine connection as any other:
  // they share its guard, or two threads could step them into one cursor.
  return Out(std::in_place, adopt(std::move(stmt), concurrent_guard_), tail);
}

// Refuses while another call holds the guard, because emptying the slots would pull a statement
// out from under a running step.
QResult<void> QuarnConnection::close() {
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  return close_held();
}

// The caller must hold the guard. Statements are destroyed first and the engine connection is
// closed after them, with the register locked until the end so that no slot can be added in
// between.
QResult<void> QuarnConnection::close_held() {
  std::lock_guard g(tracked_statements_->mu);
  // Leaves the register empty at once. If the engine's close then fails, a second call finds no
  // old slots and goes straight to the engine.
  auto slots = std::exchange(tracked_statements_->slots, {});
  for (auto& [id, weak] : slots) {
    // An expired reference means the slot is already gone and there is nothing to empty. Otherwise
    // this strong reference outlives the slot's lock, so the mutex still exists when it is
    // unlocked even if the handle is dropped meanwhile.
    if (auto slot = weak.lock()) {
      std::unique_ptr<quarn_core::statement::Statement> dropped;
      std::lock_guard sg(slot->mu);
      // Moving out leaves a null statement in the slot, which is how a surviving handle's slot
      // shows that it was closed.
      dropped = std::move(slot->stmt);
      dropped.reset();
    }
  }
  if (auto r = connection_->close(); !r) return QErr(QuarnError::from(std::move(r).error()));
  return {};
}

QResult<void> QuarnConnection::load_extension(std::string_view path) {
  // Loading re-reads the schema of an initialised database.
  ConcurrentGuardLock guard(*concurrent_guard_);
  if (!guard.held()) return QErr(concurrent_use_error());
  if (auto r = quarn_core::load_extension(connection_, path); !r) return QErr(QuarnError::from(std::move(r).error()));
  return {};
}

// A bad name returns before the engine sees the context, and no destructor is run here in that
// case.
QResult<void> QuarnConnection::register_external_scalar_function(std::string name, int32_t argc, bool deterministic,
                                                                 void* context, ffi::ScalarFunction callback,
                                                                 ffi::ContextDestructor context_destructor,
                                                                 ffi::ValueDestructor value_destructor) {
  if (auto e = interior_nul(name, "external scalar function name")) return QErr(std::move(*e));
  ffi::ResultCode rc;
  {
    // Held exclusively for the engine call alone; the block ends before the result text is built.
    // The ctx record only lends pointers into the connection, so it must not be used once the lock
    // is gone.
    std::unique_lock g(connection_->syms_lock);
    ffi::ExtensionCtx ctx{&connection_->syms.write(), nullptr, &connection_->schema_change_counter};
    rc = quarn_core::ext::register_scalar_function_with_options(&ctx, name.c_str(), argc, deterministic, context,
                                                                callback, context_destructor, value_destructor);
  }
  return registration_result(rc, "register external scalar function");
}

// Follows the same path as the scalar form: name check, exclusive symbol lock, engine call, then
// the result code turned into a QuarnError.
QResult<void> QuarnConnection::register_external_aggregate_function(
    std::string name, int32_t argc, void* context, ffi::AggInitFunction init, ffi::AggStepFunction step,
    ffi::AggFinalizeFunction finalize, ffi::ContextDestructor context_destructor,
    ffi::AggDestructor aggregate_destructor, ffi::ValueDestructor value_destructor) {
  if (auto e = interior_nul(name, "external aggregate function name")) return QErr(std::move(*e));
  ffi::ResultCode rc;
  {
    std::unique_lock g(connection_->syms_lock);
    ffi::ExtensionCtx ctx{&connection_->syms.write(), nullptr, &connection_->schema_change_counter};
    rc = quarn_core::ext::register_aggregate_function(&ctx, name.c_str(), argc, context, init, step, finalize,
                                                      context_destructor, aggregate_destructor, value_destructor);
  }
  return registration_result(rc, "register external aggregate function");
}

QResult<void> QuarnConnection::unregister_external_function(std::string_view name) {
  if (auto e = interior_nul(name, "external function name")) return QErr(std::move(*e));
  // A view need not end in a NUL, so the name is copied to get a proper C string.
  const std::string n(name);
  ffi::ResultCode rc;
  {
    std::unique_lock g(connection_->syms_lock);
    ffi::ExtensionCtx ctx{&connection_->syms.write(), nullptr, &connection_->schema_change_counter};
    rc = quarn_core::ext::unregister_function(&ctx, n.c_str());
  }
  return registration_result(rc, "unregister external function");
}

void QuarnConnection::register_external_collation(std::string name, void* context, CollationCompare compare,
                                                  CollationDestructor destructor) {
  // The context goes with the last copy of the compare function.
  std::shared_ptr<void> owned(context, [destructor](void* c) {
    if (destructor) destructor(c);
  });
  connection_->register_external_collation(
      std::move(name), [owned, compare](std::string_view a, std::string_view b) -> int {
        // Lengths go along with the pointers because the texts may hold no terminating NUL.
        return compare(owned.get(), a.data(), a.size(), b.data(), b.size());
      });
}

void QuarnConnection::unregister_external_collation(std::string_view name) {
  connection_->unregister_external_collation(name);
}

// An atomic read without the guard, so it can be answered while a statement is stepping.
bool QuarnConnection::get_autocommit() const { return connection_->auto_commit.load(std::memory_order_acquire); }

int64_t QuarnConnection::last_insert_rowid() const {
  return connection_->last_insert_rowid.load(std::memory_order_acquire);
}

void QuarnConnection::set_busy_timeout_ms(int64_t ms) {
  if (ms < 0) return;
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 and 500000000. The
  // remainder is at most 999, so the product stays below one thousand million and fits 32 bits.
  // Zero passes through as 0 and 0.
  connection_->set_busy_timeout(static_cast<uint64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000u);
}

void QuarnConnection::enable_load_extension(bool enabled) {
  connection_->load_extension_enabled.store(enabled, std::memory_order_release);
}

}  // namespace quarn_sdk_kit::handle_api
