// The merged cursor's writes and existence checks. Nothing here writes the
// B-tree: a row that so far lives only there is changed by a version that
// shadows it (an updated copy marked B-tree resident, or a tombstone), and
// the checkpoint later carries committed versions into the file.
#include <algorithm>
#include <new>

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"

namespace quarn_core::mvcc::cursor {

using database::Row;
using database::RowID;
using database::RowKey;
using database::RowVersion;
using database::SharedIndexKey;
using database::SharedVersionChain;
using database::Transaction;

bool MvccLazyCursor::stands_on_btree_row(const RowID& id) const {
  if (!current_pos_.loaded() || !current_pos_.in_btree) return false;
  const RowID& at = current_pos_.row_id;
  if (at.table_id != id.table_id || at.row_id.index() != id.row_id.index()) return false;
  if (id.row_id.index() == 0) return std::get<0>(at.row_id) == std::get<0>(id.row_id);
  const SharedIndexKey& a = std::get<1>(at.row_id);
  const SharedIndexKey& b = std::get<1>(id.row_id);
  if (a == b) return true;
  if (a->payload().size() == b->payload().size() &&
      std::equal(a->payload().begin(), a->payload().end(), b->payload().begin()))
    return true;
  auto c = a->compare(*b);
  return c && *c == 0;
}

Result<void> MvccLazyCursor::insert_btree_resident(Row row) {
  auto entry = db_->txs.get(tx_id_);
  if (!entry) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(tx_id_)));
  const Transaction& tx = entry->value();
  const database::TransactionState s = QTRY(tx.state.load());
  if (s.kind != database::TransactionState::Kind::Active)
    return Err(TolveError::internal("transaction " + std::to_string(tx_id_) + " is not active: " + s.text()));
  RowVersion version;
  version.id = db_->version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  version.begin = QTRY(database::PackedTs::pack(database::TxTimestampOrID::tx_id(tx_id_)));
  version.set_btree_resident(true);
  const RowID id = row.id;
  const uint64_t vid = version.id;
  version.row = std::move(row);
  if (is_index()) {
    if (id.row_id.index() != 1) return Err(TolveError::internal("Index writes must be to a record"));
    const SharedIndexKey& key = std::get<1>(id.row_id);
    SharedVersionChain chain = QTRY(db_->insert_index_version(table_id_, key, std::move(version)));
    QTRY_VOID(tx.insert_to_write_set(id, chain));
    return tx.record_created_index_version(table_id_, key, vid);
  }
  SharedVersionChain chain = db_->insert_version(id, std::move(version));
  if (!chain) return Err(TolveError(TolveError::Kind::OutOfMemory));
  QTRY_VOID(tx.record_created_table_version(id, vid));
  return tx.insert_to_write_set(id, chain);
}

io::IOStep<io::Unit> MvccLazyCursor::insert(const storage::BTreeKey& key) {
  const ImmutableRecord* rec = key.record();
  Row row;
  if (key.is_table()) {
    if (is_index()) return Err(TolveError::internal("Index cursor requires an IndexKey"));
    if (rec == nullptr) return Err(TolveError::internal("TableRowId should have a record"));
    const RowID id{table_id_, std::get<0>(key.key).rowid};
    row = QTRY(Row::new_table_row_in(id, rec->get_payload(), record::column_count(rec->get_payload())));
  } else {
    if (!is_index()) return Err(TolveError::internal("BTreeKey::IndexKey requires Index cursor type"));
    if (rec == nullptr) return Err(TolveError::internal("IndexKey should have a record"));
    SharedIndexKey k = QTRY(database::SortableIndexKey::create(*rec, index_info_));
    row = Row{RowID{table_id_, std::move(k)}, nullptr, static_cast<uint32_t>(record::column_count(rec->get_payload()))};
  }
  const bool replaces_btree_row = stands_on_btree_row(row.id);
  const bool on_store_row = current_pos_.loaded() && !current_pos_.in_btree && current_pos_.row_id == row.id;
  // The chain the cursor stands on is the row's: the update needs no
  // search for it.
  database::SharedVersionChain known;
  if (on_store_row && !is_index()) known = std::move(current_pos_.chain);
  current_pos_ = CursorPosition{CursorPosition::Kind::Loaded, row.id, replaces_btree_row, nullptr};
  auto written = [&]() -> Result<void> {
    // An update of the version the transaction sees, when it sees one.
    // Without its entry the store's own search reports the missing
    // transaction.
    auto tx = transaction();
    if (QTRY(db_->update_visible_version(tx_id_, row, is_index(), table_id_, known, tx ? *tx : nullptr))) return {};
    if (replaces_btree_row) return insert_btree_resident(std::move(row));
    // The version the cursor stood on left the store meanwhile: the row
    // it replaces is the B-tree's.
    if (on_store_row && QTRY(row_left_the_store()) != nullptr) return insert_btree_resident(std::move(row));
    return db_->insert_to_table_or_index(tx_id_, std::move(row), is_index(), table_id_);
  }();
  if (!written) {
    current_pos_ = CursorPosition{};
    return Err(std::move(written).error());
  }
  reusable_record_.invalidate();
  return io::io_done();
}

