#pragma once
// Replaying the logical log into a version store at open. Every frame is
// one committed transaction: frames at or below the boundary (their effects
// already sit in the B-trees) are skipped; the others become row versions
// stamped with their commit timestamp. A frame that changes sqlite_schema
// also rebuilds the catalog, so that a later frame finds the tables and
// indexes an earlier one created. At the end the log position goes back to
// the durable storage, the final catalog is published and the clock moves
// past the newest replayed commit.
//
// A frame is applied whole within one call; only reading the next frame
// waits for I/O.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn_core/key_info.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"
#include "quarn_core/result.h"

namespace quarn_core {

class Connection;
struct VirtualTable;
namespace schema {
class Schema;
}  // namespace schema
namespace mvcc::database {
class MvStore;
}

struct RecoverCtx {
  // Registered virtual tables (table-valued functions) that every rebuilt
  // catalog carries over.
  std::vector<std::shared_ptr<VirtualTable>> carried_vtabs;
  std::unique_ptr<mvcc::persistent_storage::StreamingLogicalLogReader> reader;
  // sqlite_schema rowid -> record of (type, name, tbl_name, rootpage, sql).
  std::map<int64_t, std::vector<uint8_t>> schema_rows;
  // Positive root pages whose schema row a replayed frame deleted.
  std::unordered_set<int64_t> dropped_roots;
  std::shared_ptr<schema::Schema> current;
  // (index table id, is delete) -> key description, valid for `current`.
  std::map<std::pair<int64_t, bool>, std::shared_ptr<const IndexInfo>> index_infos;
  uint64_t boundary = 0;
  uint64_t max_commit_ts = 0;
  uint32_t schema_cookie = 0;
};

// Applies one frame (never empty) to the store.
Result<void> recover_process_frame(mvcc::database::MvStore& store, Connection& conn, RecoverCtx& ctx,
                                   std::vector<mvcc::persistent_storage::ParsedOp> frame);

// The reader reported the end of the log.
Result<void> finish_replay(mvcc::database::MvStore& store, Connection& conn, RecoverCtx& ctx);

// The catalog sqlite_schema rows (rowid -> record of type, name, tbl_name,
// rootpage, sql) describe, at schema version `cookie`; a table made in the
// mode whose id the store has bound to a B-tree gets that root page. The
// four row checks are Corrupt errors.
Result<std::shared_ptr<schema::Schema>> build_catalog_from_rows(
    mvcc::database::MvStore& store, Connection& conn, uint32_t cookie,
    const std::map<int64_t, std::vector<uint8_t>>& rows, const std::vector<std::shared_ptr<VirtualTable>>& carried_vtabs);

// The registered virtual tables of `s` that a rebuilt catalog keeps.
std::vector<std::shared_ptr<VirtualTable>> capture_carried_vtabs(const schema::Schema& s);

}  // namespace quarn_core
