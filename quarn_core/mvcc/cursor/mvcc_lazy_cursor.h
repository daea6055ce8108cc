#pragma once
// MvccLazyCursor: a table or index cursor of a transaction in the
// multi-version mode. It shows one ordered sequence of rows drawn from two
// sides: the version store (rows some transaction wrote since the last
// checkpoint, each shown as the version the transaction sees) and the
// table's B-tree (everything untouched since then), read through a
// BTreeCursor on the same root page that the cursor owns. The B-tree side
// exists only when the table has a B-tree at the transaction's snapshot: a
// table created in this mode and not yet checkpointed is read from the
// store alone.
//
// The merge. Each side keeps one candidate (its peek): the next key in the
// walk's direction that the side may show. A store candidate has a version
// visible to the transaction; a B-tree candidate is a key that neither the
// transaction's own visible version nor an ending the transaction must
// respect hides. The cursor stands on the smaller candidate (the larger
// backwards), the store winning equal keys (a tie: the row shows once and
// the step from it moves both sides), and a step moves only the side whose
// row was consumed; nothing is read ahead.
//
// Why another transaction's visible version does not hide the B-tree row:
// beside a passive checkpoint, collection may free a version that every
// live transaction sees as the row's only current one, once every live
// reader's B-tree holds it. A side keeps what it decided across calls,
// without the chain's lock, so each side must decide in a way the free
// cannot contradict. The B-tree side's decision on such a key is the same
// with the version (a tie, which the store wins) and without it (its own
// row, with the same content): it never steps past the key while the store
// side has yet to reach it. The store side's decision stands on the key
// too; when the version it decided on has gone by the time the row is
// read, the row is read from the B-tree (row_left_the_store), which holds
// it. A transaction's own versions, which nothing frees while it runs,
// still hide the B-tree row, so that a row it rewrote ahead of a scan is
// not shown with its old content.
//
// States. current_pos: BeforeFirst -> Loaded or End (rewind, next,
// forward seeks), Loaded or BeforeFirst (last, prev, backward seeks).
// state: absent between operations; an operation that waits for B-tree I/O
// returns I/O pending with its step stored, and the caller calls the same
// operation again (with the same arguments) until it completes before it
// uses the cursor otherwise. rewind, last and seek reset both sides; next
// and prev continue from the peeks in the direction the store side was
// built with (rewind, forward seeks: ascending; last, backward seeks:
// descending), so a backward walk opens with last or a backward seek.
//
// Errors are values: a broken invariant (an unknown transaction, a
// foreign state, keys that cannot be compared) is an internal error that
// abandons the statement; nothing here stops the process.
//
// The operations carry the names and results of BTreeCursor's, so that
// whatever drives one drives the other. One cursor is used by one thread at
// a time and holds no lock between calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/key_info.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/result.h"
#include "quarn_core/seek.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
struct BTreeKey;
}  // namespace quarn_core::storage

namespace quarn_core::mvcc::cursor {

enum class IterationDirection : uint8_t { Forwards, Backwards };

// Where the cursor stands.
struct CursorPosition {
  enum class Kind : uint8_t { BeforeFirst, Loaded, End };
  Kind kind = Kind::BeforeFirst;
  // Loaded only: the row, whether the B-tree side supplied it, and its
  // chain when the store side supplied it from its walk.
  database::RowID row_id;
  bool in_btree = false;
  database::SharedVersionChain chain;

  bool loaded() const { return kind == Kind::Loaded; }
  // BeforeFirst, End, Loaded { row_id: RowID { .. }, in_btree: false }
  std::string debug() const;
};

// The next candidate of one side.
struct CursorPeek {
  enum class Kind : uint8_t { Uninitialized, Candidate, Exhausted };
  Kind kind = Kind::Uninitialized;
  database::RowKey key;
  database::SharedVersionChain chain;  // store side only

