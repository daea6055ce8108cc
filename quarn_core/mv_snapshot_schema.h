#pragma once
// The catalog as it stood at a checkpoint's snapshot. Beside transactions
// (the passive-capable configuration) other connections go on changing the
// schema while a checkpoint runs, so the connection's current catalog may
// hold objects made after the snapshot or lack ones dropped after it; the
// checkpoint reads sqlite_schema's B-tree instead and lays over it the
// store's versions of sqlite_schema rows as the snapshot sees them.
#include <cstdint>
#include <memory>

#include "quarn_core/result.h"

namespace quarn_core {

class Connection;
namespace schema {
class Schema;
}
namespace storage {
class Pager;
}
namespace mvcc::database {
class MvStore;
}

// The catalog of `conn`'s database over `pager` at `snapshot`, at the
// schema version page 1 carries (which also becomes the pager's cached
// cookie). The caller holds the pager's read transaction. Waits for its
// reads in place.
Result<std::shared_ptr<schema::Schema>> build_snapshot_schema(mvcc::database::MvStore& store,
                                                             const std::shared_ptr<storage::Pager>& pager,
                                                             Connection& conn, uint64_t snapshot);

}  // namespace quarn_core
