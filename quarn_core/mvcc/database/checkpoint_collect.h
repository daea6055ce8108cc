#pragma once
// Which committed versions a checkpoint copies into the B-trees, and the
// schema changes among them that create or destroy a B-tree.
//
// The checkpoint works against a snapshot: S, the newest commit it copies,
// and D, the newest commit the B-trees already hold (0: none yet). A row
// that was born and died between D and S never reached a B-tree and needs
// nothing; a row updated several times needs only its last version; a table
// created and dropped between two checkpoints never had a B-tree, so only
// its id leaves the root map. The sqlite_schema changes (table -1) are
// collected first and with them every creation and destruction, before the
// rows of the tables they concern; the other tables follow in key order.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

class MvStore;

inline constexpr MVTableId kSchemaTableId{-1};
// Chains or keys handled per step before the collection yields.
inline constexpr size_t kCheckpointBatch = 256;

struct SpecialWrite {
  enum class Kind : uint8_t { BTreeCreate, BTreeDestroy, BTreeCreateIndex, BTreeDestroyIndex };
  Kind kind = Kind::BTreeCreate;
  // The created object's id, or the owner of the destroyed B-tree.
  MVTableId id;
  int64_t sqlite_schema_rowid = 0;  // creations
  uint64_t root_page = 0;           // destructions
  size_t num_columns = 0;           // destructions (for the debug text)
  bool creates() const { return kind == Kind::BTreeCreate || kind == Kind::BTreeCreateIndex; }
  bool is_index() const { return kind == Kind::BTreeCreateIndex || kind == Kind::BTreeDestroyIndex; }
  // BTreeCreate { table_id: -5, sqlite_schema_rowid: 3 }
  std::string debug() const;
};

// One row the checkpoint writes or deletes. A checkpoint after a burst of
// changes holds one per changed row at once, so it carries only what the
// B-tree write needs; the rare sqlite_schema rows keep their whole version
// (and any creation or destruction) beside the write set.
struct TableWrite {
  static constexpr uint32_t kNone = ~uint32_t{0};
  // A table row's key: sixteen bytes where a RowID takes thirty-two, in
  // each of the batch's entries.
  TableRowKey id;
  SharedRecord data;  // the record written; none for a deletion
  uint32_t special = kNone;                          // index into CheckpointCollection::specials
  uint32_t schema_version = kNone;                   // index into CheckpointCollection::schema_versions
  bool is_delete = false;
  bool has_special() const { return special != kNone; }
};
static_assert(sizeof(void*) != 8 || sizeof(TableWrite) == 40, "a write fills no more than its fields");

struct IndexWrite {
  SharedIndexKey key;
  MVTableId index_id;
  bool is_delete = false;
};

// A change of the store's root map, applied once the checkpoint committed.
struct RootMapOp {
  enum class Kind : uint8_t { Alloc, Retire, Remove };
  Kind kind = Kind::Alloc;
  MVTableId id;
  uint64_t value = 0;  // the root page of Alloc, the timestamp of Retire
};

// The commit timestamp a begin or end stands for: a timestamp, or the
// commit of the transaction it names once that one committed; none else.
Result<std::optional<uint64_t>> committed_ts(const MvStore& store, PackedTs ts);

// (root page, is an index) of a sqlite_schema row (a version of table
// `table`) describing a table or an index with a B-tree (a non-zero root
// page); none for anything else or an undecodable record.
std::optional<std::pair<int64_t, bool>> sqlite_schema_btree_identity(MVTableId table, const RowVersion& version);

// The versions of one chain (in store order) the checkpoint must write:
// copies whose end is none (live at S) or the Timestamp of the deleting
// commit. At most one for ordinary tables and indexes; for sqlite_schema a
// drop followed by a re-creation under the same rowid yields both.
// `btree_row_underneath`: the chain's note that the B-tree holds the key
// under its oldest version (a deletion must reach it).
Result<std::vector<RowVersion>> maybe_get_checkpointable_versions(const MvStore& store,
                                                                  std::span<const RowVersion> versions,
                                                                  MVTableId table, uint64_t durable, uint64_t snapshot,
                                                                  bool btree_row_underneath = false);
// The same into `out` (emptied first), whose buffer a collection reuses
// from chain to chain.
Result<void> checkpointable_versions_into(const MvStore& store, std::span<const RowVersion> versions,
                                          MVTableId table, uint64_t durable, uint64_t snapshot,
                                          std::vector<RowVersion>& out, bool btree_row_underneath);

// Gives each version of a chain the snapshot settled (live from a commit at
// or before `snapshot`, or ended by one) and that carries no materialized
// position yet the position `at` from which the B-trees hold the state it
// settled; a version that has one keeps it (every change of a version
// clears it). The caller holds the chain's exclusive lock.
Result<void> place_settled_versions(const MvStore& store, VersionList& versions, uint64_t snapshot,
                                    WalPos at);

// The collection of one checkpoint, resumable between batches. Each batch
// appends to the write sets; a checkpoint writes and empties them between
// batches, so that what it holds at once is one batch, not one entry per
// changed row.
class CheckpointCollection {
 public:
  CheckpointCollection(uint64_t durable, uint64_t snapshot) : durable_(durable), snapshot_(snapshot) {}

  // One batch of table-row chains; true when every chain was seen. Batch
  // after batch the write set receives sqlite_schema's rows first, then
  // each table's rows in key order.
  Result<bool> collect_table_rows(const MvStore& store);
  // One batch of index keys; true when done.
  Result<bool> collect_index_rows(const MvStore& store);

  // The id's B-tree exists as of the snapshot (staged by this checkpoint,
  // or bound in the root map from at or before S and not retired by then).
  bool table_exists_for_snapshot(const MvStore& store, MVTableId id) const;

  // The special write of an entry, if it has one.
  const SpecialWrite* special_of(const TableWrite& w) const {
    return w.has_special() ? &specials[w.special] : nullptr;
  }

  std::vector<TableWrite> write_set;
  std::vector<SpecialWrite> specials;
  std::vector<RowVersion> schema_versions;  // the versions of the write set's sqlite_schema rows
  std::vector<IndexWrite> index_write_set;
  std::set<MVTableId> destroyed_tables;
  std::set<MVTableId> destroyed_indexes;
  std::vector<RootMapOp> rootmap_ops;
  std::unordered_map<int64_t, uint64_t> staged_roots;  // id -> root page made here

 private:
  uint64_t durable_;
  uint64_t snapshot_;
  bool schema_done_ = false;  // sqlite_schema's chains were collected
  std::optional<RowID> table_pos_;
  std::optional<MVTableId> index_pos_;
  std::optional<SharedIndexKey> index_key_pos_;
  std::vector<RowVersion> selected_;  // one chain's selection
};

// The id bound to `root_page` when a drop ending at `end` (or at the
// snapshot when the end is no positive timestamp) happened.
std::optional<MVTableId> resolve_dropped_binding(const MvStore& store, uint64_t snapshot, uint64_t root_page,
                                                 PackedTs end);

}  // namespace quarn_core::mvcc::database
