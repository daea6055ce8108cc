#pragma once
// Savepoint: one element of a transaction's savepoint stack: what the
// transaction changed while it was the innermost one, so that a statement
// or a ROLLBACK TO can take exactly that back.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"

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
  // How many rowid draws the transaction had made when this began.
  size_t rowid_draws_mark = 0;
  HeaderBytes header{};
  bool header_dirty = false;

  // Takes over the changes of `released`, a savepoint opened inside this
  // one, so that a rollback of this one undoes them too; this one keeps its
  // kind, counter and header. OutOfMemory leaves both unchanged.
  Result<void> merge_from(Savepoint&& released);
};

// A savepoint stack with room, left by a finished transaction of this
// thread; empty (no room) when there is none.
std::vector<Savepoint> take_spare_savepoint_stack();
// Keeps a finished transaction's empty stack for the thread's next one.
void give_back_savepoint_stack(std::vector<Savepoint>&& stack);

// What RELEASE of a named savepoint asks of its caller.
enum class NamedSavepointRelease : uint8_t { CommitTransaction, Released, NotFound };

}  // namespace quarn_core::mvcc::database
