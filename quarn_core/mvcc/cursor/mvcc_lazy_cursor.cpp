// The merged cursor: construction, the two sides and their merge, movement,
// counting and reading the current row. Seeks are in
// mvcc_lazy_cursor_seek.cpp.
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"

#include <limits>
#include <new>

#include "quarn_common/thread_slot.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor_internal.h"
#include "quarn_core/mvcc/database/visibility.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::mvcc::cursor {

using database::IndexMap;
using database::MvStore;
using database::MVTableId;
using database::RowID;
using database::RowKey;
using database::SharedIndexKey;
using database::SharedVersionChain;
using database::Transaction;

namespace {

TolveError not_implemented() { return TolveError::internal("not yet implemented"); }

}  // namespace

// The deleters are defined where the walk types are complete, because deleting through an
// incomplete type would not run its destructor.
void MvccLazyCursor::IndexIteratorDeleter::operator()(IndexIterator* p) const { delete p; }
void MvccLazyCursor::IndexShadowFingerDeleter::operator()(IndexShadowFinger* p) const { delete p; }
void MvccLazyCursor::TableShadowFingerDeleter::operator()(TableShadowFinger* p) const { delete p; }

std::string CursorPosition::debug() const {
  switch (kind) {
    case Kind::BeforeFirst: return "BeforeFirst";
    case Kind::End: return "End";
    case Kind::Loaded: break;
  }
  return "Loaded { row_id: " + row_id.debug() + ", in_btree: " + (in_btree ? "true" : "false") + " }";
}

// Integer keys sort before record keys, which gives mixed keys a fixed order. Two record keys are
// compared by their columns, and that comparison can fail, so callers must handle an error as well
// as an order.
Result<std::weak_ordering> compare_row_keys(const RowKey& a, const RowKey& b) {
  if (a.index() == 0 && b.index() == 0) return std::get<0>(a) <=> std::get<0>(b);
  if (a.index() != b.index()) return a.index() == 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  auto c = std::get<1>(a)->compare(*std::get<1>(b));
  if (!c) return Err(TolveError::internal("Failed to compare IndexKeys"));
  return *c;
}

// Picks the side whose key comes first in the direction of travel, or null when neither side has a
// candidate. With 7 in the store and 5 in the B-tree, Forwards takes the B-tree's 5 and Backwards
// the store's 7. Equal keys go to the store, whose version stands for the row.
Result<const CursorPeek*> DualCursorPeek::winner(IterationDirection dir) const {
  const bool m = mvcc_peek.is_candidate();
  const bool b = btree_peek.is_candidate();
  if (!m) return b ? &btree_peek : nullptr;
  if (!b) return &mvcc_peek;
  const std::weak_ordering c = QTRY(compare_row_keys(mvcc_peek.key, btree_peek.key));
  const bool take_btree = dir == IterationDirection::Forwards ? c > 0 : c < 0;
  return take_btree ? &btree_peek : &mvcc_peek;
}

Result<std::optional<DualCursorPeek::Winner>> DualCursorPeek::get_next(IterationDirection dir) const {
  const CursorPeek* w = QTRY(winner(dir));
  if (w == nullptr) return std::optional<Winner>();
  return std::optional<Winner>(Winner{w->key, w == &btree_peek, w->chain});
}

// ---- construction

Result<std::unique_ptr<MvccLazyCursor>> MvccLazyCursor::new_(std::shared_ptr<MvStore> db, uint64_t tx_id,
                                                             int64_t root_page,
                                                             std::shared_ptr<const IndexInfo> index_info,
                                                             std::unique_ptr<storage::BTreeCursor> btree_cursor) {
  if (!db || !btree_cursor) return Err(TolveError::internal("MVCC cursor needs a store and a B-tree cursor"));
  // The pager and the root are read out before the cursor is moved into make(), since afterwards
  // this pointer is empty.
  std::shared_ptr<storage::Pager> pager = btree_cursor->get_pager();
  const int64_t btree_root = btree_cursor->root_page();
  return make(std::move(db), tx_id, root_page, std::move(index_info), std::move(pager), btree_root,
              std::move(btree_cursor));
}

// No B-tree cursor is given here, so btree() opens one on first use. A cursor whose rows all come
// from the store may never need it.
Result<std::unique_ptr<MvccLazyCursor>> MvccLazyCursor::new_(std::shared_ptr<MvStore> db, uint64_t tx_id,
                                                             int64_t root_page,
                                                             std::shared_ptr<const IndexInfo> index_info,
                                                             std::shared_ptr<storage::Pager> pager,
                                                             int64_t btree_root) {
  if (!db || !pager) return Err(TolveError::internal("MVCC cursor needs a store and a pager"));
  return make(std::move(db), tx_id, root_page, std::move(index_info), std::move(pager), btree_root, nullptr);
}