io::IOStep<io::Unit> MvccLazyCursor::delete_entry() {
  if (!current_pos_.loaded()) return Err(TolveError::internal("Cannot delete: no current row"));
  const RowID id = current_pos_.row_id;
  const bool in_btree = current_pos_.in_btree;
  if (in_btree) {
    if (!is_btree_allocated())
      return Err(TolveError::internal(
          "MVCC cursor marked current row as B-tree resident without an allocated B-tree | row_id=" + id.debug()));
    // Read first, so that the tombstone below finds the row without waiting.
    (void)QTRY_IO(record());
  }
  if (QTRY(db_->delete_from_table_or_index(tx_id_, id, is_index(), table_id_))) {
    reusable_record_.invalidate();
    return io::io_done();
  }
  const ImmutableRecord* gone = nullptr;
  if (!in_btree) {
    // The version the cursor stood on left the store meanwhile (collection
    // frees it once the B-trees hold it): the row to delete is the
    // B-tree's, and it gets a tombstone like any B-tree row.
    gone = QTRY(row_left_the_store());
    if (gone == nullptr) {
      reusable_record_.invalidate();
      return io::io_done();
    }
  } else {
    auto again = QTRY(btree())->record();
    if (!again) return Err(std::move(again).error());
    if (again->is_io() || again->value() == nullptr)
      return Err(
          TolveError::corrupt("Btree cursor should have a record when deleting a row that only exists in the btree"));
    gone = again->value();
  }
  const std::span<const uint8_t> bytes = gone->get_payload();
  const size_t columns = record::column_count(bytes);
  Row tombstone = is_index() ? Row{id, nullptr, static_cast<uint32_t>(columns)} : QTRY(Row::new_table_row_in(id, bytes, columns));
  QTRY_VOID(db_->insert_tombstone_to_table_or_index(tx_id_, id, std::move(tombstone), is_index(), table_id_));
  reusable_record_.invalidate();
  return io::io_done();
}

io::IOStep<bool> MvccLazyCursor::exists(int64_t rowid) {
  if (is_index()) return Err(TolveError::internal("exists requires a table cursor"));
  if (op_ == Op::None) {
    reusable_record_.invalidate();
    std::optional<RowID> found;
    const RowID id{table_id_, rowid};
    if (db_->may_have_row_chain(table_id_, rowid)) {
      found = QTRY(db_->seek_rowid(id, true, true, false, tx_id_, table_iterator_));
    } else {
      // No chain to look up: the store side's walk is left empty, as the
      // lookup would leave it.
      using B = skiplist::Bound<RowID>;
      try {
        database::MvStore::RowsCursor::replace(table_iterator_, db_->rows.range(B::excluded(id), B::excluded(id)), false);
      } catch (const std::bad_alloc&) {
        return Err(TolveError(TolveError::Kind::OutOfMemory));
      }
    }
    if (found) {
      if (found->row_id.index() != 0) return Err(TolveError::internal("Rowid is not an integer in mvcc table cursor"));
      if (std::get<0>(found->row_id) == rowid) {
        dual_peek_.mvcc_peek.set_candidate(rowid);
        current_pos_ = CursorPosition{CursorPosition::Kind::Loaded, RowID{table_id_, rowid}, false, nullptr};
        return true;
      }
    }
    if (!is_btree_allocated() || !QTRY(btree_row_is_valid(rowid))) return false;
    // The probe moves the B-tree cursor: a step deferred from a seek would
    // start from the wrong row.
    btree_behind_ = false;
    op_ = Op::Exists;
  } else if (op_ != Op::Exists) {
    return Err(TolveError::internal("Invalid state " + state_debug()));
  }
  if (!is_btree_allocated()) {
    op_ = Op::None;
    return Err(TolveError::internal("BTree should be allocated when we are in ExistsBtree state"));
  }
  auto probed = QTRY(btree())->exists(rowid);
  if (!probed) {
    op_ = Op::None;
    return Err(std::move(probed).error());
  }
  if (probed->is_io()) return std::move(probed->completions());
  op_ = Op::None;
  if (!probed->value()) return false;
  // Still not shadowed: a version may have come in while the probe waited.
  if (!QTRY(btree_row_is_valid(rowid))) return false;
  dual_peek_.btree_peek.set_candidate(rowid);
  current_pos_ = CursorPosition{CursorPosition::Kind::Loaded, RowID{table_id_, rowid}, true, nullptr};
  return true;
}

Result<bool> MvccLazyCursor::start_new_rowid() {
  if (creating_new_rowid_) return true;
  auto allocator = QTRY(db_->get_rowid_allocator(table_id_));
  if (!allocator->lock.try_exclusive()) return false;
  creating_new_rowid_ = true;
  return true;
}

Result<void> MvccLazyCursor::end_new_rowid() {
  if (!creating_new_rowid_) return {};
  auto allocator = QTRY(db_->get_rowid_allocator(table_id_));
  creating_new_rowid_ = false;
  return allocator->lock.unlock();
}

}  // namespace quarn_core::mvcc::cursor
