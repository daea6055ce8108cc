// Reading and changing row and index versions for a transaction, and
// deciding whether a B-tree row is shadowed by the store.
#include <algorithm>
#include <limits>
#include <new>

#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/database/visibility.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

TolveError out_of_memory() { return TolveError(TolveError::Kind::OutOfMemory); }

TolveError no_such_tx(uint64_t id) { return TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(id)); }

// The transaction, which must exist; `active`: and be Active.
Result<TxMap::Entry> lookup(const TxMap& txs, uint64_t id, bool active) {
  // An id too large for the packed form is an internal error, told apart from an id that txs
  // simply does not hold.
  if (id > TIMESTAMP_MASK) return Err(TolveError::internal("tx id exceeds 62-bit range"));
  auto e = txs.get(id);
  if (!e) return Err(no_such_tx(id));
  if (active) {
    const TransactionState s = QTRY(e->value().state.load());
    if (s.kind != Kind::Active)
      return Err(TolveError::internal("transaction " + std::to_string(id) + " is not active: " + s.text()));
  }
  // The entry goes back by value; callers keep it in a local for as long as they use the
  // Transaction reference taken from it.
  return std::move(*e);
}

// Alternative 1 of row_id is the index record, alternative 0 the integer rowid. `what` is the text
// of the error returned for the wrong one, so each caller names its own operation.
Result<SharedIndexKey> record_key(const RowID& id, const char* what) {
  if (id.row_id.index() != 1) return Err(TolveError::internal(what));
  return std::get<1>(id.row_id);
}