Result<std::unique_ptr<MvccLazyCursor>> MvccLazyCursor::make(std::shared_ptr<MvStore> db, uint64_t tx_id,
                                                             int64_t root_page,
                                                             std::shared_ptr<const IndexInfo> index_info,
                                                             std::shared_ptr<storage::Pager> pager,
                                                             int64_t btree_root,
                                                             std::unique_ptr<storage::BTreeCursor> btree_cursor) {
  // Without a transaction entry the root page is looked up at the highest timestamp instead of at
  // a begin timestamp.
  uint64_t snapshot = database::kAllOnes;
  // The entry found here is the one the cursor keeps: each look-up pins the
  // map and counts the node.
  auto tx = db->txs.get(tx_id);
  if (tx) snapshot = tx->value().begin_ts;
  // The change count is read before the look-up. If the map changes between the two, the cursor
  // keeps the older count and unpark() looks the root up again; read afterwards, the count could
  // hide that change.
  const uint64_t changes = db->table_id_to_rootpage.changes();
  bool every_ts = false;
  auto id = db->try_get_table_id_from_root_page_at(root_page, snapshot, every_ts);
  if (!id) {
    // With passive checkpoints enabled, a root page that has no table id at this snapshot is
    // reported as a schema change. Otherwise it is an internal error.
    if (db->experimental_mvcc_passive_checkpoint) return Err(TolveError(TolveError::Kind::SchemaUpdated));
    return Err(TolveError::internal("Positive root page is not mapped to a table id: " + std::to_string(root_page)));
  }
  try {
    auto cursor = std::make_unique<MvccLazyCursor>(std::move(db), tx_id, *id, std::move(index_info), std::move(pager),
                                                   btree_root, std::move(btree_cursor));
    cursor->tx_ = std::move(tx);
    // This replaces the table id the constructor put there, so that unpark() can repeat the
    // look-up with the same root number the caller opened.
    cursor->opened_root_ = root_page;
    cursor->table_id_every_ts_ = every_ts;
    cursor->root_map_changes_ = changes;
    return cursor;
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
}

MvccLazyCursor::MvccLazyCursor(std::shared_ptr<MvStore> db, uint64_t tx_id, MVTableId table_id,
                               std::shared_ptr<const IndexInfo> index_info, std::shared_ptr<storage::Pager> pager,
                               int64_t btree_root, std::unique_ptr<storage::BTreeCursor> btree_cursor)
    : db_(std::move(db)),
      tx_id_(tx_id),
      table_id_(table_id),
      opened_root_(table_id.value),
      store_instance_(db_ ? db_->instance_id : 0),
      index_info_(std::move(index_info)),
      pager_(std::move(pager)),
      btree_root_(btree_root),
      btree_cursor_(std::move(btree_cursor)) {}

// Opens the B-tree cursor on demand and keeps it. An index cursor also needs the key description
// to compare records. The returned pointer is owned by this object and lasts until btree_cursor_
// is replaced or reset, as park() may do.
Result<storage::BTreeCursor*> MvccLazyCursor::btree() {
  if (!btree_cursor_) {
    btree_cursor_ = is_index() ? QTRY(storage::BTreeCursor::new_index(pager_, btree_root_, index_info_))
                               : QTRY(storage::BTreeCursor::new_(pager_, btree_root_));
  }
  return btree_cursor_.get();
}

namespace {

// The record buffer of the thread's last cursor: a statement opens its
// cursors anew on each run, and each would otherwise allocate a buffer (and
// its header's column list) for the first row it shows. One that grew past
// a few pages (a large row) goes back to the allocator instead.
struct SpareRecord {
  static constexpr size_t kMaxKept = 16384;
  ImmutableRecord record;
  bool held = false;
};

}  // namespace

MvccLazyCursor::~MvccLazyCursor() {
  // The buffer is handed on only if this cursor made one, the thread's slot is reachable and
  // empty, and the capacity is within kMaxKept. A second cursor destroyed while the slot is full
  // frees its own buffer. Invalidating first keeps the old row from showing up in the next cursor.
  if (record_made_) {
    if (SpareRecord* s = quarn_common::thread_slot<SpareRecord>();
        s && !s->held && reusable_record_.capacity() <= SpareRecord::kMaxKept) {
      reusable_record_.invalidate();
      s->record = std::move(reusable_record_);
      s->held = true;
    }
  }
  // Nobody else could allocate a rowid in the table again.
  if (creating_new_rowid_) (void)end_new_rowid();
  // The walks hold counted places in the store's maps: let go of them
  // before the store may go.
  index_shadow_finger_.reset();
  table_shadow_finger_.reset();
  index_iterator_.reset();
  table_iterator_.reset();
  tx_.reset();
}

// ---- between runs

bool MvccLazyCursor::park() {
  // A cursor in the middle of allocating a rowid cannot be parked, because the allocation has
  // still to be ended. The refusal comes before anything is changed, so the cursor remains usable
  // as it was.
  if (creating_new_rowid_) return false;
  // Parking drops the walks, the chain and the transaction entry, so an idle cursor keeps no
  // places in the store's maps. The fields below return to their starting values, and a
  // half-finished operation is not resumed afterwards.
  reset_sides();
  current_pos_.kind = CursorPosition::Kind::BeforeFirst;
  current_pos_.in_btree = false;
  current_pos_.chain.reset();
  current_pos_.row_id.table_id = MVTableId{};
  // A record key is replaced by the integer 0, which releases the shared index key. An integer key
  // holds nothing and can stay, since the position is no longer Loaded.
  if (current_pos_.row_id.row_id.index() != 0) current_pos_.row_id.row_id.emplace<0>(0);
  op_ = Op::None;
  move_state_ = MoveState::CheckNeedsAdvance;
  seek_state_ = SeekState::SeekBtree;
  seek_dir_ = IterationDirection::Forwards;
  btree_advance_state_.reset();
  shadow_finger_epoch_ = 0;
  table_finger_epoch_ = 0;
  // A buffer grown for a large row goes, as a dropped cursor's would.
  if (record_made_ && reusable_record_.capacity() > SpareRecord::kMaxKept) {
    reusable_record_ = ImmutableRecord();
    record_made_ = false;
  }
  reusable_record_.invalidate();
  record_version_ = 0;
  null_flag_ = false;
  count_state_ = CountState::Initial;
  count_ = 0;
  exact_seek_.reset();
  reseek_rowid_.reset();
  tx_.reset();
  // Neither is ever written through: parking fails only over a file
  // without its first page, and such a one is made again on need.
  if (btree_cursor_ && !btree_cursor_->park()) btree_cursor_.reset();
  if (fallback_btree_ && !fallback_btree_->park()) fallback_btree_.reset();
  return true;
}

// Binds a parked cursor to another transaction. The saved table id is reused when it holds at
// every timestamp and the root map has not changed; otherwise the root is looked up at the new
// transaction's snapshot. False means that this cursor does not fit and another must be opened.
bool MvccLazyCursor::unpark(uint64_t tx_id) {
  // An answer that holds at every snapshot stands while the map is as it
  // was; the transaction is then found when first asked for.
  if (!table_id_every_ts_ || db_->table_id_to_rootpage.changes() != root_map_changes_) {
    auto tx = db_->txs.get(tx_id);
    const uint64_t snapshot = tx ? tx->value().begin_ts : database::kAllOnes;
    // As in make(), the count is taken before the look-up, so a change that arrives in between
    // causes another look-up next time.
    const uint64_t changes = db_->table_id_to_rootpage.changes();
    bool every_ts = false;
    const std::optional<MVTableId> id = db_->try_get_table_id_from_root_page_at(opened_root_, snapshot, every_ts);
    // The same root number can stand for a different table at this snapshot. Nothing has been
    // assigned yet at this point, so a refused cursor still carries its old binding.
    if (!id || id->value != table_id_.value) return false;
    table_id_every_ts_ = every_ts;
    root_map_changes_ = changes;
    tx_ = std::move(tx);
  }
  tx_id_ = tx_id;
  return true;
}

// ---- small operations

Result<const IndexInfo*> MvccLazyCursor::get_index_info() const {
  if (!index_info_) return Err(TolveError::internal("get_index_info called on table cursor"));
  return index_info_.get();
}

const std::shared_ptr<storage::Pager>& MvccLazyCursor::get_pager() const { return pager_; }

io::IOStep<io::Unit> MvccLazyCursor::clear_btree() { return Err(not_implemented()); }
io::IOStep<io::Unit> MvccLazyCursor::btree_destroy() { return Err(not_implemented()); }
Result<void> MvccLazyCursor::set_has_record(bool) { return Err(not_implemented()); }
Result<bool> MvccLazyCursor::get_skip_advance() const { return Err(not_implemented()); }

// Moves only the B-tree cursor. The peeks and the current position are left alone, so the merged
// position does not follow. A table without a visible B-tree has nothing to move.
io::IOStep<io::Unit> MvccLazyCursor::seek_end() {
  if (!is_btree_allocated()) return io::io_done();
  return QTRY(btree())->seek_end();
}

std::string MvccLazyCursor::state_debug() const {
  static constexpr const char* kMove[] = {"AdvanceUnitialized", "CheckNeedsAdvance", "Advance"};
  static constexpr const char* kSeek[] = {"SeekBtree", "AdvanceBTree", "CheckRow"};
  const std::string move = kMove[static_cast<size_t>(move_state_)];
  switch (op_) {
    case Op::None: return "";
    case Op::Next: return "Next(" + move + ")";
    case Op::Prev: return "Prev(" + move + ")";
    case Op::Rewind: return "Rewind(Advance)";
    case Op::Exists: return "Exists(ExistsBtree)";
    case Op::Seek: break;
  }
  const std::string dir = seek_dir_ == IterationDirection::Forwards ? "Forwards" : "Backwards";
  // PickWinner is handled before the array access below, because kSeek has names for the three
  // B-tree stages only.
  if (seek_state_ == SeekState::PickWinner) return "Seek(PickWinner, " + dir + ")";
  return std::string("Seek(SeekBtree(") + kSeek[static_cast<size_t>(seek_state_)] + "), " + dir + ")";
}

// ---- the transaction and the B-tree side's existence

Result<const Transaction*> MvccLazyCursor::transaction() {
  // The cached entry saves a map look-up on each row. An entry that has been removed from the map
  // is dropped and searched for again by id, and it is an error if that finds none. The returned
  // pointer depends on tx_, so it must not be used after tx_ is reset.
  if (!tx_ || tx_->is_removed()) {
    tx_.reset();
    auto e = db_->txs.get(tx_id_);
    if (!e) return Err(TolveError::internal("transaction should exist in txs map"));
    tx_.emplace(std::move(*e));
  }
  return &tx_->value();
}

// Tells whether this transaction may read the table's B-tree at all. The answer is kept until
// reset_sides(), so one walk does not change its mind halfway when a checkpoint gives the table a
// root page.
bool MvccLazyCursor::is_btree_allocated() {
  if (btree_allocated_) return *btree_allocated_;
  uint64_t snapshot = database::kAllOnes;
  // If the transaction cannot be found, the snapshot and the log position stay at their maxima, so
  // neither of them rules out an entry.
  database::WalPos began{std::numeric_limits<uint32_t>::max(), database::kAllOnes};
  if (auto tx = transaction()) {
    snapshot = (*tx)->begin_ts;
    began = (*tx)->begin_wal_pos;
  }
  bool allocated = false;
  if (const std::optional<database::RootEntry> e = db_->table_id_to_rootpage.entry_of(table_id_)) {
    const database::RootEntry& r = *e;
    const database::WalPos at{r.checkpoint_seq, r.frame};
    // Both fields at their maximum mark an entry that has no log position yet. It needs its own
    // test, because the same pair equals the default for began and would pass the comparison
    // below.
    const bool placed = !(r.checkpoint_seq == std::numeric_limits<uint32_t>::max() && r.frame == database::kAllOnes);
    // The root must be valid at the snapshot and written no later than the position where the
    // transaction began. With valid_from 10 and valid_until 20, snapshots 10 to 19 pass and 20
    // does not. The open end is tested separately because a snapshot of kAllOnes is not below
    // kAllOnes.
    allocated = r.root_page.has_value() && placed && r.valid_from <= snapshot &&
                (r.valid_until == database::kAllOnes || snapshot < r.valid_until) && at <= began;
  }
  btree_allocated_ = allocated;
  return allocated;
}

// ---- the store side

void MvccLazyCursor::reset_sides() {
  // Returns both sides of the merge to the unloaded state without touching op_ or the current
  // position, which the callers set themselves. Uninitialized peeks are what later makes
  // advance_btree() position the B-tree cursor instead of stepping it.
  table_iterator_.reset();
  index_iterator_.reset();
  dual_peek_.mvcc_peek.clear();
  dual_peek_.btree_peek.clear();
  index_shadow_finger_.reset();
  table_shadow_finger_.reset();
  btree_allocated_.reset();
  tie_ = false;
  btree_behind_ = false;
  single_key_range_ = false;
}

Result<void> MvccLazyCursor::build_mvcc_iterator(IterationDirection dir) {
  const bool backward = dir == IterationDirection::Backwards;
  try {
    if (is_index()) {
      // An index the store holds no rows for gets a map here, so the walk has something to run
      // over and simply finds no rows.
      auto map = db_->get_or_create_index_rows(table_id_);
      if (!map) return Err(TolveError(TolveError::Kind::OutOfMemory));
      const IndexMap& inner = map->value();
      // The map entry is stored beside the range, because the range walks inside that map and must
      // not outlive it.
      index_iterator_.reset(new IndexIterator{*map, inner.iter(), backward});
      return {};
    }
    using B = skiplist::Bound<RowID>;
    // Rows of all tables share one ordered map, sorted by table id before rowid. Each range below
    // is bounded only on the side where the walk starts; advance_mvcc_iterator() ends it when the
    // table id changes.
    const RowID first{table_id_, std::numeric_limits<int64_t>::min()};
    const RowID last{table_id_, std::numeric_limits<int64_t>::max()};
    if (!backward) {
      database::MvStore::RowsCursor::replace(table_iterator_, db_->rows.range(B::included(first), B::unbounded()), false);
    } else {
      database::MvStore::RowsCursor::replace(table_iterator_, db_->rows.range(B::unbounded(), B::included(last)), true);
    }
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

// Moves the store side to its next row that the transaction can see and records it in the store
// peek, or marks that side Exhausted. The B-tree side is not touched. build_mvcc_iterator() or a
// seek must have set up the walk first.
Result<void> MvccLazyCursor::advance_mvcc_iterator() {
  if (is_index()) {
    if (!index_iterator_)
      return Err(TolveError::internal(
          "mv_store_iterator must be initialized when calling get_row_id_for_index_in_direction"));
    const Transaction* tx = QTRY(transaction());
    auto id = QTRY(db_->find_next_visible_index_row(*tx, index_iterator_->range, index_iterator_->backward));
    dual_peek_.mvcc_peek = id ? CursorPeek::candidate(RowKey{std::move(*id)}) : CursorPeek::exhausted();
    return {};
  }
  if (!table_iterator_)
    return Err(
        TolveError::internal("mv_store_iterator must be initialized when calling get_row_id_for_table_in_direction"));
  const Transaction* tx = QTRY(transaction());
  while (auto e = table_iterator_->step()) {
    // The walk has run into a neighbouring table's rows, so this table has no more in this
    // direction.
    if (e->key().table_id != table_id_) break;
    auto found = QTRY(db_->find_last_visible_version(*tx, *e));
    if (found) {
      // The chain is kept with the key, so current_row() can read the row without searching the
      // store again. Rows with no visible version never get here and the loop passes over them.
      dual_peek_.mvcc_peek.set_candidate(std::move(found->first.row_id), std::move(found->second));
      return {};
    }
  }
  dual_peek_.mvcc_peek = CursorPeek::exhausted();
  return {};
}

// ---- the B-tree side

Result<std::optional<RowKey>> MvccLazyCursor::get_btree_current_key() {
  storage::BTreeCursor* b = QTRY(btree());
  if (!is_index()) {
    int64_t r = 0;
    // The quick path takes a rowid the B-tree cursor can give at once. Only when that fails does
    // the read below drive I/O.
    if (b->stored_rowid(r)) return std::optional<RowKey>(r);
    // The one read that waits in place: a key asked for mid-merge has no
    // step of its own to resume.
    auto rowid = io::drive(*pager_->io(), [&] { return b->rowid(); });
    if (!rowid) return Err(std::move(rowid).error());
    if (!rowid->value()) return std::optional<RowKey>();
    return std::optional<RowKey>(*rowid->value());
  }
  auto rec = io::drive(*pager_->io(), [&] { return b->record(); });
  if (!rec) return Err(std::move(rec).error());
  const ImmutableRecord* r = rec->value();
  if (r == nullptr) return std::optional<RowKey>();
  std::vector<uint8_t> copy;
  try {
    // The key must own its bytes, because it stays in the peek while the B-tree cursor moves on to
    // other records.
    copy.assign(r->get_payload().begin(), r->get_payload().end());
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  SharedIndexKey key = QTRY(database::SortableIndexKey::create(ImmutableRecord::from_payload(std::move(copy)), index_info_));
  return std::optional<RowKey>(std::move(key));
}

Result<bool> MvccLazyCursor::btree_row_is_valid(const RowKey& key) {
  // A row that never had a chain has no version to shadow it.
  if (key.index() == 0 && !db_->may_have_row_chain(table_id_, std::get<0>(key))) return true;
  const Transaction* tx = QTRY(transaction());
  return db_->query_btree_version_is_valid(*tx, table_id_, is_index(), key, true);
}

// Checks rising rowids against the chains with one walk instead of a search per row. With chains
// at 4 and 9, row 3 is valid because 4 is already past it, row 4 is decided by its chain, and row
// 5 moves the walk on to 9 and is valid. The walk cannot go back, so a smaller rowid needs a new
// one, which reset_sides() forces.
Result<bool> MvccLazyCursor::table_row_is_valid_forward(int64_t rowid) {
  const Transaction* tx = QTRY(transaction());
  const uint64_t epoch = db_->rows_epoch.load(std::memory_order_acquire);
  // A changed epoch discards the walk, and it is rebuilt below starting from the rowid now asked
  // for. The earlier chains need no second visit, since the B-tree side has already passed them.
  if (epoch != table_finger_epoch_) {
    table_shadow_finger_.reset();
    table_finger_epoch_ = epoch;
  }
  if (!table_shadow_finger_) {
    using B = skiplist::Bound<RowID>;
    try {
      table_shadow_finger_.reset(new TableShadowFinger{
          db_->rows.range(B::included(RowID{table_id_, rowid}),
                          B::included(RowID{table_id_, std::numeric_limits<int64_t>::max()})),
          std::nullopt});
    } catch (const std::bad_alloc&) {
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    table_shadow_finger_->advance();
  }
  TableShadowFinger& f = *table_shadow_finger_;
  while (f.at) {
    const int64_t at = f.at->key().rowid;
    if (at < rowid) {
      f.advance();
      continue;
    }
    if (at > rowid) return true;
    // The walk stays on this chain instead of moving past it, so asking again about the same rowid
    // gives an answer from the same chain.
    return db_->btree_row_valid_against_chain(*tx, *f.at->value(), true);
  }
  return true;
}

// The index version follows the same plan as the table one, but it walks the index's own map and
// compares record keys. It too expects keys in rising order; going backwards, advance_btree() uses
// btree_row_is_valid() instead.
Result<bool> MvccLazyCursor::btree_row_is_valid_forward(const RowKey& key) {
  if (!is_index()) {
    if (key.index() != 0) return Err(TolveError::internal("RowKey is not an integer"));
    return table_row_is_valid_forward(std::get<0>(key));
  }
  if (key.index() != 1) return Err(TolveError::internal("Index reads must have a record row_id"));
  const SharedIndexKey& k = std::get<1>(key);
  const uint64_t epoch = db_->index_rows_epoch.load(std::memory_order_acquire);
  if (epoch != shadow_finger_epoch_) {
    index_shadow_finger_.reset();
    shadow_finger_epoch_ = epoch;
  }
  if (!index_shadow_finger_) {
    try {
      index_shadow_finger_.reset(new IndexShadowFinger());
      if (auto map = db_->index_rows.get(table_id_)) {
        using B = skiplist::Bound<SharedIndexKey>;
        const IndexMap& inner = map->value();
        // The map entry is stored before the range that walks it, to keep the map in place for as
        // long as the walk exists.
        index_shadow_finger_->map.emplace(*map);
        index_shadow_finger_->range.emplace(inner.range(B::included(k), B::unbounded()));
      }
    } catch (const std::bad_alloc&) {
      // A partly built walk must go, or the next call would find it present and use it without its
      // range.
      index_shadow_finger_.reset();
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    index_shadow_finger_->advance();
  }
  IndexShadowFinger& f = *index_shadow_finger_;
  while (f.key) {
    auto c = f.key->compare(*k);
    if (!c) return Err(TolveError::internal("Failed to compare IndexKeys"));
    if (*c < 0) {
      f.advance();
      continue;
    }
    if (*c > 0) return true;
    const Transaction* tx = QTRY(transaction());
    return db_->btree_row_valid_against_chain(*tx, *f.chain, true);
  }
  return true;
}

// Brings the B-tree side to its next row that no store version hides, or marks it Exhausted. A
// call that has to wait for I/O returns early and must be repeated with the same arguments;
// btree_advance_state_ then leads back to the step that was waiting.
io::IOStep<io::Unit> MvccLazyCursor::advance_btree(IterationDirection dir, bool initialize) {
  const bool forward = dir == IterationDirection::Forwards;
  for (;;) {
    if (!btree_advance_state_) {
      if (!is_btree_allocated()) {
        dual_peek_.btree_peek = CursorPeek::exhausted();
        return io::io_done();
      }
      // An Uninitialized peek means that the B-tree cursor has no place yet, so it goes to the
      // first or last row and that row itself is checked. In the other case its present row has
      // been used and it must step first.
      if (initialize && dual_peek_.btree_peek.kind == CursorPeek::Kind::Uninitialized) {
        storage::BTreeCursor* b = QTRY(btree());
        if (forward) {
          QTRY_IO(b->rewind());
        } else {
          QTRY_IO(b->last());
        }
        btree_advance_state_ = BtreeAdvanceState::CheckCurrent;
      } else {
        btree_advance_state_ = BtreeAdvanceState::StepBtree;
      }
    }
    switch (*btree_advance_state_) {
      case BtreeAdvanceState::CheckCurrent:
      case BtreeAdvanceState::CheckStepped: {
        std::optional<RowKey> key = QTRY(get_btree_current_key());
        if (!key) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          btree_advance_state_.reset();
          return io::io_done();
        }
        // Forward walks can use the moving finger because their keys only rise. Backward walks
        // look each key up separately.
        const bool valid = forward ? QTRY(btree_row_is_valid_forward(*key)) : QTRY(btree_row_is_valid(*key));
        if (valid) {
          dual_peek_.btree_peek.set_candidate(std::move(*key));
          btree_advance_state_.reset();
          return io::io_done();
        }
        // The row is hidden from this transaction by a store version, so the loop goes on to the
        // next one. A long run of hidden rows is passed within a single call unless I/O interrupts
        // it.
        btree_advance_state_ = BtreeAdvanceState::StepBtree;
        break;
      }
      case BtreeAdvanceState::StepBtree: {
        storage::BTreeCursor* b = QTRY(btree());
        if (forward) {
          QTRY_IO(b->next());
        } else {
          QTRY_IO(b->prev());
        }
        if (!b->has_record()) {
          dual_peek_.btree_peek = CursorPeek::exhausted();
          btree_advance_state_.reset();
          return io::io_done();
        }
        // The state changes only after the move has finished. If the move waits, the repeated call
        // enters StepBtree again and completes that same move; if the check ran first, it would
        // see the old row.
        btree_advance_state_ = BtreeAdvanceState::CheckStepped;
        break;
      }
    }
  }
}

// ---- the merge

Result<void> MvccLazyCursor::refresh_current_position(IterationDirection dir) {
  // Turns the two peeks into the current position, so both must be settled for this direction
  // beforehand. It moves neither side.
  const CursorPeek* w = QTRY(dual_peek_.winner(dir));
  tie_ = false;
  if (w == nullptr) {
    // Running out leaves the position at the far end for the direction, which is the value step()
    // treats as its stop. Further steps the same way therefore do nothing.
    current_pos_.kind =
        dir == IterationDirection::Forwards ? CursorPosition::Kind::End : CursorPosition::Kind::BeforeFirst;
    current_pos_.in_btree = false;
    current_pos_.chain.reset();
    return {};
  }
  const bool in_btree = w == &dual_peek_.btree_peek;
  // Equal keys on both sides (a version and the B-tree row it should have
  // shadowed, changed under the merge by a concurrent commit): the row
  // shows once, and the step from it moves both sides.
  if (!in_btree && dual_peek_.btree_peek.is_candidate()) {
    tie_ = QTRY(compare_row_keys(w->key, dual_peek_.btree_peek.key)) == 0;
  }
  current_pos_.kind = CursorPosition::Kind::Loaded;
  current_pos_.row_id.table_id = table_id_;
  current_pos_.row_id.row_id = w->key;
  current_pos_.in_btree = in_btree;
  current_pos_.chain = w->chain;
  return {};
}

io::IOStep<io::Unit> MvccLazyCursor::rewind() { return rewind_or_last(IterationDirection::Forwards); }
io::IOStep<io::Unit> MvccLazyCursor::last() { return rewind_or_last(IterationDirection::Backwards); }

// Starts a walk from either end. Both directions use Op::Rewind while waiting, so a repeated call
// skips reset_sides() and keeps the progress of the B-tree side. The store side is loaded
// afterwards, in one go, since it needs no I/O.
io::IOStep<io::Unit> MvccLazyCursor::rewind_or_last(IterationDirection dir) {
  const bool forward = dir == IterationDirection::Forwards;
  null_flag_ = false;
  if (op_ == Op::None) {
    reset_sides();
    op_ = Op::Rewind;
  } else if (op_ != Op::Rewind) {
    return Err(TolveError::internal(std::string(forward ? "invalid rewind state" : "invalid last state") +
                                    " | state=" + state_debug()));
  }
  QTRY_IO(advance_btree(dir, true));
  // Only the B-tree step resumes; whatever fails below starts over.
  op_ = Op::None;
  reusable_record_.invalidate();
  current_pos_ = CursorPosition{forward ? CursorPosition::Kind::BeforeFirst : CursorPosition::Kind::End, {}, false,
                                nullptr};
  QTRY_VOID(build_mvcc_iterator(dir));
  QTRY_VOID(advance_mvcc_iterator());
  QTRY_VOID(refresh_current_position(dir));
  reusable_record_.invalidate();
  return io::io_done();
}

io::IOStep<io::Unit> MvccLazyCursor::next() { return step(IterationDirection::Forwards); }
io::IOStep<io::Unit> MvccLazyCursor::prev() { return step(IterationDirection::Backwards); }

// Moves one row in the merged order. Only the side that supplied the current row advances. With 5
// and 9 in the store and 7 in the B-tree, leaving 5 brings the store to 9 while 7 waits and wins;
// leaving 7 moves just the B-tree, and 9 follows.
io::IOStep<io::Unit> MvccLazyCursor::step(IterationDirection dir) {
  const bool forward = dir == IterationDirection::Forwards;
  const Op mine = forward ? Op::Next : Op::Prev;
  // After a seek limited to one key, the sides hold nothing to step to, so the step becomes a new
  // seek from the current rowid: from row 10, next seeks above 10 and prev below 10. The rowid is
  // saved because the seek may wait and the position may change before it resumes.
  if (op_ == Op::None && single_key_range_ && current_pos_.loaded() && current_pos_.row_id.row_id.index() == 0) {
    reseek_rowid_ = std::get<0>(current_pos_.row_id.row_id);
  }
  if (reseek_rowid_) {
    auto r = seek(SeekKey::table_rowid(*reseek_rowid_), forward ? SeekOp::gt() : SeekOp::lt());
    if (r && r->is_io()) return std::move(r->completions());
    // The saved rowid is cleared on success and on failure, so that the next step does not repeat
    // an old seek. While I/O is pending it stays, which is how a repeated call finds its way back
    // here.
    reseek_rowid_.reset();
    if (!r) return Err(std::move(r).error());
    return io::io_done();
  }
  if (op_ == Op::None) {
    const bool fresh = dual_peek_.mvcc_peek.kind == CursorPeek::Kind::Uninitialized &&
                       dual_peek_.btree_peek.kind == CursorPeek::Kind::Uninitialized;
    const auto start = forward ? CursorPosition::Kind::BeforeFirst : CursorPosition::Kind::End;
    if (fresh && current_pos_.kind == start) {
      // Nothing loaded since the last reset: load both sides for this
      // direction first (next on a fresh cursor is a rewind).
      if (!table_iterator_ && !index_iterator_) QTRY_VOID(build_mvcc_iterator(dir));
      QTRY_VOID(advance_mvcc_iterator());
      move_state_ = MoveState::AdvanceUninitialized;
    } else {
      move_state_ = MoveState::CheckNeedsAdvance;
    }
    op_ = mine;
  } else if (op_ != mine) {
    return Err(TolveError::internal(std::string(forward ? "invalid next state" : "invalid prev state") +
                                    " | state=" + state_debug()));
  }
  if (move_state_ == MoveState::AdvanceUninitialized) {
    QTRY_IO(advance_btree(dir, true));
    move_state_ = MoveState::CheckNeedsAdvance;
  }
  if (move_state_ == MoveState::CheckNeedsAdvance) {
    const auto stop = forward ? CursorPosition::Kind::End : CursorPosition::Kind::BeforeFirst;
    // Already past the last row in this direction. The operation ends without touching either
    // side, so the position holds.
    if (current_pos_.kind == stop) {
      op_ = Op::None;
      return io::io_done();
    }
    // After a fresh start the position is not loaded yet, so neither side moves again and the
    // first row is not skipped.
    if (current_pos_.loaded()) {
      if (!current_pos_.in_btree) {
        if (dual_peek_.mvcc_peek.kind != CursorPeek::Kind::Exhausted) {
          if (auto r = advance_mvcc_iterator(); !r) {
            op_ = Op::None;
            return Err(std::move(r).error());
          }
        }
        // The B-tree side moves as well when it holds the same key, which would otherwise be shown
        // a second time, or when it was left behind and has still to be brought up to the current
        // position.
        if (tie_ || btree_behind_) move_state_ = MoveState::Advance;
      } else if (dual_peek_.btree_peek.kind != CursorPeek::Kind::Exhausted) {
        move_state_ = MoveState::Advance;
      }
    }
  }
  if (move_state_ == MoveState::Advance) {
    // The store side has moved by now, and move_state_ stays at Advance, so a call repeated after
    // I/O continues here without moving the store side twice.
    QTRY_IO(advance_btree(dir, true));
    btree_behind_ = false;
  }
  // The operation is closed before the position is worked out, so a failed key comparison does not
  // leave the cursor stuck in a pending step.
  op_ = Op::None;
  QTRY_VOID(refresh_current_position(dir));
  reusable_record_.invalidate();
  return io::io_done();
}

// Counts by walking all visible rows, since neither side alone knows the merged total. Three rows
// take one rewind and three calls of next: the count reaches 3, then the position is no longer
// loaded and 3 is returned. The cursor is left past its last row.
io::IOStep<size_t> MvccLazyCursor::count() {
  for (;;) {
    io::IOStep<io::Unit> r = io::io_done();
    switch (count_state_) {
      case CountState::Initial:
        count_ = 0;
        // The state moves to Rewind before the call, so a repeat after I/O continues the rewind.
        // The running count lives in count_ for the same reason, and a failure puts the state back
        // to Initial.
        count_state_ = CountState::Rewind;
        r = rewind();
        break;
      case CountState::Rewind: r = rewind(); break;
      case CountState::Next: r = next(); break;
    }
    if (!r) {
      count_state_ = CountState::Initial;
      return Err(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
    if (!current_pos_.loaded()) {
      count_state_ = CountState::Initial;
      return count_;
    }
    ++count_;
    count_state_ = CountState::Next;
  }
}

// ---- the current row

io::IOStep<std::optional<int64_t>> MvccLazyCursor::rowid() {
  if (null_flag_ || !current_pos_.loaded()) return std::optional<int64_t>();
  const RowKey& key = current_pos_.row_id.row_id;
  if (key.index() == 0) return std::optional<int64_t>(std::get<0>(key));
  if (!is_index()) return Err(TolveError::internal("RowKey::Record requires Index cursor type"));
  if (!index_info_->has_rowid)
    return Err(TolveError(TolveError::Kind::ParseError, "Indexes without rowid are not supported in MVCC"));
  // An index record carries the table's rowid as its last column, so an entry ('abc', 42) gives
  // 42. A last value that is missing or not an integer is an error, not an empty result.
  auto last = QTRY(record::last_value(std::get<1>(key)->payload()));
  if (!last || !last->is_integer())
    return Err(TolveError(TolveError::Kind::ParseError, "Failed to parse rowid from index record"));
  return std::optional<int64_t>(last->as_integer());
}

io::IOStep<const ImmutableRecord*> MvccLazyCursor::record() {
  if (null_flag_ || !current_pos_.loaded()) return static_cast<const ImmutableRecord*>(nullptr);
  if (current_pos_.in_btree) return QTRY(btree())->record();
  const ImmutableRecord* r = QTRY(current_row());
  // Null here means that no version in the store is visible any more, although the merge chose
  // one. The row may still be in the B-tree, so that is tried before the row is reported as
  // absent.
  if (r == nullptr) r = QTRY(row_left_the_store());
  return r;
}

Result<void> MvccLazyCursor::copy_into_record(std::span<const uint8_t> payload) {
  if (!record_made_) {
    if (SpareRecord* s = quarn_common::thread_slot<SpareRecord>(); s && s->held) {
      // Taking the spare buffer clears held, so two cursors of one thread never share it. Later
      // rows of this cursor reuse the same buffer.
      reusable_record_ = std::move(s->record);
      s->held = false;
    } else {
      reusable_record_ = QTRY(ImmutableRecord::create(1024));
    }
    record_made_ = true;
  }
  // The version mark is cleared before the bytes change. If the copy fails, current_row() cannot
  // mistake the buffer for a row it read earlier.
  record_version_ = 0;
  reusable_record_.invalidate();
  return reusable_record_.start_serialization(payload);
}

Result<const ImmutableRecord*> MvccLazyCursor::current_row() {
  const RowID& id = current_pos_.row_id;
  // Without a chain from the merge, the row is searched for in the store by its id. The copy made
  // this way has no version mark, so it is made anew on each call.
  if (!current_pos_.chain) {
    auto row = QTRY(db_->read_from_table_or_index(tx_id_, id, is_index(), table_id_));
    if (!row) return static_cast<const ImmutableRecord*>(nullptr);
    QTRY_VOID(copy_into_record(QTRY(row->payload())));
    return &reusable_record_;
  }
  auto found = transaction();
  if (!found) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(tx_id_)));
  const Transaction& tx = **found;
  const database::TransactionState s = QTRY(tx.state.load());
  if (s.kind != database::TransactionState::Kind::Active)
    return Err(TolveError::internal("transaction " + std::to_string(tx_id_) + " is not active: " + s.text()));
  const database::VersionChain& chain = *current_pos_.chain;
  // The lock is held until the bytes are copied, because the payload belongs to the chain and
  // other transactions may change the chain. The record handed out refers to the copy, so it can
  // be used after the lock is released.
  std::shared_lock lock(chain.lock);
  // The search runs from the back of the chain and stops at the first version the transaction can
  // see.
  for (auto v = chain.versions.rbegin(); v != chain.versions.rend(); ++v) {
    if (!QTRY(database::is_visible_to(*v, tx, db_->txs, db_->finalized_tx_states))) continue;
    // A move of the cursor empties the record; one still filled from this
    // version holds its row.
    if (v->id != 0 && v->id == record_version_ && !reusable_record_.is_invalidated()) return &reusable_record_;
    QTRY_VOID(copy_into_record(QTRY(v->row.payload())));
    // Set only after a successful copy. A version whose id is 0 leaves the mark at 0, its value
    // for no version, and is therefore copied again on each read.
    record_version_ = v->id;
    return &reusable_record_;
  }
  return static_cast<const ImmutableRecord*>(nullptr);
}

// The version the store side decided on has gone. Collection frees a
// version that a live transaction sees only once every live reader's B-tree
// holds it, so the transaction's row is now the B-tree's (a version its own
// savepoint took back leaves the B-tree row as its view too).
Result<const ImmutableRecord*> MvccLazyCursor::row_left_the_store() {
  const RowID& id = current_pos_.row_id;
  // With no B-tree in view of this transaction there is no second place to look, so the row is
  // gone.
  if (!is_btree_allocated()) return static_cast<const ImmutableRecord*>(nullptr);
  const Transaction* tx = QTRY(transaction());
  // A deletion of the transaction's own (through another cursor) or one it
  // must respect keeps the row hidden.
  if (!QTRY(db_->query_btree_version_is_valid(*tx, table_id_, is_index(), id.row_id)))
    return static_cast<const ImmutableRecord*>(nullptr);
  // A cursor of its own, so that the merge's B-tree side keeps its place;
  // its read waits in place, as this path is rare.
  const std::shared_ptr<storage::Pager>& pager = pager_;
  // The extra cursor is kept for later calls and opens the same root as the main one. The record
  // returned at the end belongs to it, not to reusable_record_.
  if (!fallback_btree_) {
    fallback_btree_ = is_index() ? QTRY(storage::BTreeCursor::new_index(pager, btree_root_, index_info_))
                                 : QTRY(storage::BTreeCursor::new_(pager, btree_root_));
  }
  storage::BTreeCursor& c = *fallback_btree_;
  if (!is_index()) {
    const int64_t* rowid = std::get_if<int64_t>(&id.row_id);
    if (rowid == nullptr) return Err(TolveError::internal("RowKey is not an integer"));
    // Besides testing for the row, this places the cursor on it, which the read at the end relies
    // on.
    if (!QTRY(io::block_on(*pager->io(), [&] { return c.exists(*rowid); })))
      return static_cast<const ImmutableRecord*>(nullptr);
  } else {
    const SharedIndexKey* key = std::get_if<SharedIndexKey>(&id.row_id);
    if (key == nullptr) return Err(TolveError::internal("Index reads must have a record row_id"));
    std::vector<uint8_t> copy;
    try {
      // The seek needs a record of its own, so the key's bytes are copied; the shared key stays as
      // it is for the current position.
      copy.assign((*key)->payload().begin(), (*key)->payload().end());
    } catch (const std::bad_alloc&) {
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    const ImmutableRecord rec = ImmutableRecord::from_payload(std::move(copy));
    const SeekResult found =
        QTRY(io::block_on(*pager->io(), [&] { return c.seek(SeekKey::index_key(rec), SeekOp::ge(true)); }));
    // Only an exact match counts. Landing on a neighbouring entry would return another row's
    // record.
    if (found != SeekResult::Found) return static_cast<const ImmutableRecord*>(nullptr);
  }
  return io::block_on(*pager->io(), [&] { return c.record(); });
}

}  // namespace quarn_core::mvcc::cursor
