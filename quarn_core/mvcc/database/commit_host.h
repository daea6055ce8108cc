#pragma once
// CommitHost: what a commit of the version store asks of the connection
// that commits. The store sits below the connection layer, so the
// connection hands its commit an object of this interface; tests bring
// their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/checkpoint.h"

namespace quarn_core::storage {
class Pager;
enum class SyncMode : uint8_t;
}  // namespace quarn_core::storage

namespace quarn_core::mvcc::database {

// The columns of an ordinary table, as the portable form of a deleted row
// needs them.
struct PortableTableShape {
  std::vector<std::string> columns;      // in declared order
  std::vector<std::string> primary_key;  // column names, in the key's order
  // The column that is the rowid's alias, by position in `columns`.
  std::optional<size_t> rowid_alias;
};

class CommitHost {
 public:
  virtual ~CommitHost() = default;

  // ---- as the commit began
  virtual storage::SyncMode sync_mode() const = 0;
  // The connection's write transaction changed the schema.
  virtual bool schema_changed() const = 0;
  // How long a commit may wait for the commit lock or for the transactions
  // it read from before it gives up with Busy.
  virtual std::chrono::nanoseconds busy_timeout() const = 0;

  // ---- the connection's binding and pager of a database
  virtual std::shared_ptr<storage::Pager> pager(size_t db) const = 0;
  virtual std::optional<uint64_t> mv_tx_id(size_t db) const = 0;
  virtual void clear_mv_tx(size_t db) = 0;
  // Ends the pager's read transaction of an abandoned commit; for the main
  // database the connection's transaction state becomes none.
  virtual void end_read_tx(size_t db) = 0;

  // ---- schema publication
  // Hands the connection's schema to the database when it is newer.
  virtual void publish_schema() = 0;
  // Puts back the database's schema as it was before publish_schema, when
  // what publish_schema installed is still in place.
  virtual void unpublish_schema() = 0;

  // ---- the automatic checkpoint
  virtual bool passive_checkpoint() const = 0;
  virtual Result<std::unique_ptr<CheckpointStateMachine>> new_auto_checkpoint(size_t db,
                                                                              storage::CheckpointMode mode) = 0;

  // ---- portable changes in the log
  virtual bool portable_changes_enabled() const = 0;
  // The connection's log metadata pairs, in any order.
  virtual std::vector<std::pair<std::string, std::string>> log_meta_snapshot() const = 0;
  // The connection's schema first, then the database's published one.
  virtual std::optional<std::string> table_name_for_rootpage(int64_t root) const = 0;
  // None unless the schema has an ordinary table of that name.
  virtual std::optional<PortableTableShape> ordinary_table(std::string_view name) const = 0;
};

}  // namespace quarn_core::mvcc::database
