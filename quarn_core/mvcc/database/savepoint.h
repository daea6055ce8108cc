#pragma once
// Savepoint: one element of a transaction's savepoint stack: what the
// transaction changed while it was the innermost one, so that a statement
// or a ROLLBACK TO can take exactly that back.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/mv_store.h"

namespace quarn_core::mvcc::database {

struct Savepoint {
  struct Named {
    std::string name;  // compared byte for byte
    bool starts_transaction = false;
  };
  using IndexVersion = std::tuple<MVTableId, SharedIndexKey, uint64_t>;

  std::vector<std::pair<RowID, uint64_t>> created_table_versions;
  std::vector<IndexVersion> created_index_versions;
  std::vector<std::pair<RowID, uint64_t>> deleted_table_versions;
  std::vector<IndexVersion> deleted_index_versions;
  // One entry per write-set insertion made meanwhile, repeats included.
  std::vector<std::pair<RowID, SharedVersionChain>> written_chains;
  // None: the statement's anonymous savepoint.
  std::optional<Named> named;
  int64_t deferred_fk_violations = 0;
  HeaderBytes header{};
  bool header_dirty = false;
};

}  // namespace quarn_core::mvcc::database
