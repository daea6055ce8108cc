// Seeking the merged cursor: each side is positioned by its own search
// structure (the store's map by its range start, the B-tree by its seek) on
// the same key and operator, and the merge picks the row the cursor stands
// on. A seek that waits for B-tree I/O resumes with the B-tree step only.
#include <algorithm>
#include <limits>
#include <new>

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor_internal.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::mvcc::cursor {

using database::RowID;
using database::RowKey;
using database::SharedIndexKey;

namespace {

bool inclusive(SeekOp op) { return op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE; }
bool equality_only(SeekOp op) { return inclusive(op) && op.eq_only; }
IterationDirection direction(SeekOp op) {
  return op.is_forward() ? IterationDirection::Forwards : IterationDirection::Backwards;
}

}  // namespace

Result<bool> MvccLazyCursor::record_prefix_equal(const ImmutableRecord& seek, std::span<const uint8_t> key) {
  const size_t n = std::min(record::column_count(seek.get_payload()), index_info_->key_info.size());
  if (n == 0) return true;
  std::vector<ValueRef> left = QTRY(record::values_range(seek.get_payload(), 0, n));
  if (record::column_count(key) < n) return false;
  std::vector<ValueRef> right = QTRY(record::values_range(key, 0, n));
  if (left.size() < n || right.size() < n) return false;
  return compare_immutable(left, right, std::span<const KeyInfo>(index_info_->key_info).first(n)) == 0;
}

Result<bool> MvccLazyCursor::current_pos_matches_seek_key(SeekKey key) {
  const RowKey& at = current_pos_.row_id.row_id;
  if (at.index() == 0) return key.is_rowid() && std::get<0>(key.key) == std::get<0>(at);
  if (key.is_rowid() || !index_info_) return false;
  // Only a key that names one entry: a shorter one matches a run of
  // entries, and the seek must land on the run's first (last, for LE),
  // not stay on whichever entry of it the cursor stands on.
  const ImmutableRecord& rec = *std::get<1>(key.key);
  if (record::column_count(rec.get_payload()) < index_info_->key_info.size()) return false;
  return record_prefix_equal(rec, std::get<1>(at)->payload());
}

Result<void> MvccLazyCursor::position_mvcc_for_seek(SeekKey key, SeekOp op) {
  const bool backward = !op.is_forward();
  if (key.is_rowid()) {
    // A rowid means nothing in an index's key order.
    if (is_index()) return Err(TolveError::internal("SeekKey::TableRowId requires Table cursor type"));
    const RowID id{table_id_, std::get<0>(key.key)};
    if (equality_only(op)) {
      // The range is the one key: one lookup, whose chain (if any) also
      // answers the shadow test of the B-tree row of that key. A step
      // from it seeks past the key (see `step`).
      using B = skiplist::Bound<RowID>;
      try {
        database::MvStore::RowsCursor::replace(table_iterator_, db_->rows.range(B::excluded(id), B::excluded(id)), false);
      } catch (const std::bad_alloc&) {
        return Err(TolveError(TolveError::Kind::OutOfMemory));
      }
      const database::Transaction* tx = QTRY(transaction());
      dual_peek_.mvcc_peek = CursorPeek::exhausted();
      single_key_range_ = true;
      exact_seek_ = ExactSeek{std::get<0>(key.key), nullptr};
      // Most rows of a table have no versions: the filter says so without
      // a search.
      if (!db_->may_have_row_chain(table_id_, std::get<0>(key.key))) return {};
      // Searched by the map's own key: each step of the search then
      // compares two integers, not a key against a variant.
      if (auto e = db_->rows.get(database::TableRowKey{table_id_, std::get<0>(key.key)})) {
        exact_seek_->chain = e->value();
        auto found = QTRY(db_->find_last_visible_version(*tx, *e));
        if (found) dual_peek_.mvcc_peek.set_candidate(std::move(found->first.row_id), std::move(found->second));
      }
      return {};
    }
    database::SharedVersionChain chain;
    auto found = QTRY(db_->seek_rowid(id, inclusive(op), false, backward, tx_id_, table_iterator_, &chain));
    dual_peek_.mvcc_peek =
        found ? CursorPeek::candidate(std::move(found->row_id), std::move(chain)) : CursorPeek::exhausted();
    return {};
  }
  if (!is_index()) return Err(TolveError::internal("SeekKey::IndexKey requires Index cursor type"));
  const ImmutableRecord& rec = *std::get<1>(key.key);
  // Compared on the seek record's columns only: every stored key that
  // starts with its values compares equal to it.
  std::shared_ptr<IndexInfo> info;
  try {
    info = std::make_shared<IndexInfo>(*index_info_);
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  info->num_cols = std::min(record::column_count(rec.get_payload()), info->key_info.size());
  SharedIndexKey seek_key = QTRY(database::SortableIndexKey::create(rec, std::move(info)));
  auto map = db_->get_or_create_index_rows(table_id_);
  if (!map) return Err(TolveError(TolveError::Kind::OutOfMemory));
  using B = skiplist::Bound<SharedIndexKey>;
  B from = B::unbounded();
  B to = B::unbounded();
  switch (op.kind) {
    case SeekOp::Kind::GE:
      from = B::included(seek_key);
      if (op.eq_only) to = B::included(seek_key);
      break;
    case SeekOp::Kind::GT: from = B::excluded(seek_key); break;
    case SeekOp::Kind::LE:
      to = B::included(seek_key);
      if (op.eq_only) from = B::included(seek_key);
      break;
    case SeekOp::Kind::LT: to = B::excluded(seek_key); break;
  }
  try {
    const database::IndexMap& inner = map->value();
    index_iterator_.reset(new IndexIterator{*map, inner.range(std::move(from), std::move(to)), backward});
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  const database::Transaction* tx = QTRY(transaction());
  auto id = QTRY(db_->find_next_visible_index_row(*tx, index_iterator_->range, backward));
  dual_peek_.mvcc_peek = id ? CursorPeek::candidate(RowKey{std::move(*id)}) : CursorPeek::exhausted();
  return {};
}

io::IOStep<io::Unit> MvccLazyCursor::seek_btree(SeekKey key, SeekOp op) {
  for (;;) {
    switch (seek_state_) {
      case SeekState::SeekBtree: {
        if (!is_btree_allocated()) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          seek_state_ = SeekState::PickWinner;
          return io::io_done();
        }
        const SeekResult r = QTRY_IO(QTRY(btree())->seek(key, op));
        if (r == SeekResult::NotFound) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          seek_state_ = SeekState::PickWinner;
          return io::io_done();
        }
        seek_state_ = r == SeekResult::Found ? SeekState::CheckRow : SeekState::AdvanceBTree;
        break;
      }
      case SeekState::AdvanceBTree:
        // The step tests each row it reaches and leaves the peek set.
        QTRY_IO(advance_btree(seek_dir_, false));
        seek_state_ = SeekState::PickWinner;
        return io::io_done();
      case SeekState::CheckRow: {
        std::optional<RowKey> k = QTRY(get_btree_current_key());
        if (!k) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          seek_state_ = SeekState::PickWinner;
          return io::io_done();
        }
        // A key the store side found visible is shadowed without a look,
        // and the store's row wins whichever row the B-tree side would
        // offer next: that row is looked for only when a step needs it, so
        // a seek onto an updated row does not walk the updated rows after
        // it. The key of an equality seek was looked up already.
        bool valid = false;
        if (dual_peek_.mvcc_peek.is_candidate() && QTRY(compare_row_keys(dual_peek_.mvcc_peek.key, *k)) == 0) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          btree_behind_ = true;
          seek_state_ = SeekState::PickWinner;
          return io::io_done();
        } else if (exact_seek_ && k->index() == 0 && std::get<0>(*k) == exact_seek_->rowid) {
          const database::Transaction* tx = QTRY(transaction());
          valid = !exact_seek_->chain || QTRY(db_->btree_row_valid_against_chain(*tx, *exact_seek_->chain, true));
        } else {
          valid = QTRY(btree_row_is_valid(*k));
        }
        if (valid) {
          dual_peek_.btree_peek = CursorPeek::candidate(std::move(*k));
          seek_state_ = SeekState::PickWinner;
          return io::io_done();
        }
        seek_state_ = SeekState::AdvanceBTree;
        break;
      }
      case SeekState::PickWinner: return io::io_done();
    }
  }
}