  bool is_candidate() const { return kind == Kind::Candidate; }
  static CursorPeek candidate(database::RowKey k, database::SharedVersionChain c = nullptr) {
    return {Kind::Candidate, std::move(k), std::move(c)};
  }
  static CursorPeek exhausted() { return {Kind::Exhausted, {}, nullptr}; }
  // The same as assigning candidate(k, c), in place (the merge's hot path).
  void set_candidate(database::RowKey k, database::SharedVersionChain c = nullptr) {
    kind = Kind::Candidate;
    key = std::move(k);
    chain = std::move(c);
  }
  // The same as assigning a fresh peek, in place: only what holds a count
  // is let go (every seek and every park does this for both sides).
  void clear() {
    kind = Kind::Uninitialized;
    chain.reset();
    if (key.index() != 0) key.emplace<0>(0);
  }
};

struct DualCursorPeek {
  CursorPeek mvcc_peek;
  CursorPeek btree_peek;

  struct Winner {
    database::RowKey key;
    bool in_btree = false;
    database::SharedVersionChain chain;
  };
  // The candidate the cursor stands on next, neither peek consumed: the
  // smaller key forwards, the larger backwards, the store side on equal
  // keys. InternalError "Failed to compare IndexKeys" for keys that cannot
  // be compared.
  Result<std::optional<Winner>> get_next(IterationDirection dir) const;
  // The winning peek itself, or null for no winner.
  Result<const CursorPeek*> winner(IterationDirection dir) const;
};

// Orders two keys of one cursor: integers as signed numbers, index keys by
// their order, an integer before an index key.
Result<std::weak_ordering> compare_row_keys(const database::RowKey& a, const database::RowKey& b);

class MvccLazyCursor {
 public:
  // Made and dropped once per statement: the thread's spare block serves it.
  static void* operator new(size_t size) { return SpareBlock<MvccLazyCursor>::take(size); }
  static void operator delete(void* block, size_t size) { SpareBlock<MvccLazyCursor>::give(block, size); }

  // The cursor of transaction `tx_id` on root page `root_page` (negative:
  // a table created in this mode), with `index_info` for an index.
  // SchemaUpdated when the root page maps to no table at the transaction's
  // snapshot and the store checkpoints passively; otherwise that is an
  // internal error.
  static Result<std::unique_ptr<MvccLazyCursor>> new_(std::shared_ptr<database::MvStore> db, uint64_t tx_id,
                                                      int64_t root_page,
                                                      std::shared_ptr<const IndexInfo> index_info,
                                                      std::unique_ptr<storage::BTreeCursor> btree_cursor);
  // The same with the B-tree side's cursor (on `btree_root` of `pager`)
  // made when the side is first positioned: a statement that reaches its
  // rows through the store alone (an UPDATE by rowid of rows with versions)
  // makes none.
  static Result<std::unique_ptr<MvccLazyCursor>> new_(std::shared_ptr<database::MvStore> db, uint64_t tx_id,
                                                      int64_t root_page,
                                                      std::shared_ptr<const IndexInfo> index_info,
                                                      std::shared_ptr<storage::Pager> pager, int64_t btree_root);

  // `btree_cursor` may be null: one on `btree_root` of `pager` is made on
  // first need.
  MvccLazyCursor(std::shared_ptr<database::MvStore> db, uint64_t tx_id, database::MVTableId table_id,
                 std::shared_ptr<const IndexInfo> index_info, std::shared_ptr<storage::Pager> pager,
                 int64_t btree_root, std::unique_ptr<storage::BTreeCursor> btree_cursor);
  MvccLazyCursor(const MvccLazyCursor&) = delete;
  MvccLazyCursor& operator=(const MvccLazyCursor&) = delete;
  ~MvccLazyCursor();

  // ---- between runs of the statement that opened it
  // Takes the cursor out of use until that statement runs again: what it
  // holds counted in the store (its transaction's entry, the walks, the
  // fingers) goes, its B-tree cursors are parked, and only what names its
  // tree and its record buffer stay. Nothing reads the store while it is
  // parked, so the store may go meanwhile. False, the cursor unchanged,
  // while it holds the table's rowid allocator.
  bool park();
  // Whether a parked cursor serves an open of `root_page` in `store`, its
  // B-tree side on `btree_root` of `pager`. The store is known by its
  // instance too: another one made where a gone one was is not the same.
  bool parked_fits(const database::MvStore* store, int64_t root_page, const storage::Pager* pager,
                   int64_t btree_root) const {
    return db_.get() == store && store->instance_id == store_instance_ && opened_root_ == root_page &&
           pager_.get() == pager && btree_root_ == btree_root;
  }
  // Takes a parked cursor back for transaction `tx_id`: true when its root
  // page still maps to its table at the transaction's snapshot, false, the
  // cursor still parked, otherwise.
  bool unpark(uint64_t tx_id);

