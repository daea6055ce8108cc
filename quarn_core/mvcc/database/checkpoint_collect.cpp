/*
 * Picks from the store's version chains what a checkpoint writes, as two resumable walks over
 * tables and indexes. Each chain is filtered under its shared lock into copies whose end tells a
 * deletion from a live row; the copies then become write-set entries, with B-tree creations and
 * destructions noted for sqlite_schema rows. Those notes steer the rest: rows of a table or index
 * recorded as destroyed are skipped, so collect_table_rows must have finished the schema chains
 * before collect_index_rows starts. Positions kept in the collection let a walk continue after its
 * batch.
 */
#include "quarn_core/mvcc/database/checkpoint_collect.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/database/visibility.h"
#include "quarn_core/log.h"

namespace quarn_core::mvcc::database {

std::string SpecialWrite::debug() const {
  switch (kind) {
    case Kind::BTreeCreate:
      return "BTreeCreate { table_id: " + std::to_string(id.value) +
             ", sqlite_schema_rowid: " + std::to_string(sqlite_schema_rowid) + " }";
    case Kind::BTreeCreateIndex:
      return "BTreeCreateIndex { index_id: " + std::to_string(id.value) +
             ", sqlite_schema_rowid: " + std::to_string(sqlite_schema_rowid) + " }";
    case Kind::BTreeDestroy:
      return "BTreeDestroy { table_id: " + std::to_string(id.value) + ", root_page: " + std::to_string(root_page) +
             ", num_columns: " + std::to_string(num_columns) + " }";
    case Kind::BTreeDestroyIndex:
      return "BTreeDestroyIndex { index_id: " + std::to_string(id.value) +
             ", root_page: " + std::to_string(root_page) + ", num_columns: " + std::to_string(num_columns) + " }";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "?";
}

// A transaction id is resolved through the live and the finalized transaction states. A running or
// aborted one gives none, just like an empty field, so callers cannot tell the two apart from this
// result; a failed lookup is passed on as an error.
Result<std::optional<uint64_t>> committed_ts(const MvStore& store, PackedTs ts) {
  const auto v = ts.get();
  if (!v) return std::optional<uint64_t>();
  if (v->kind == TxTimestampOrID::Kind::Timestamp) return std::optional<uint64_t>(v->value);
  const auto state = QTRY(lookup_tx_state(store.txs, store.finalized_tx_states, v->value));
  if (state && state->kind == TransactionState::Kind::Committed) return std::optional<uint64_t>(state->ts);
  return std::optional<uint64_t>();
}

// Decodes only the first four columns of the record: type is column 0 and rootpage column 3. A row
// of type "index" with root 7 gives {7, true}; a view, or a table whose root is 0, gives none. The
// root keeps its sign, which callers need: a negative one is the table id of an object that has no
// B-tree page yet.
std::optional<std::pair<int64_t, bool>> sqlite_schema_btree_identity(MVTableId table, const RowVersion& version) {
  if (table != kSchemaTableId || !version.row.data_view()) return std::nullopt;
  auto it = ValueIterator::create(*version.row.data_view());
  if (!it) return std::nullopt;
  std::optional<ValueRef> type;
  std::optional<ValueRef> root;
  for (size_t i = 0; i < 4; ++i) {
    auto v = it->next();
    // A short record or a decoding error ends here, so both optionals are filled once the loop is
    // over.
    if (!v || !*v) return std::nullopt;
    if (i == 0) type = **v;
    if (i == 3) root = **v;
  }
  if (!type->is_text()) return std::nullopt;
  const std::string_view t = type->as_text();
  if (t != "table" && t != "index") return std::nullopt;
  if (!root->is_integer() || root->as_integer() == 0) return std::nullopt;
  return std::pair{root->as_integer(), t != "table"};
}

Result<std::vector<RowVersion>> maybe_get_checkpointable_versions(const MvStore& store,
                                                                  std::span<const RowVersion> versions,
                                                                  MVTableId table, uint64_t durable, uint64_t snapshot,
                                                                  bool btree_row_underneath) {
  std::vector<RowVersion> out;
  QTRY_VOID(checkpointable_versions_into(store, versions, table, durable, snapshot, out, btree_row_underneath));
  return out;
}

// Walks the versions oldest first, with `present` following whether the B-tree holds the row. With
// D = 10 and S = 20, versions 5-12, 12-15 and 15-open select the deletion at 12, then the one at
// 15, then the live version, and each replaces the one before: one write remains. A lone version
// 12-15 selects nothing, as the row never reached the B-tree.
Result<void> checkpointable_versions_into(const MvStore& store, std::span<const RowVersion> versions,
                                          MVTableId table, uint64_t durable, uint64_t snapshot,
                                          std::vector<RowVersion>& out, bool btree_row_underneath) {
  const bool schema_table = table == kSchemaTableId;
  out.clear();
  bool present = btree_row_underneath;
  for (const RowVersion& v : versions) {
    const auto begin = QTRY(committed_ts(store, v.begin));
    const auto end = QTRY(committed_ts(store, v.end));
    if (begin && *begin > snapshot) continue;
    // A deletion after the snapshot does not count yet: with S = 20, a version ended at 25 is
    // still written as live.
    const bool is_delete = end && *end <= snapshot;
    // Neither begun nor ended by a commit the snapshot sees. Past this line a version that is no
    // deletion has a begin, which the dereference below relies on.
    if (!is_delete && !begin) continue;
    if (v.btree_resident() || (durable != 0 && begin && *begin <= durable)) present = true;
    // Must follow the line above: with D = 10, a version 5-8 first sets `present` and then clears
    // it, because the B-tree already saw the row leave.
    if (durable != 0 && is_delete && *end <= durable) present = false;
    const bool must = is_delete ? present : (durable == 0 || *begin > durable);
    bool select = must;
    std::optional<std::pair<int64_t, bool>> identity;
    if (schema_table) identity = sqlite_schema_btree_identity(table, v);
    if (schema_table && !present && identity) {
      // A schema row created and dropped since the last checkpoint has nothing to delete, yet it
      // is selected so that the collection learns of the dropped id. With D = 10, a table made at
      // 12 and dropped at 15 passes; a drop at 8 was dealt with before and does not.
      if (durable == 0) {
        select = true;
      } else if (is_delete) {
        select = must || durable < *end;
        if (!select) present = false;
      }
    }
    if (!select) continue;
    RowVersion chosen = v;
    // The copy's end is either a timestamp or none, never a transaction id, so callers test
    // is_none() alone to recognise a deletion.
    chosen.end = is_delete ? QTRY(PackedTs::pack(TxTimestampOrID::timestamp(*end))) : PackedTs::none();
    // For ordinary rows the last selected version wins.
    if (!schema_table) {
      out.clear();
      out.push_back(std::move(chosen));
      continue;
    }
    // An update of a schema row ends one version and begins another with the same root; the newer
    // one then replaces the deletion, or the B-tree would be destroyed under a living table. If
    // root 7 was dropped and the rowid reused for root -9, the identities differ and both stay,
    // drop first.
    if (!out.empty() && !out.back().end.is_none()) {
      const auto before = sqlite_schema_btree_identity(table, out.back());
      if (!before || before == identity) {
        out.back() = std::move(chosen);
        continue;
      }
    }
    out.push_back(std::move(chosen));
  }
  return {};
}

namespace {

// A committed end decides alone, whatever the begin. With S = 20, versions 5-15 and 5-open are
// settled; 5-25 and 25-open are not.
Result<bool> settled_unplaced(const MvStore& store, const RowVersion& v, uint64_t snapshot) {
  if (v.materialized_at != WalPos{}) return false;
  if (const auto end = QTRY(committed_ts(store, v.end))) return *end <= snapshot;
  if (!v.end.is_none()) return false;  // a deletion still running
  const auto begin = QTRY(committed_ts(store, v.begin));
  return begin && *begin <= snapshot;
}

}  // namespace

Result<void> place_settled_versions(const MvStore& store, VersionList& versions, uint64_t snapshot,
                                    WalPos at) {
  for (RowVersion& v : versions) {
    if (QTRY(settled_unplaced(store, v, snapshot))) v.materialized_at = at;
  }
  return {};
}

namespace {

// The interval is half open: an entry valid from 5 until 15 is live at 14 but not at 15. kAllOnes
// stands for no end.
bool binding_live_at(const RootEntry& e, uint64_t ts) {
  return e.root_page && e.valid_from <= ts && (e.valid_until == kAllOnes || e.valid_until > ts);
}

size_t column_count_of(const RowVersion& v) { return v.row.column_count(); }

}  // namespace

// Looks for the binding in force just before the drop, hence bounds opposite to binding_live_at.
// For a drop at 15, an entry valid 5-15 matches, while one that took over the same page from 15 on
// does not. Scans the whole root map, as that is keyed by id and not by page.
std::optional<MVTableId> resolve_dropped_binding(const MvStore& store, uint64_t snapshot, uint64_t root_page,
                                                 PackedTs end) {
  uint64_t at = snapshot;
  if (const auto e = end.get(); e && e->kind == TxTimestampOrID::Kind::Timestamp && e->value > 0) at = e->value;
  auto it = store.table_id_to_rootpage.iter();
  while (auto e = it.next()) {
    const RootEntry& r = e->value();
    if (!r.root_page || *r.root_page != root_page) continue;
    if (r.valid_from < at && (r.valid_until == kAllOnes || r.valid_until >= at)) return e->key();
  }
  return std::nullopt;
}

bool CheckpointCollection::table_exists_for_snapshot(const MvStore& store, MVTableId id) const {
  // Asked first because a B-tree made by this checkpoint enters the root map only after the
  // commit.
  if (staged_roots.contains(id.value)) return true;
  auto e = store.table_id_to_rootpage.get(id);
  return e && binding_live_at(e->value(), snapshot_);
}

// Call until it returns true. The batch that reaches the end of sqlite_schema returns false even
// if it collected nothing, and the next call starts on the other tables.
Result<bool> CheckpointCollection::collect_table_rows(const MvStore& store) {
  // sqlite_schema (table -1, the greatest id) first, so that every creation
  // and destruction is known before the rows of the tables it concerns;
  // then every other table, walked forward: the write set comes out in
  // key order within each table without a sort, and a forward step is one
  // link where a backward one is a search from the top.
  const RowID schema_start{kSchemaTableId, std::numeric_limits<int64_t>::min()};
  // At most one entry per chain but for sqlite_schema's, whose re-created
  // rows take two: one batch's room, kept from batch to batch.
  if (write_set.capacity() < kCheckpointBatch + 1) write_set.reserve(kCheckpointBatch + 1);
  auto range = [&] {
    if (!schema_done_) {
      const auto from = table_pos_ ? skiplist::Bound<RowID>::excluded(*table_pos_)
                                   : skiplist::Bound<RowID>::included(schema_start);
      return store.rows.range(from, skiplist::Bound<RowID>::unbounded());
    }
    const auto from = table_pos_ ? skiplist::Bound<RowID>::excluded(*table_pos_) : skiplist::Bound<RowID>::unbounded();
    return store.rows.range(from, skiplist::Bound<RowID>::excluded(schema_start));
  }();
  for (size_t n = 0; n < kCheckpointBatch; ++n) {
    auto entry = range.next();
    if (entry && !schema_done_ && entry->key().table_id != kSchemaTableId) entry.reset();
    if (!entry) {
      if (!schema_done_) {
        schema_done_ = true;
        // The position still names a schema row; kept, it would start the next range behind all
        // other tables.
        table_pos_.reset();
        return false;
      }
      QDEBUG("Collected {} committed versions", write_set.size());
      return true;
    }
    const TableRowKey& id = entry->key();
    // Set before any skip, so a batch made up of skipped chains still moves forward.
    table_pos_ = id;
    std::vector<RowVersion>& selected = selected_;
    if (destroyed_tables.contains(id.table_id)) continue;
    {
      const VersionChain& chain = *entry->value();
      // Covers only the selection. The results are copies, so the loop below runs with the lock
      // released.
      std::shared_lock lock(chain.lock);
      QTRY_VOID(checkpointable_versions_into(store, chain.versions, id.table_id, durable_, snapshot_, selected,
                                             chain.btree_row_underneath()));
    }
    for (RowVersion& v : selected) {
      const bool is_delete = !v.end.is_none();
      std::optional<SpecialWrite> special;
      const auto identity = sqlite_schema_btree_identity(id.table_id, v);
      if (identity) {
        const auto [root, is_index] = *identity;
        std::set<MVTableId>& destroyed = is_index ? destroyed_indexes : destroyed_tables;
        const auto create_kind = is_index ? SpecialWrite::Kind::BTreeCreateIndex : SpecialWrite::Kind::BTreeCreate;
        const auto destroy_kind = is_index ? SpecialWrite::Kind::BTreeDestroyIndex : SpecialWrite::Kind::BTreeDestroy;
        const int64_t schema_rowid = id.rowid;
        // A live row with a negative root needs a B-tree, and the root itself is the new object's
        // id. A live row with a positive root already has one and is written as a plain row.
        if (!is_delete && root < 0) {
          special = SpecialWrite{create_kind, MVTableId{root}, schema_rowid, 0, 0};
        } else if (is_delete && root > 0) {
          const auto owner = resolve_dropped_binding(store, snapshot_, static_cast<uint64_t>(root), v.end);
          if (owner) {
            destroyed.insert(*owner);
            special = SpecialWrite{destroy_kind, *owner, 0, static_cast<uint64_t>(root), column_count_of(v)};
          } else if (is_index) {
            continue;
          }
        } else if (is_delete) {
          // Made and dropped between two checkpoints: it never had a B-tree.
          destroyed.insert(MVTableId{root});
          rootmap_ops.push_back({RootMapOp::Kind::Remove, MVTableId{root}, 0});
          continue;
        }
      } else if (is_delete) {
        // With no B-tree as of the snapshot there is nothing to delete from.
        if (id.table_id != kSchemaTableId && !table_exists_for_snapshot(store, id.table_id)) continue;
        if (id.table_id == kSchemaTableId && !v.btree_resident()) {
          const auto begin = QTRY(committed_ts(store, v.begin));
          const bool begin_is_ts = v.begin.get() && v.begin.get()->kind == TxTimestampOrID::Kind::Timestamp;
          if (!(begin_is_ts && begin && *begin > 0 && *begin <= durable_ && durable_ != 0)) continue;
        }
      }
      TableWrite w{id, is_delete ? nullptr : v.row.data()};
      w.is_delete = is_delete;
      if (special) {
        // The index is taken before the push, so it names the element about to be added.
        w.special = static_cast<uint32_t>(specials.size());
        specials.push_back(*special);
      }
      if (id.table_id == kSchemaTableId) {
        w.schema_version = static_cast<uint32_t>(schema_versions.size());
        // Moves the version away, so it has to come after the record and the deletion flag were
        // read from it.
        schema_versions.push_back(std::move(v));
      }
      write_set.push_back(std::move(w));
    }
  }
  return false;
}

// Resumes inside an index: index_pos_ is included in the range and index_key_pos_ excluded, so the
// walk reenters the same index behind the last key handled. Stop at the first true; the position
// stays on the last index, and a further call would collect that one again.
Result<bool> CheckpointCollection::collect_index_rows(const MvStore& store) {
  size_t n = 0;
  auto indexes = index_pos_ ? store.index_rows.range(skiplist::Bound<MVTableId>::included(*index_pos_),
                                                     skiplist::Bound<MVTableId>::unbounded())
                            : store.index_rows.range(skiplist::Bound<MVTableId>::unbounded(),
                                                     skiplist::Bound<MVTableId>::unbounded());
  while (auto index = indexes.next()) {
    const MVTableId index_id = index->key();
    // Must be worked out before the next line overwrites the position it compares with.
    const bool resuming = index_pos_ && *index_pos_ == index_id && index_key_pos_;
    index_pos_ = index_id;
    if (destroyed_indexes.contains(index_id)) {
      index_key_pos_.reset();
      continue;
    }
    const bool exists = table_exists_for_snapshot(store, index_id);
    const IndexMap& keys = index->value();
    auto range = resuming ? keys.range(skiplist::Bound<SharedIndexKey>::excluded(*index_key_pos_),
                                       skiplist::Bound<SharedIndexKey>::unbounded())
                          : keys.range(skiplist::Bound<SharedIndexKey>::unbounded(),
                                       skiplist::Bound<SharedIndexKey>::unbounded());
    while (auto key = range.next()) {
      // The count runs across indexes. The 257th key is fetched but not recorded as the position,
      // so the next batch begins with it.
      if (n++ == kCheckpointBatch) return false;
      index_key_pos_ = key->key();
      std::vector<RowVersion>& selected = selected_;
      {
        const VersionChain& chain = *key->value();
        std::shared_lock lock(chain.lock);
        QTRY_VOID(checkpointable_versions_into(store, chain.versions, index_id, durable_, snapshot_, selected,
                                               chain.btree_row_underneath()));
      }
      for (RowVersion& v : selected) {
        const bool is_delete = !v.end.is_none();
        // Only deletions need an existing B-tree; insertions are kept either way.
        if (is_delete && !exists) continue;
        // The version's own key: keys equal under a collation share a chain.
        index_write_set.push_back({v.row.key_view() != nullptr ? v.row.key() : key->key(), index_id, is_delete});
      }
    }
    // The next index has to start from its first key, not behind a key of this one.
    index_key_pos_.reset();
  }
  QDEBUG("Collected {} index row changes", index_write_set.size());
  return true;
}

}  // namespace quarn_core::mvcc::database
