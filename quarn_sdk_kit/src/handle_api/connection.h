#pragma once
// QuarnConnection: the connection handle around one engine connection. It
// adds a guard against concurrent stepping, an optional shared busy gate, a
// register of prepared statements (so that close can empty them all) and
// the pass-through of host functions, collations and native extensions.
//
// Threads. The handle may be shared between threads. What runs the engine
// connection (prepare, close, loading an extension, and the statements'
// steps) holds the connection's guard and is refused with Misuse
// "concurrent use forbidden" while another call holds it, never waiting.
// Registering functions and collations, the busy timeout and the flags
// need no guard: the engine connection locks its symbol table and settings
// itself, and statements compiled before a change are prepared again.
// Locks, in this order: the guard, the register, a statement's slot.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_ext/types.h"
#include "quarn_sdk_kit/src/concurrent_guard.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"
#include "quarn_sdk_kit/src/handle_api/sync_busy_gate.h"

namespace quarn_core {
class Connection;
namespace statement {
class Statement;
}
}  // namespace quarn_core

namespace quarn_sdk_kit::handle_api {

struct QuarnDatabaseConfig;
class QuarnStatement;

// The slot of one prepared statement: full from preparing until finalize
// or the connection's close empties it for good.
struct StatementSlot {
  std::mutex mu;
  std::unique_ptr<quarn_core::statement::Statement> stmt;
  StatementSlot();
  ~StatementSlot();
};
using StatementSlotRef = std::shared_ptr<StatementSlot>;

// The connection's register: statement id to a weak slot reference.
struct TrackedStatements {
  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<StatementSlot>> slots;
};
using TrackedStatementsRef = std::shared_ptr<TrackedStatements>;

// A host collation's compare function: the sign of the result orders the
// two texts (UTF-8, not NUL-terminated).
using CollationCompare = int32_t (*)(void* context, const char* a, size_t a_len, const char* b, size_t b_len);
using CollationDestructor = void (*)(void* context);

class QuarnConnection : public std::enable_shared_from_this<QuarnConnection> {
 public:
  static std::shared_ptr<QuarnConnection> new_with_sync_busy(const QuarnDatabaseConfig& config,
                                                             std::shared_ptr<quarn_core::Connection> conn,
                                                             SyncBusyGateRef sync_busy);
  // Closes the engine connection if close was not called.
  ~QuarnConnection();
  QuarnConnection(const QuarnConnection&) = delete;
  QuarnConnection& operator=(const QuarnConnection&) = delete;

  // Registers a slot; ids run 0, 1, 2, ... per connection and are not reused.
  uint64_t track_stmt(const StatementSlotRef& slot);

  // Prepares the first command of `sql` as a statement sharing this
  // connection's guard (the single-statement prepare).
  QResult<std::unique_ptr<QuarnStatement>> prepare_single(std::string_view sql);
  // Prepares the first command of a script, sharing the guard too; none
  // when the text holds no further command, else the statement and the
  // byte offset just past its command.
  QResult<std::optional<std::pair<std::unique_ptr<QuarnStatement>, size_t>>> prepare_first(std::string_view sql);

  // Empties every tracked statement, then closes the engine connection.
  QResult<void> close();

  QResult<void> load_extension(std::string_view path);
  QResult<void> register_external_scalar_function(std::string name, int32_t argc, bool deterministic, void* context,
                                                  quarn_ext::types::ScalarFunction callback,
                                                  quarn_ext::types::ContextDestructor context_destructor,
                                                  quarn_ext::types::ValueDestructor value_destructor);
  QResult<void> register_external_aggregate_function(std::string name, int32_t argc, void* context,
                                                     quarn_ext::types::AggInitFunction init,
                                                     quarn_ext::types::AggStepFunction step,
                                                     quarn_ext::types::AggFinalizeFunction finalize,
                                                     quarn_ext::types::ContextDestructor context_destructor,
                                                     quarn_ext::types::AggDestructor aggregate_destructor,
                                                     quarn_ext::types::ValueDestructor value_destructor);
  QResult<void> unregister_external_function(std::string_view name);
  // Cannot fail once the arguments are given.
  void register_external_collation(std::string name, void* context, CollationCompare compare,
                                   CollationDestructor destructor);
  void unregister_external_collation(std::string_view name);

  // Connection settings the C interface reads and writes.
  bool get_autocommit() const;
  int64_t last_insert_rowid() const;
  // A negative value changes nothing.
  void set_busy_timeout_ms(int64_t ms);
  void enable_load_extension(bool enabled);

  const std::shared_ptr<quarn_core::Connection>& engine() const { return connection_; }
  const ConcurrentGuardRef& concurrent_guard() const { return concurrent_guard_; }
  const TrackedStatementsRef& tracked_statements() const { return tracked_statements_; }
  const SyncBusyGateRef& sync_busy() const { return sync_busy_; }
  bool async_io() const { return async_io_; }

 private:
  QuarnConnection() = default;
  // close, with the guard held by the caller.
  QResult<void> close_held();
  // A prepared engine statement into a tracked slot and a handle.
  std::unique_ptr<QuarnStatement> adopt(std::unique_ptr<quarn_core::statement::Statement> stmt,
                                        ConcurrentGuardRef guard);

  ConcurrentGuardRef concurrent_guard_;
  std::shared_ptr<quarn_core::Connection> connection_;
  TrackedStatementsRef tracked_statements_;
  std::shared_ptr<std::atomic<uint64_t>> next_statement_id_;
  SyncBusyGateRef sync_busy_;
  bool async_io_ = false;
};

}  // namespace quarn_sdk_kit::handle_api