  // ---- movement
  io::IOStep<io::Unit> rewind();
  io::IOStep<io::Unit> last();
  io::IOStep<io::Unit> next();
  io::IOStep<io::Unit> prev();
  // Found or NotFound (never TryAdvance). With eq_only the store side
  // covers only the keys equal to `key` (for an index, those starting with
  // its values): a following next or prev takes further store rows only
  // from that range, while the B-tree side is not limited.
  io::IOStep<SeekResult> seek(SeekKey key, SeekOp op);
  // An index seek by key values already unpacked (the interpreter's
  // registers).
  io::IOStep<SeekResult> seek_values(std::span<const ValueRef> key, SeekOp op);
  // The largest row the transaction sees.
  io::IOStep<io::Unit> seek_to_last();
  // Where an append would go: the B-tree side's end; nothing without one.
  io::IOStep<io::Unit> seek_end();
  // The rows the transaction sees; leaves the cursor at End.
  io::IOStep<size_t> count();

  // ---- writes: every change is a version of the cursor's transaction in
  // the store; the B-tree is never written through this cursor.
  // Adds the row or index entry: replacing the version the transaction
  // sees, or over the B-tree row the cursor stands on (a version marked
  // B-tree resident), or as a new row. The cursor then stands on it.
  io::IOStep<io::Unit> insert(const storage::BTreeKey& key);
  // Deletes the row the cursor stands on: the transaction's visible
  // version ends, or a B-tree row gets a tombstone. The cursor does not
  // move. InternalError "Cannot delete: no current row" off a row.
  io::IOStep<io::Unit> delete_entry();
  // Whether the transaction sees a row with that rowid (table cursors); the
  // cursor stands on it when it does, and does not move when it does not.
  io::IOStep<bool> exists(int64_t rowid);
  // The rowid handshake: start_new_rowid takes the table's rowid allocator
  // for this cursor without waiting (false: another holds it, try again
  // later); end_new_rowid gives it back (nothing when not held). A cursor
  // dropped while holding it gives it back too.
  Result<bool> start_new_rowid();
  Result<void> end_new_rowid();
  bool creating_new_rowid() const { return creating_new_rowid_; }

  // ---- the current row
  io::IOStep<std::optional<int64_t>> rowid();
  // Borrowed from the cursor (or from its B-tree cursor) until the cursor
  // next moves; null when it stands on no row or the null flag is set.
  io::IOStep<const ImmutableRecord*> record();
  void invalidate_record() { reusable_record_.invalidate(); }

  // ---- flags
  bool has_record() const { return current_pos_.loaded(); }
  // True whenever the cursor stands on no row, even on a fresh cursor over
  // a table with rows: it does not look.
  bool is_empty() const { return !current_pos_.loaded(); }
  bool get_null_flag() const { return null_flag_; }
  void set_null_flag(bool v) { null_flag_ = v; }
  // The table id, not the B-tree page: -5 for the table on page 5.
  int64_t root_page() const { return table_id_.value; }
  bool has_rowid() const { return !index_info_ || index_info_->has_rowid; }
  bool is_mvcc() const { return true; }
  // InternalError "get_index_info called on table cursor".
  Result<const IndexInfo*> get_index_info() const;
  const IndexInfo* get_index_info_or_null() const { return index_info_.get(); }
  const std::shared_ptr<storage::Pager>& get_pager() const;
  // Nothing to forget, to register or to save: the store side reads no
  // pages, and the B-tree side is never written through this cursor.
  void invalidate_btree_cache() {}
  void register_with_pager() {}
  void set_has_peers_for_external_writes(bool) {}
  io::IOStep<bool> try_save_position_for_external_balance() { return io::IOResult<bool>(true); }

  // Clearing and destroying trees go through plain B-tree cursors, and the
  // flags below have no meaning here: each is InternalError "not yet
  // implemented".
  io::IOStep<io::Unit> clear_btree();
  io::IOStep<io::Unit> btree_destroy();
  Result<void> set_has_record(bool v);
  Result<bool> get_skip_advance() const;