// Removes the version `version_id` again after what should have recorded
// it failed, so that nothing of the operation remains.
void take_back(const SharedVersionChain& chain, uint64_t version_id, std::atomic<size_t>& live) {
  // Takes the chain's lock itself, so the caller must have released it. The version is searched by
  // id because other writers may have shifted positions since it was inserted.
  std::unique_lock lock(chain->lock);
  auto& vs = chain->versions;
  auto it = std::find_if(vs.begin(), vs.end(), [&](const RowVersion& v) { return v.id == version_id; });
  if (it != vs.end()) {
    vs.erase(it);
    // Undoes the count added by insert_in_begin_order, and only when a version was really erased.
    live.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Gives the row's chain unlocked, or null when the id holds a record instead of a rowid or when
// the map cannot supply an entry. Writers that add a version go through lock_chain_for_insert
// instead, which also makes sure the chain is still in the map.
SharedVersionChain MvStore::get_or_create_table_row_versions(const RowID& id) {
  const auto* rowid = std::get_if<int64_t>(&id.row_id);
  if (rowid == nullptr) return nullptr;
  // Noted before the chain can exist, since update_visible_version takes a clear answer from
  // may_have_row_chain as proof that there is no chain.
  note_row_chain(id.table_id, *rowid);
  try {
    auto e = rows.find_or_insert(TableRowKey{id.table_id, *rowid}, [&] {
      rows_epoch.fetch_add(1, std::memory_order_acq_rel);
      return ChainSlot();
    });
    if (!e) return nullptr;
    return e->value();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Tries a plain lookup first, so the insert path runs only for an index not seen yet. nullopt
// means no entry could be made, which callers report as out of memory.
std::optional<MvStore::IndexRowsEntry> MvStore::get_or_create_index_rows(MVTableId index_id) {
  if (auto e = index_rows.get(index_id)) return e;
  auto e = index_rows.find_or_insert(index_id, [&] { return IndexMap(alloc); });
  if (!e) return std::nullopt;
  return std::move(*e);
}

namespace {

// insert_version_raw, with the effective begin time of `version` given when
// the caller knows it (its writer's begin timestamp), so that the writer is
// not looked up in txs again.
Result<void> insert_in_begin_order(MvStore& store, VersionList& versions, RowVersion version,
                                   std::optional<uint64_t> begin_of_new) {
  // Room is made here, before anything in the chain changes, so that running out of memory leaves
  // the chain as it was. A full chain of 2 gets room for 3, one of 3 for 5, one of 5 for 8.
  try {
    // Two versions live in the chain; past them the chain's block grows by
    // half (a row changed again and again needs a third only while a
    // transaction runs).
    if (versions.size() == versions.capacity()) versions.reserve(versions.size() + (versions.size() + 1) / 2);
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  // The value the chain is sorted by. A version without a begin (a tombstone for a B-tree row)
  // counts as 0 and sorts first; a committed one uses its timestamp; one still carrying a
  // transaction id uses that writer's begin_ts, so the writer must still be in txs.
  auto effective_begin = [&](const RowVersion& v) -> Result<uint64_t> {
    auto b = v.begin.get();
    if (!b) return uint64_t{0};
    if (b->kind == TxTimestampOrID::Kind::Timestamp) return b->value;
    auto e = store.txs.get(b->value);
    if (!e) return Err(TolveError::internal("transaction should exist in txs map"));
    return e->value().begin_ts;
  };
  // Searches from the back, as new versions mostly belong near the end. The comparison is strict,
  // so a version equal to an existing one lands after it: with begins 0, 10, 20, a new 15 goes to
  // position 2 and a new 20 to position 3.
  size_t pos = versions.size();
  // A new chain's first version needs no place found (nor its writer looked
  // up in txs).
  if (pos > 0) {
    const uint64_t mine = begin_of_new ? *begin_of_new : QTRY(effective_begin(version));
    while (pos > 0 && mine < QTRY(effective_begin(versions[pos - 1]))) --pos;
  }
  if (pos > 0) {
    RowVersion& prev = versions[pos - 1];
    auto pb = prev.begin.get();
    auto nb = version.begin.get();
    // Re-inserting a committed version (recovery replaying a commit the
    // store already holds) leaves one version.
    if (pb && nb && pb->kind == TxTimestampOrID::Kind::Timestamp && nb->kind == TxTimestampOrID::Kind::Timestamp &&
        pb->value == nb->value) {
      // The replacement takes the old version's slot, id included, so the count of live versions
      // does not change.
      prev = std::move(version);
      return {};
    }
  }
  // Inserting may move the other versions, so pointers and references into the chain do not
  // survive this call; callers find versions again by id.
  versions.insert(versions.begin() + static_cast<ptrdiff_t>(pos), std::move(version));
  store.live_version_count_approx.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace

// The caller must hold the chain's lock exclusively, as insert_version and insert_index_version do
// through LockedChain.
Result<void> MvStore::insert_version_raw(VersionList& versions, RowVersion version) {
  return insert_in_begin_order(*this, versions, std::move(version), std::nullopt);
}

namespace {

// Finds or makes `key`'s chain in `map` and locks it, until the chain locked
// is one the map still holds.
template <class Map, class Key, class Made>
Result<MvStore::LockedChain> lock_live_chain(Map& map, const Key& key, Made&& made) {
  // Between finding the entry and getting its lock, another thread may take the chain out of the
  // map. A version added then would be unreachable for readers, so the removed mark is checked
  // under the lock, and a removed entry means letting go of the lock and looking the key up again.
  for (;;) {
    std::optional<typename Map::Entry> e;
    try {
      auto found = map.find_or_insert(key, [&] {
        made();
        return ChainSlot();
      });
      if (!found) return Err(out_of_memory());
      e.emplace(std::move(*found));
    } catch (const std::bad_alloc&) {
      return Err(out_of_memory());
    }
    MvStore::LockedChain held{e->value(), std::unique_lock(e->value()->lock)};
    if (!e->is_removed()) return held;
  }
}

}  // namespace

// Returns the chain with its lock held, so the caller can add a version before anyone can remove
// the chain. An integer key goes to `rows`, a record key to the index's own map.
Result<MvStore::LockedChain> MvStore::lock_chain_for_insert(MVTableId table_or_index, const RowKey& key) {
  if (key.index() == 0) {
    const int64_t rowid = std::get<0>(key);
    // The filter's bit before the chain exists: a seek that finds it clear
    // may skip the map only while there is no chain.
    note_row_chain(table_or_index, rowid);
    return lock_live_chain(rows, TableRowKey{table_or_index, rowid},
                           [&] { rows_epoch.fetch_add(1, std::memory_order_acq_rel); });
  }
  // Raised on every index insert, even when the chain already exists, whereas rows_epoch is raised
  // only from the callback that makes a chain.
  index_rows_epoch.fetch_add(1, std::memory_order_acq_rel);
  auto index = get_or_create_index_rows(table_or_index);
  if (!index) return Err(out_of_memory());
  return lock_live_chain(index->mutable_value(), std::get<1>(key), [] {});
}

// Any failure comes back as null, without its cause; insert_index_version passes the error on
// instead. The lock ends with `held`, so the returned chain is unlocked and must be locked again
// before its versions are touched.
SharedVersionChain MvStore::insert_version(const RowID& id, RowVersion version) {
  auto held = lock_chain_for_insert(id.table_id, id.row_id);
  if (!held) return nullptr;
  if (!insert_version_raw(held->chain->versions, std::move(version))) return nullptr;
  return std::move(held->chain);
}

Result<SharedVersionChain> MvStore::insert_index_version(MVTableId index_id, const SharedIndexKey& key,
                                                         RowVersion version) {
  auto held = QTRY(lock_chain_for_insert(index_id, RowKey{key}));
  QTRY_VOID(insert_version_raw(held.chain->versions, std::move(version)));
  return std::move(held.chain);
}

// Walks the chain from the newest version back and returns the first one the transaction can see,
// under the id that was asked for. No chain and no visible version both give an empty optional; a
// transaction that is not active gives an error.
Result<std::optional<Row>> MvStore::read_from_table_or_index(uint64_t tx_id, const RowID& id, bool is_index,
                                                             MVTableId index_id) {
  auto entry = QTRY(lookup(txs, tx_id, true));
  const Transaction& tx = entry.value();
  SharedVersionChain chain;
  if (!is_index) {
    auto e = rows.get(id);
    if (!e) return std::optional<Row>();
    chain = e->value();
  } else {
    auto index = get_or_create_index_rows(index_id);
    if (!index) return Err(out_of_memory());
    SharedIndexKey key = QTRY(record_key(id, "Index reads must have a record row_id"));
    auto e = index->value().get(key);
    if (!e) return std::optional<Row>();
    chain = e->value();
  }
  // Shared, so readers of one row do not block each other; writers change versions under the
  // exclusive lock.
  std::shared_lock lock(chain->lock);
  for (auto v = chain->versions.rbegin(); v != chain->versions.rend(); ++v) {
    if (QTRY(is_visible_to(*v, tx, txs, finalized_tx_states))) return std::optional<Row>(v->row.with_id(id));
  }
  return std::optional<Row>();
}

// Adds a version whose begin is the transaction's id, then records it with the transaction. The
// version is in the chain before it is recorded, so each failed recording step must end in
// take_back.
Result<void> MvStore::insert_to_table_or_index(uint64_t tx_id, Row row, bool is_index, MVTableId index_id) {
  auto entry = QTRY(lookup(txs, tx_id, true));
  const Transaction& tx = entry.value();
  RowVersion version;
  version.id = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  version.begin = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
  // Copied before the row is moved into the version, as the id is needed for the lookup and the
  // recording below.
  const RowID id = row.id;
  const uint64_t vid = version.id;
  version.row = std::move(row);
  if (!is_index) {
    if (id.row_id.index() != 0) return Err(TolveError::internal("RowKey is not an integer"));
    // The allocator first: once the version is in, nothing may fail but
    // the recording, which takes it back.
    auto allocator = QTRY(get_rowid_allocator(id.table_id));
    SharedVersionChain chain = insert_version(id, std::move(version));
    if (!chain) return Err(out_of_memory());
    const int64_t rowid = std::get<0>(id.row_id);
    auto recorded = tx.record_created_table_version(id, vid);
    // observe runs even when the recording above failed, but the draw is recorded only if that
    // succeeded and observe returned an earlier value. take_back removes just the version and
    // leaves the allocator as observe left it.
    if (auto before = allocator->observe(rowid); before && recorded) {
      recorded = record_rowid_draw(tx_id, id.table_id, *before, rowid);
    }
    if (recorded) recorded = tx.insert_to_write_set(id, chain);
    if (!recorded) take_back(chain, vid, live_version_count_approx);
    return recorded;
  }
  SharedIndexKey key = QTRY(record_key(id, "Index writes must be to a record"));
  SharedVersionChain chain = QTRY(insert_index_version(index_id, key, std::move(version)));
  auto recorded = tx.insert_to_write_set(id, chain);
  if (recorded) recorded = tx.record_created_index_version(index_id, key, vid);
  if (!recorded) take_back(chain, vid, live_version_count_approx);
  return recorded;
}

// Ends the newest visible version by writing the transaction's id into its end; no version is
// added. False means that the store holds nothing to delete for this transaction: no chain, or no
// version it can see.
Result<bool> MvStore::delete_from_table_or_index(uint64_t tx_id, const RowID& id, bool is_index, MVTableId index_id) {
  SharedVersionChain chain;
  SharedIndexKey key;
  if (!is_index) {
    auto e = rows.get(id);
    if (!e) return false;
    chain = e->value();
  } else {
    auto index = get_or_create_index_rows(index_id);
    if (!index) return Err(out_of_memory());
    key = QTRY(record_key(id, "Index deletes must have a record row_id"));
    auto e = index->value().get(key);
    if (!e) return false;
    chain = e->value();
  }
  auto entry = QTRY(lookup(txs, tx_id, true));
  const Transaction& tx = entry.value();
  std::unique_lock lock(chain->lock);
  for (auto v = chain->versions.rbegin(); v != chain->versions.rend(); ++v) {
    if (!QTRY(is_visible_to(*v, tx, txs, finalized_tx_states))) continue;
    // Checked under the same exclusive lock that covers the change of `end`, so two transactions
    // cannot both find the version free and end it.
    if (QTRY(is_write_write_conflict(txs, finalized_tx_states, tx, *v)))
      return Err(TolveError(TolveError::Kind::WriteWriteConflict));
    // Kept for undoing the delete. The id is saved as well because `v` must not be used once the
    // lock is released.
    const PackedTs previous_end = v->end;
    const WalPos previous_pos = v->materialized_at;
    const uint64_t vid = v->id;
    v->end = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
    v->materialized_at = WalPos{};
    lock.unlock();
    auto recorded = tx.insert_to_write_set(id, chain);
    if (recorded)
      recorded = is_index ? tx.record_deleted_index_version(index_id, key, vid) : tx.record_deleted_table_version(id, vid);
    if (!recorded) {
      // Nothing of the delete may stay behind: the version is live again.
      std::unique_lock again(chain->lock);
      // The lock was free during the recording, so the version may sit elsewhere now; its id still
      // finds it.
      for (auto& w : chain->versions) {
        if (w.id == vid) {
          w.end = previous_end;
          w.materialized_at = previous_pos;
        }
      }
      return Err(recorded.error());
    }
    return true;
  }
  return false;
}

// Ends the visible version and adds its successor under one hold of the chain's lock.
// `known_chain` and `known_tx` spare the lookups for a caller that already has them, and the
// caller must keep `known_tx` alive. False means no visible version. `row` is moved from only
// after the conflict check, so on false or on a conflict the caller still has it.
Result<bool> MvStore::update_visible_version(uint64_t tx_id, Row& row, bool is_index, MVTableId index_id,
                                             const SharedVersionChain& known_chain, const Transaction* known_tx) {
  const RowID id = row.id;
  SharedVersionChain chain;
  SharedIndexKey key;
  if (!is_index) {
    if (id.row_id.index() != 0) return Err(TolveError::internal("RowKey is not an integer"));
    if (known_chain) {
      chain = known_chain;
    } else {
      if (!may_have_row_chain(id.table_id, std::get<0>(id.row_id))) return false;
      auto e = rows.get(id);
      if (!e) return false;
      chain = e->value();
    }
  } else {
    key = QTRY(record_key(id, "Index writes must be to a record"));
    auto index = index_rows.get(index_id);
    if (!index) return false;
    auto e = index->value().get(key);
    if (!e) return false;
    chain = e->value();
  }
  // Holds the looked-up entry until the function ends, since `tx` refers into it.
  std::optional<TxMap::Entry> entry;
  if (known_tx == nullptr) {
    entry = QTRY(lookup(txs, tx_id, true));
    known_tx = &entry->value();
  } else if (const TransactionState s = QTRY(known_tx->state.load()); s.kind != TransactionState::Kind::Active) {
    return Err(TolveError::internal("transaction " + std::to_string(tx_id) + " is not active: " + s.text()));
  }
  const Transaction& tx = *known_tx;
  // No rowid allocator here: the row keeps its rowid, which a version the
  // transaction sees already holds, so the counter (seeded from every
  // rowid the B-tree and the versions hold, and raised by every insert) is
  // at or above it. Once the versions are changed, nothing may fail but
  // the recording, which takes them back.
  const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
  std::unique_lock lock(chain->lock);
  // A chain taken out of its map was empty and stays so: nothing is found.
  auto& vs = chain->versions;
  // One past the position of the newest visible version, so 0 stands for none: in a chain of 3
  // where only the middle version is visible, the loop stops at 2 and versions[1] is the one to
  // end.
  size_t at = vs.size();
  while (at > 0 && !QTRY(is_visible_to(vs[at - 1], tx, txs, finalized_tx_states))) --at;
  if (at == 0) {
    // The caller's chain may have left the map since it was read (emptied
    // by collection): the map's chain of the row, if any, decides.
    if (!known_chain) return false;
    // Released first because the nested call may lock this same chain. It is passed no known
    // chain, so it goes to the map and cannot nest a second time.
    lock.unlock();
    return update_visible_version(tx_id, row, is_index, index_id, nullptr, &tx);
  }
  RowVersion* old = &vs[at - 1];
  if (QTRY(is_write_write_conflict(txs, finalized_tx_states, tx, *old)))
    return Err(TolveError(TolveError::Kind::WriteWriteConflict));
  const uint64_t old_vid = old->id;
  const PackedTs previous_end = old->end;
  const WalPos previous_pos = old->materialized_at;
  // Puts the ended version back as it was (found by id: the insert may
  // have moved it).
  auto restore = [&] {
    for (RowVersion& w : vs) {
      if (w.id != old_vid) continue;
      w.end = previous_end;
      w.materialized_at = previous_pos;
    }
  };
  // The old version's end and the new version's begin carry the same transaction id, so both
  // follow the outcome of one transaction.
  old->end = mine;
  old->materialized_at = WalPos{};
  RowVersion version;
  version.id = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  version.begin = mine;
  version.row = std::move(row);
  const uint64_t vid = version.id;
  // The lock is still held here, so restore can run directly. `old` may point to a moved version
  // after this call.
  if (auto in = insert_in_begin_order(*this, vs, std::move(version), tx.begin_ts); !in) {
    restore();
    return Err(in.error());
  }
  lock.unlock();
  Result<void> recorded;
  if (is_index) {
    recorded = tx.insert_to_write_set(id, chain);
    if (recorded) recorded = tx.record_deleted_index_version(index_id, key, old_vid);
    if (recorded) recorded = tx.record_created_index_version(index_id, key, vid);
  } else {
    recorded = tx.record_table_update(id, chain, old_vid, vid);
  }
  if (!recorded) {
    // Nothing of the update may stay behind.
    take_back(chain, vid, live_version_count_approx);
    // Taken only after take_back, which locks the chain itself.
    std::unique_lock again(chain->lock);
    restore();
    return Err(recorded.error());
  }
  return true;
}

// Records the deletion of a row that lives only in the B-tree: a version with no begin, ended by
// this transaction and marked as B-tree resident. Having no begin, it sorts before every version
// with a begin above 0.
Result<void> MvStore::insert_tombstone_to_table_or_index(uint64_t tx_id, const RowID& id, Row row, bool is_index,
                                                         MVTableId index_id) {
  RowVersion version;
  version.id = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  version.end = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
  version.set_btree_resident(true);
  version.row = std::move(row);
  const uint64_t vid = version.id;
  // `false`: the transaction must exist but need not be active. The lookup comes before the
  // insert, so an unknown id leaves no version behind.
  auto entry = QTRY(lookup(txs, tx_id, false));
  const Transaction& tx = entry.value();
  if (!is_index) {
    SharedVersionChain chain = insert_version(id, std::move(version));
    if (!chain) return Err(out_of_memory());
    auto recorded = tx.record_created_table_version(id, vid);
    if (recorded) recorded = tx.insert_to_write_set(id, chain);
    if (!recorded) take_back(chain, vid, live_version_count_approx);
    return recorded;
  }
  SharedIndexKey key = QTRY(record_key(id, "Index writes must be to a record"));
  SharedVersionChain chain = QTRY(insert_index_version(index_id, key, std::move(version)));
  auto recorded = tx.insert_to_write_set(id, chain);
  if (recorded) recorded = tx.record_created_index_version(index_id, key, vid);
  if (!recorded) take_back(chain, vid, live_version_count_approx);
  return recorded;
}

// Takes the chain's lock in shared mode, so the caller must not hold it. The chain is returned
// with the id so that a later update can pass it on as the known chain.
Result<std::optional<std::pair<RowID, SharedVersionChain>>> MvStore::find_last_visible_version(
    const Transaction& tx, const RowsEntry& entry) {
  const ChainSlot& chain = entry.value();
  std::shared_lock lock(chain->lock);
  for (auto v = chain->versions.rbegin(); v != chain->versions.rend(); ++v) {
    if (QTRY(is_visible_to(*v, tx, txs, finalized_tx_states)))
      return std::optional<std::pair<RowID, SharedVersionChain>>(std::pair<RowID, SharedVersionChain>{entry.key(), chain});
  }
  return std::optional<std::pair<RowID, SharedVersionChain>>();
}

// Finds the nearest row of start's table with a version visible to the transaction. The cursor is
// left in `slot`, placed just past the returned row, so the caller can step on from there. `chain`
// may be null and is written only when a row is found.
Result<std::optional<RowID>> MvStore::seek_rowid(const RowID& start, bool inclusive, bool exact, bool backward,
                                                 uint64_t tx_id, std::unique_ptr<RowsCursor>& slot,
                                                 SharedVersionChain* chain) {
  using B = skiplist::Bound<RowID>;
  // An exact seek counts `start` whatever `inclusive` says, and its range below holds that one
  // key.
  auto from = inclusive || exact ? B::included(start) : B::excluded(start);
  if (exact) {
    RowsCursor::replace(slot, rows.range(B::included(start), B::included(start)), false);
  } else if (!backward) {
    RowsCursor::replace(slot, rows.range(std::move(from), B::unbounded()), false);
  } else {
    RowsCursor::replace(slot, rows.range(B::unbounded(), std::move(from)), true);
  }
  auto tx = txs.get(tx_id);
  if (!tx) return Err(TolveError::internal("transaction should exist in txs map"));
  while (auto e = slot->step()) {
    // The range is open at its far end and can run into another table's rows. Keys of one table
    // lie together, so the first foreign key ends the search.
    if (e->key().table_id != start.table_id) return std::optional<RowID>();
    auto found = find_last_visible_version(tx->value(), *e);
    if (!found) return Err(found.error());
    if (found->has_value()) {
      if (chain != nullptr) *chain = (*found)->second;
      return std::optional<RowID>((*found)->first);
    }
  }
  return std::optional<RowID>();
}

// Moves the iterator until an entry has a visible version, skipping those without one; the next
// call goes on from there. The key comes from the version's row if it carries one, otherwise from
// the map.
Result<std::optional<SharedIndexKey>> MvStore::find_next_visible_index_row(const Transaction& tx,
                                                                           IndexMap::Iter& it, bool backward) {
  while (auto e = backward ? it.next_back() : it.next()) {
    const ChainSlot& chain = e->value();
    std::shared_lock lock(chain->lock);
    for (auto v = chain->versions.rbegin(); v != chain->versions.rend(); ++v) {
      if (QTRY(is_visible_to(*v, tx, txs, finalized_tx_states)))
        return std::optional<SharedIndexKey>(v->row.key_view() != nullptr ? v->row.key() : e->key());
    }
  }
  return std::optional<SharedIndexKey>();
}

Result<bool> MvStore::query_btree_version_is_valid(MVTableId id, bool is_index, const RowKey& key, uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (!entry) return Err(TolveError::internal("transaction should exist in txs map"));
  return query_btree_version_is_valid(entry->value(), id, is_index, key);
}

// Tells whether a row read from the B-tree still counts for this transaction. Without a chain
// nothing can shadow it, so the answer is true.
Result<bool> MvStore::query_btree_version_is_valid(const Transaction& tx, MVTableId id, bool is_index,
                                                   const RowKey& key, bool own_versions_only) {
  SharedVersionChain chain;
  if (!is_index) {
    if (key.index() != 0) return Err(TolveError::internal("RowKey is not an integer"));
    auto e = rows.get(RowID{id, key});
    if (!e) return true;
    chain = e->value();
  } else {
    if (key.index() != 1) return Err(TolveError::internal("Index reads must have a record row_id"));
    auto index = index_rows.get(id);
    if (!index) return true;
    auto e = index->value().get(std::get<1>(key));
    if (!e) return true;
    chain = e->value();
  }
  return btree_row_valid_against_chain(tx, *chain, own_versions_only);
}

// False means that the store overrides the B-tree row, either through a version the transaction
// sees or through one whose end already took effect for it. With `own_versions_only`, the newest
// visible version decides alone, and it shadows the row only if this transaction wrote it.
Result<bool> MvStore::btree_row_valid_against_chain(const Transaction& tx, const VersionChain& chain,
                                                    bool own_versions_only) {
  const uint64_t tx_id = tx.tx_id;
  std::shared_lock lock(chain.lock);
  for (auto v = chain.versions.rbegin(); v != chain.versions.rend(); ++v) {
    if (QTRY(is_visible_to(*v, tx, txs, finalized_tx_states))) {
      if (!own_versions_only) return false;
      auto begin = v->begin.get();
      return !(begin && begin->kind == TxTimestampOrID::Kind::TxID && begin->value == tx_id);
    }
    auto end = v->end.get();
    if (!end) continue;
    // With begin_ts 50, an end at 40 means the row was gone before the snapshot, so the B-tree
    // copy must be hidden. An end at 60 came later and does not count, so older versions are
    // examined.
    if (end->kind == TxTimestampOrID::Kind::Timestamp) {
      if (end->value == tx.begin_ts)
        return Err(TolveError::internal("begin_ts and committed end_ts cannot be equal: txn timestamps are strictly monotonic"));
      if (end->value < tx.begin_ts) return false;
      continue;
    }
    if (end->value == tx_id) return false;
    auto state = QTRY(lookup_tx_state(txs, finalized_tx_states, end->value));
    if (!state) continue;
    const TransactionState s = *state;
    // The ending transaction has a timestamp below this snapshot but has not finished committing.
    // The row is treated as gone already, and the dependency ties this transaction to that
    // outcome.
    if (s.kind == Kind::Preparing && s.ts < tx.begin_ts) {
      QTRY_VOID(register_commit_dependency(txs, tx, end->value));
      return false;
    }
    if (s.kind == Kind::Committed && s.ts < tx.begin_ts) return false;
  }
  return true;
}

// Asks whether another transaction has already ended a version that `tx` sees and wants to end.
// The caller holds the chain's lock, so the answer stays true for `end` until it writes there.
Result<bool> is_write_write_conflict(const TxMap& txs, const FinalizedTxMap& finalized, const Transaction& tx,
                                     const RowVersion& version) {
  auto end = version.end.get();
  if (!end) return false;
  // A committed end is a conflict even though the version is visible: a transaction that began at
  // 50 still sees a version ended at 60, and writing over it would lose that change.
  if (end->kind == TxTimestampOrID::Kind::Timestamp) return true;
  if (end->value == tx.tx_id) return false;
  auto s = QTRY(lookup_tx_state(txs, finalized, end->value));
  if (!s) return true;  // its outcome is unknown: never overwrite it
  // In any other state the earlier end does not stand in the way, and the caller may overwrite it
  // with its own.
  return s->kind == Kind::Active || s->kind == Kind::Preparing || s->kind == Kind::Committed;
}

}  // namespace quarn_core::mvcc::database