Result<SeekResult> MvccLazyCursor::pick_seek_winner(SeekKey key, SeekOp op) {
  QTRY_VOID(refresh_current_position(seek_dir_));
  if (!current_pos_.loaded()) return SeekResult::NotFound;
  if (!equality_only(op)) return SeekResult::Found;
  const RowKey& at = current_pos_.row_id.row_id;
  if (key.is_rowid()) return at.index() == 0 && std::get<0>(at) == std::get<0>(key.key) ? SeekResult::Found
                                                                                       : SeekResult::NotFound;
  if (at.index() != 1) return Err(TolveError::internal("Found rowid is not a record"));
  if (!index_info_) return Err(TolveError::internal("Index cursor expected"));
  return QTRY(record_prefix_equal(*std::get<1>(key.key), std::get<1>(at)->payload())) ? SeekResult::Found
                                                                                      : SeekResult::NotFound;
}

io::IOStep<SeekResult> MvccLazyCursor::seek(SeekKey key, SeekOp op) {
  if (op_ == Op::None) {
    if (equality_only(op) && current_pos_.loaded() && QTRY(current_pos_matches_seek_key(key))) {
      // Already standing on the key: answered from the store, the B-tree
      // untouched.
      auto row = QTRY(db_->read_from_table_or_index(tx_id_, current_pos_.row_id, is_index(), table_id_));
      bool found = row.has_value();
      if (!found && current_pos_.in_btree) found = QTRY(btree_row_is_valid(current_pos_.row_id.row_id));
      if (found) {
        null_flag_ = false;
        return SeekResult::Found;
      }
    }
    reset_sides();
    exact_seek_.reset();
    reusable_record_.invalidate();
    null_flag_ = false;
    QTRY_VOID(position_mvcc_for_seek(key, op));
    if (key.is_rowid() && equality_only(op) && dual_peek_.mvcc_peek.is_candidate()) {
      // The version the transaction sees is the row: a B-tree row of the
      // key would be shadowed by it, and a step from here seeks past the
      // key afresh, so the B-tree is not searched (an UPDATE by rowid of a
      // row with versions paid a whole descent for nothing).
      dual_peek_.btree_peek = CursorPeek::exhausted();
      btree_behind_ = true;
      exact_seek_.reset();
      seek_dir_ = direction(op);
      return QTRY(pick_seek_winner(key, op));
    }
    op_ = Op::Seek;
    seek_state_ = SeekState::SeekBtree;
    seek_dir_ = direction(op);
  } else if (op_ != Op::Seek) {
    return Err(TolveError::internal("Invalid state in seek: " + state_debug()));
  }
  if (auto r = seek_btree(key, op); !r) {
    op_ = Op::None;
    return Err(std::move(r).error());
  } else if (r->is_io()) {
    return std::move(r->completions());
  }
  op_ = Op::None;
  exact_seek_.reset();
  return QTRY(pick_seek_winner(key, op));
}

io::IOStep<SeekResult> MvccLazyCursor::seek_values(std::span<const ValueRef> key, SeekOp op) {
  ImmutableRecord rec = QTRY(ImmutableRecord::from_value_refs(key));
  return seek(SeekKey::index_key(rec), op);
}

io::IOStep<io::Unit> MvccLazyCursor::seek_to_last() {
  // In an index the largest key is the last entry; a rowid seeks only a
  // table.
  if (is_index()) return last();
  (void)QTRY_IO(seek(SeekKey::table_rowid(std::numeric_limits<int64_t>::max()), SeekOp::le(false)));
  return io::io_done();
}

}  // namespace quarn_core::mvcc::cursor