  // ---- introspection for tests
  const CursorPosition& current_pos() const { return current_pos_; }
  const DualCursorPeek& dual_peek() const { return dual_peek_; }
  database::MVTableId table_id() const { return table_id_; }
  const std::shared_ptr<database::MvStore>& store() const { return db_; }
  uint64_t tx_id() const { return tx_id_; }
  // Made when not yet (a failure to make one is a test's failure).
  storage::BTreeCursor& btree_cursor() { return **btree(); }
  // The debug form of the operation in progress ("Next(CheckNeedsAdvance)"),
  // empty between operations.
  std::string state_debug() const;

  // ---- internal steps, public for the seek and the write side
  // Whether the table has a B-tree at the transaction's snapshot.
  bool is_btree_allocated();

 private:
  static Result<std::unique_ptr<MvccLazyCursor>> make(std::shared_ptr<database::MvStore> db, uint64_t tx_id,
                                                      int64_t root_page, std::shared_ptr<const IndexInfo> index_info,
                                                      std::shared_ptr<storage::Pager> pager, int64_t btree_root,
                                                      std::unique_ptr<storage::BTreeCursor> btree_cursor);
  enum class Op : uint8_t { None, Seek, Next, Prev, Rewind, Exists };
  enum class MoveState : uint8_t { AdvanceUninitialized, CheckNeedsAdvance, Advance };
  enum class SeekState : uint8_t { SeekBtree, AdvanceBTree, CheckRow, PickWinner };
  enum class BtreeAdvanceState : uint8_t { CheckCurrent, StepBtree, CheckStepped };
  enum class CountState : uint8_t { Initial, Rewind, Next };

  struct IndexIterator;
  struct IndexShadowFinger;
  struct IndexIteratorDeleter {
    void operator()(IndexIterator* p) const;
  };
  struct IndexShadowFingerDeleter {
    void operator()(IndexShadowFinger* p) const;
  };
  struct TableShadowFinger;
  struct TableShadowFingerDeleter {
    void operator()(TableShadowFinger* p) const;
  };

  bool is_index() const { return index_info_ != nullptr; }
  // The cursor's transaction; InternalError "transaction should exist in
  // txs map" once it has left the store.
  Result<const database::Transaction*> transaction();
  // Drops both store walks, both peeks and the finger.
  void reset_sides();
  // The store side's walk over the whole table or index in one direction.
  Result<void> build_mvcc_iterator(IterationDirection dir);
  // Moves the store side to its next visible row and sets mvcc_peek.
  Result<void> advance_mvcc_iterator();
  // The key the B-tree cursor stands on, waiting in place for its read.
  Result<std::optional<database::RowKey>> get_btree_current_key();
  Result<bool> btree_row_is_valid_forward(const database::RowKey& key);
  Result<bool> table_row_is_valid_forward(int64_t rowid);
  Result<bool> btree_row_is_valid(const database::RowKey& key);
  // Moves the B-tree side to its next row the store leaves to the
  // transaction, and sets btree_peek.
  io::IOStep<io::Unit> advance_btree(IterationDirection dir, bool initialize);
  Result<void> refresh_current_position(IterationDirection dir);
  Result<const ImmutableRecord*> current_row();
  // The current row when the store no longer holds a version of it that
  // the transaction sees: read from the B-tree (or none).
  Result<const ImmutableRecord*> row_left_the_store();
  Result<void> copy_into_record(std::span<const uint8_t> payload);
  io::IOStep<io::Unit> rewind_or_last(IterationDirection dir);
  io::IOStep<io::Unit> step(IterationDirection dir);
  io::IOStep<SeekResult> seek_record(SeekKey key, SeekOp op);
  Result<bool> current_pos_matches_seek_key(SeekKey key);
  Result<void> position_mvcc_for_seek(SeekKey key, SeekOp op);
  io::IOStep<io::Unit> seek_btree(SeekKey key, SeekOp op);
  // Whether an insert of `id` replaces the B-tree row the cursor stands on.
  bool stands_on_btree_row(const database::RowID& id) const;
  // A version of the transaction over the B-tree row `row` names.
  Result<void> insert_btree_resident(database::Row row);
  Result<SeekResult> pick_seek_winner(SeekKey key, SeekOp op);
  // The seek record's first values against the key record's, over the
  // columns both have and the index describes.
  Result<bool> record_prefix_equal(const ImmutableRecord& seek, std::span<const uint8_t> key);

  std::shared_ptr<database::MvStore> db_;
  uint64_t tx_id_;
  database::MVTableId table_id_;
  // The root page the cursor was opened with (negative: a table the store
  // created), looked up again when a parked cursor is taken back.
  int64_t opened_root_;
  uint64_t store_instance_;
  // Whether the table id holds at every snapshot, and the root page map's
  // count of changes before it was looked up: while the count stays, a
  // cursor taken back keeps the id without a look-up.
  bool table_id_every_ts_ = false;
  uint64_t root_map_changes_ = 0;
  std::shared_ptr<const IndexInfo> index_info_;
  // The B-tree side's cursor, from btree() on: every step that positions
  // it asks for it; the others read it only once one of those ran.
  Result<storage::BTreeCursor*> btree();
  std::shared_ptr<storage::Pager> pager_;
  int64_t btree_root_;
  std::unique_ptr<storage::BTreeCursor> btree_cursor_;
  // Made on first need: reads a store row's B-tree copy off the merge.
  std::unique_ptr<storage::BTreeCursor> fallback_btree_;
  std::unique_ptr<database::MvStore::RowsCursor> table_iterator_;
  std::unique_ptr<IndexIterator, IndexIteratorDeleter> index_iterator_;
  DualCursorPeek dual_peek_;
  CursorPosition current_pos_;
  Op op_ = Op::None;
  MoveState move_state_ = MoveState::CheckNeedsAdvance;
  SeekState seek_state_ = SeekState::SeekBtree;
  IterationDirection seek_dir_ = IterationDirection::Forwards;
  std::optional<BtreeAdvanceState> btree_advance_state_;
  std::unique_ptr<IndexShadowFinger, IndexShadowFingerDeleter> index_shadow_finger_;
  uint64_t shadow_finger_epoch_ = 0;
  // Tables get a finger too: a forward scan then tests its B-tree rows
  // against the store's chains without a map search per row.
  std::unique_ptr<TableShadowFinger, TableShadowFingerDeleter> table_shadow_finger_;
  uint64_t table_finger_epoch_ = 0;
  ImmutableRecord reusable_record_;
  // The version whose row reusable_record_ holds (ids are never reused), 0
  // when it holds another row or none: each column read of a statement
  // asks for the record again, and the copy and its header were made anew
  // every time.
  uint64_t record_version_ = 0;
  bool record_made_ = false;
  bool creating_new_rowid_ = false;
  // The row the cursor stands on came from the store while the B-tree
  // side's candidate had the same key: a step consumes both.
  bool tie_ = false;
  // A seek left the B-tree cursor on a row the store shadows without
  // looking further: the B-tree side's candidate is the next row it
  // leaves to the transaction, found by the next step (its peek reads
  // Exhausted meanwhile).
  bool btree_behind_ = false;
  bool null_flag_ = false;
  CountState count_state_ = CountState::Initial;
  size_t count_ = 0;
  // While an equality seek of a table runs: its rowid and the store's
  // chain for it (none when the store has no chain).
  struct ExactSeek {
    int64_t rowid = 0;
    database::SharedVersionChain chain;
  };
  std::optional<ExactSeek> exact_seek_;
  // The store side of an equality seek of a table holds only its key, so a
  // step from the row it found seeks past that row instead (the B-tree
  // side alone would show its rows without their newer versions). Set
  // while such a seek's range is the store side's; `reseek_rowid_` while
  // the seek past it waits for the B-tree.
  bool single_key_range_ = false;
  std::optional<int64_t> reseek_rowid_;
  // The transaction, kept between calls (found again once it is removed).
  std::optional<database::TxMap::Entry> tx_;
  // Whether the B-tree side exists, learnt once per reset of the sides: a
  // transaction's snapshot fixes the answer.
  std::optional<bool> btree_allocated_;
};

}  // namespace quarn_core::mvcc::cursor
