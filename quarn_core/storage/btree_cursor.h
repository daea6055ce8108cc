#pragma once
// BTreeCursor: the way into one table or index B-tree, read side. It keeps
// the path from the root to its current cell as a stack of pinned pages,
// walks forwards and backwards, seeks by rowid or by index key, reads the
// current entry's payload across overflow pages and counts entries.
//
// Every operation that may wait for a page read returns I/O pending with the
// completion to wait for; the caller runs the I/O back end and calls the
// same operation again with the same arguments. The progress between calls
// lives in the cursor.
//
// Ownership. Whoever opens a cursor (the instruction that fills a cursor
// slot, a schema scan, a test) owns it through the unique_ptr that new_
// returns and closes it by dropping it; the cursor holds its pager shared, so
// the pager outlives it. A cursor that writes, or must hear of writes by
// others, registers with its pager (register_with_pager); the registration
// is owned by the cursor and only weakly referenced by the pager, so closing
// a cursor at any moment, even while another cursor's write is suspended for
// I/O with this one on its list of peers, leaves nothing dangling.
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_common/boxed_optional.h"
#include "quarn_common/function_ref.h"

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/page.h"

namespace quarn_core {
enum class RecordCompare : uint8_t;
class ProbeKey;
}

namespace quarn_core::storage {

class Pager;
class BTreePage;
struct BTreeKey;
struct CursorContext;
struct BTreeWriteState;
struct BTreeRegistration;
class BTreeBalancer;

// The path from the root to the current cell: at most kMaxDepth pages, each
// pinned while it is on the stack. A level the walk left (popped, or every
// level when the cursor is parked between runs) keeps its page, unpinned:
// the next descent that reaches the same page number at that level takes
// it back without asking the pager, when the cache still holds that very
// object (see the protocol in page_cache.h).
//
// The levels are held inline for the depths trees have (a few million
// entries fit in four levels), so that a cursor, which every prepared
// statement keeps parked between its runs, does not carry room for twenty;
// a deeper tree moves the levels once into a block of kMaxDepth + 1, kept
// for the cursor's life, so that moving never allocates again.
class PageStack {
 public:
  static constexpr int32_t kMaxDepth = 20;
  static constexpr int32_t kInlineLevels = 4;
  static constexpr int32_t kBeforeFirst = -1;
  static constexpr int32_t kAfterLast = INT32_MAX;

  // The levels point at the inline room once it exists: a member
  // initializer would take its address before it is built.
  PageStack() { levels_ = inline_.data(); }
  PageStack(const PageStack&) = delete;
  PageStack& operator=(const PageStack&) = delete;
  ~PageStack();

  bool empty() const { return current_ < 0; }
  int32_t depth() const { return current_ + 1; }
  // Corrupt "corrupted database, stack is bigger than expected" when the
  // page would be the 21st level. `parent_cells`: the top page's cell count
  // when the caller has it at hand (a descent that just searched the page),
  // -1 to have it read from the page.
  Result<void> push(PageRef page, int32_t cell_idx, int32_t parent_cells = -1);
  // Takes back the page kept at the level above the top (kept()), pinning
  // it: the caller checked that it is still the cached page.
  Result<void> push_kept(int32_t cell_idx, int32_t parent_cells = -1);
  // push_kept for an empty stack whose kept root the caller checked: the
  // root on the stack, before its first cell.
  void push_kept_root();
  // The slot of the level above the top, holding the page kept there if
  // any. Pager::pin_cached_page fills it, and push_pinned makes it the
  // top: the page the cache gave takes the place of the kept one without
  // a reference passed through. The stack must have room (depth() below
  // kMaxDepth).
  PageRef& slot_above() {
    if (current_ + 1 >= capacity_) [[unlikely]] grow();
    return levels_[current_ + 1].page;
  }
  // Makes the slot above the top, pinned by the caller, the top, as push
  // would; the pin is given back when the page cannot go on the stack.
  Result<void> push_pinned(int32_t cell_idx, int32_t parent_cells = -1);
  // push_pinned for a caller that made its checks on the way (the parent
  // loaded and pinned, the page another one, room for a level).
  void push_pinned_checked(int32_t cell_idx, int32_t parent_cells);
  // Never pops the root.
  void pop();
  // Pops every page above the root; the root's cell index becomes -1.
  void pop_to_root();
  // Unpins every level and empties the stack, keeping the pages for kept().
  void unpin_all();
  // unpin_all for a cursor parked between runs: each level keeps, besides
  // its page, the cell it stood on and its child's recorded count, so that
  // a path nothing changed since is taken back as it was (retake_parked).
  void park_levels();
  // The top level park_levels left, while the stack stayed empty since;
  // -1 otherwise.
  int32_t parked_top() const { return current_ < 0 ? parked_ : -1; }
  // Pins the levels park_levels left and makes them the stack again, each
  // with its cell and recorded count: the caller checked every page is
  // still the cached one.
  void retake_parked();
  // Empties the stack and lets go of every page, kept ones too.
  void clear();
  // The page a walk left at the level above the top, if any: it may have
  // left the cache since, or be unloaded.
  const Page* kept() const { return current_ + 1 < capacity_ ? levels_[current_ + 1].page.get() : nullptr; }

  const PageRef& top() const {
    if (current_ < 0) [[unlikely]] top_of_empty();
    return levels_[current_].page;
  }
  // top() for a caller that knows the stack holds a page.
  const PageRef& top_unchecked() const { return levels_[current_].page; }
  const PageRef& at(int32_t level) const { return levels_[level].page; }
  int32_t& cell_idx() { return levels_[current_].state.cell_idx; }
  int32_t cell_idx_at(int32_t level) const { return levels_[level].state.cell_idx; }
  std::optional<uint16_t> cell_count_at(int32_t level) const { return levels_[level].state.cell_count; }
  int32_t current() const { return current_; }
  // Levels held without moving to a block of their own.
  int32_t capacity() const { return capacity_; }
  // Whether a page of that number is on the path already. Every descent
  // asks: in line.
  [[gnu::always_inline]] bool contains(size_t page_id) const {
    for (int32_t i = 0; i <= current_; ++i)
      if (levels_[i].page->get_id() == page_id) return true;
    return false;
  }

 private:
  struct NodeState {
    std::optional<uint16_t> cell_count;  // recorded when a child is pushed
    int32_t cell_idx = kBeforeFirst;
  };
  struct Level {
    PageRef page;
    NodeState state;
  };
  [[noreturn]] static void top_of_empty();
  // Moves the levels into a block of kMaxDepth + 1.
  [[gnu::cold, gnu::noinline]] void grow();
  void record_parent_count(int32_t known);
  Level* levels_ = nullptr;
  int32_t current_ = -1;
  // Slots above this hold no page.
  int32_t high_ = -1;
  // What parked_top() names.
  int32_t parked_ = -1;
  int32_t capacity_ = kInlineLevels;
  std::array<Level, kInlineLevels> inline_{};
};

class BTreeCursor {
 public:
  // A rowid table tree. The usable space is read from the pager.
  static Result<std::unique_ptr<BTreeCursor>> new_(std::shared_ptr<Pager> pager, int64_t root_page);
  // An index tree, or a WITHOUT ROWID table (an index without rowid).
  static Result<std::unique_ptr<BTreeCursor>> new_index(std::shared_ptr<Pager> pager, int64_t root_page,
                                                        std::shared_ptr<const IndexInfo> index_info);

  BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page, size_t usable_space,
              std::shared_ptr<const IndexInfo> index_info);
  BTreeCursor(const BTreeCursor&) = delete;
  BTreeCursor& operator=(const BTreeCursor&) = delete;
  ~BTreeCursor();

  // ---- movement
  io::IOStep<io::Unit> rewind();
  io::IOStep<io::Unit> last();
  io::IOStep<io::Unit> next();
  // next() when it is a step to the following cell of the same loaded leaf
  // (the row shown in place): true, done; false, nothing changed, for
  // next() to answer. A scan steps with this first, without building an
  // IOStep per row.
  bool next_in_leaf();
  io::IOStep<io::Unit> prev();
  io::IOStep<SeekResult> seek(SeekKey key, SeekOp op);
  // Index seek by key values already unpacked.
  io::IOStep<SeekResult> seek_values(std::span<const ValueRef> key, SeekOp op);
  // Whether a table tree holds the rowid.
  io::IOStep<bool> exists(int64_t rowid);
  // After the last entry of the right-most leaf.
  io::IOStep<io::Unit> seek_end();
  // For table rows written in rising rowid order: when the cursor stands on
  // the table's last entry and `rowid` is larger, it is placed just past
  // that entry, where a seek for `rowid` would end and insert() appends.
  // False, and nothing changed, whenever that cannot be told from the
  // cursor's own path; the caller then seeks.
  bool position_for_append(int64_t rowid);
  // For an index entry that belongs right after the entry the cursor stands
  // on (an UPDATE giving a row's indexed column its next value: the old
  // entry was just deleted there): `against(stored)` tells how the entry
  // sorts against a stored payload (nothing when it cannot say). When it
  // sorts after the entry under the cursor and before the one after it on
  // the same leaf, both payloads whole on the page, the cursor is placed on
  // that next entry, where a forward seek for such an entry stops and
  // insert() puts it. False, and nothing changed, when that cannot be told
  // from the leaf alone; the caller then seeks.
  bool place_before_next(
      quarn_common::FunctionRef<std::optional<std::weak_ordering>(std::span<const uint8_t> stored)> against);
  // Whether, with the cursor where seek_end leaves it (past the last entry
  // of the right-most leaf of an index tree), the complete entry `key`
  // sorts after that last entry, so that insert() may put it there without
  // a seek. False whenever that cannot be told from the leaf alone: the
  // cursor is elsewhere, the leaf is empty, or the entry spills to overflow
  // pages.
  Result<bool> index_key_follows_end(std::span<const ValueRef> key) const;
  // ---- appends in key order (an index build, an index copied whole)
  // The entry this cursor's own last append_entry() wrote, when the cursor
  // still stands on it or just past it and it is still the last entry of
  // the right-most leaf, nothing in the tree changed since, and its payload
  // is whole on the page: that payload, borrowed like record(). Nothing
  // otherwise; the caller then places the cursor by seek_end or a seek.
  // `leaf`, when given, gets the leaf's bytes, for an append_entry() that
  // follows at once.
  // In line: a cursor whose last write went elsewhere (keys in no order)
  // has no append end, told without the call on every insert of such keys.
  std::optional<std::span<const uint8_t>> appended_last(const uint8_t** leaf = nullptr) const {
    if (append_end_.page == 0) return std::nullopt;
    return appended_last_at_end(leaf);
  }
  // Writes `key` after the last entry of the right-most leaf, where the
  // cursor stands (seek_end, or appended_last() holding): the caller knows
  // the entry sorts after every entry of the tree. It is the insert a seek
  // for the key would lead to, so the tree comes out the same; when it
  // needed no balance, appended_last() names it afterwards. `checked_leaf`
  // is what appended_last() just gave, nothing having moved or written the
  // cursor since: the leaf is then not looked over again.
  io::IOStep<io::Unit> append_entry(const BTreeKey& key, const uint8_t* checked_leaf = nullptr);
  // After an index insert() that the cursor's own seek placed: when the
  // entry went in as the last cell of the right-most leaf, needing no
  // balance, appended_last() names it from now on, as after append_entry().
  // A multi-row INSERT whose keys rise (a sequence number, a rowid) then
  // appends the next entry without a seek.
  void note_insert_at_end();
  // For a cursor that stands nowhere (just opened, or parked by the run
  // before) whose last index write went in as the tree's last entry: the
  // cursor placed where seek_end leaves it, its path taken back from the
  // pages it kept while they are current, and the last entry's payload
  // given (whole on the page), so that an entry sorting after it goes in
  // by append_entry() without a seek. Nothing otherwise, the cursor then
  // at the end or where it was; the caller seeks. A statement run once per
  // row that adds rising keys (a time, a sequence) finds its place so.
  // In line: a cursor whose last index write did not go in as the tree's
  // last entry gets nothing without the call.
  std::optional<std::span<const uint8_t>> end_after_last_append() {
    if (!wrote_at_end_) return std::nullopt;
    return end_after_wrote_at_end();
  }
  // Off, append_entry() leaves every entry to insert(): tests compare the
  // files both ways write.
  static inline std::atomic<bool> append_in_place_enabled{true};
  // Off, insert() rebuilds a row it overwrites with one of the same size
  // as a whole cell instead of copying the new payload over the old one:
  // tests compare the files both ways write.
  static inline std::atomic<bool> overwrite_in_place_enabled{true};
  io::IOStep<io::Unit> seek_to_last();
  // A new rowid's walk in one: seek_to_last, the last rowid read off the
  // right-most leaf it stands on and, when that rowid is below INT64_MAX,
  // the cursor placed past it as position_for_append(last + 1) would place
  // it. `known` false: the rowid could not be read in place (rowid() then
  // answers, the cursor standing where seek_to_last leaves it); `placed`
  // false: the caller moves the cursor itself.
  struct LastForAppend {
    std::optional<int64_t> last;
    bool known = false;
    bool placed = false;
  };
  io::IOStep<LastForAppend> seek_to_last_for_append();
  // seek_to_last_for_append's answer when the cursor gives it from the
  // right-most leaf it stands on, or from the path it parked on while
  // nothing changed it: the last rowid, the cursor placed past it. Nothing
  // otherwise (the cursor may then stand on that path again, pinned); the
  // caller takes the walk.
  // In line: a cursor that read or wrote the last row of the right-most
  // leaf it still stands on (rows of an append run, one after another)
  // knows that row's rowid without reading the leaf.
  std::optional<int64_t> last_rowid_placed_in_place() {
    if (rightmost_leaf_.last_cells != 0 && place_past_known_last()) return rightmost_leaf_.last_rowid;
    return last_rowid_read_in_place();
  }

  // ---- the current entry
  io::IOStep<std::optional<int64_t>> rowid();
  // The rowid of the table leaf cell under a cursor that stands on one, read
  // without I/O or error; false when rowid() must answer.
  bool stored_rowid(int64_t& out) const;
  // The current entry, borrowed from the cursor: valid until the cursor next
  // moves, seeks, writes, is invalidated by a peer's write or is closed.
  // Null when the cursor stands on no entry. A caller that keeps it longer
  // copies it.
  io::IOStep<const ImmutableRecord*> record();
  // The current entry when record() would hand it out at once: already read
  // for this row, whole on the page, and no saved position (a peer's write
  // may have changed the page under it). Null otherwise (then record()
  // answers). Column asks this first, per row and column.
  const ImmutableRecord* ready_record() const {
    if (maybe_saved_ || !has_record_ || read_overflow_state_ || record_.is_invalidated()) return nullptr;
    return &record_;
  }
  void invalidate_record() { record_.invalidate(); }
  // The current entry's cell as stored, from its payload size on (an
  // interior index cell without its child pointer), with the payload it
  // holds and its rowid (table trees), when the cursor stands on a cell of
  // a loaded page and the payload is all on that page. Nothing otherwise
  // (record() reads the entry then). Borrowed like record().
  struct StoredCell {
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> payload;
    int64_t rowid = 0;
  };
  std::optional<StoredCell> stored_cell() const;
  io::IOStep<size_t> count();

  // ---- flags
  bool has_record() const { return has_record_; }
  void set_has_record(bool v) { has_record_ = v; }
  bool is_empty() const { return !has_record_; }
  bool get_null_flag() const { return null_flag_; }
  void set_null_flag(bool v) { null_flag_ = v; }
  bool get_skip_advance() const { return skip_advance_; }
  int64_t root_page() const { return root_page_; }
  bool has_rowid() const { return !index_info_ || index_info_->has_rowid; }
  bool is_mvcc() const { return false; }
  const IndexInfo& get_index_info() const;
  const IndexInfo* get_index_info_or_null() const { return index_info_.get(); }
  const std::shared_ptr<Pager>& get_pager() const { return pager_; }
  // Reads the database size from page 1, waiting for the read.
  Result<void> learn_database_size();
  // The size is read when a walk first grows long enough to need the bound
  // (or an overflow chain is read): opening a cursor costs no page 1 read.
  void defer_database_size() {
    max_pages_ = UINT32_MAX;
    size_pending_ = true;
  }
  void invalidate_btree_cache();
  // Puts the cursor back where a new cursor over the same tree starts:
  // unpositioned, nothing cached, the file size learnt again. The cursor
  // keeps its registration with the pager.
  Result<void> reopen();
  // Takes the cursor out of use between two runs of its statement: no page
  // pinned, no position, marked parked in the pager's registry (peers'
  // writes and lookups pass it by, as if it were not registered). False,
  // with the cursor unchanged, when it is in the middle of something (a
  // write, a pointer-map update) and must be dropped instead. A parked
  // cursor is taken back by register_with_pager(), which wakes it.
  bool park();
  size_t usable_space() const { return usable_space_; }
  // ---- a parked cursor among its connection's spares (btree_cursor_spares.h)
  // Gives up buffers that grew past what a spare keeps (a large row read
  // or written once), so that a spare holds little more than its object.
  void trim_for_spares();
  // For a parked cursor that another program opens over the same tree: its
  // keys described as that program describes them (an index made again
  // over the pages of one dropped has other keys).
  void adopt_index_info(std::shared_ptr<const IndexInfo> index_info);
  // Makes a parked cursor over one tree the cursor a new one over `root`
  // would be, keeping its buffers (record, write buffers, scratch lists):
  // it leaves its old tree's registry, and registers with the new pager
  // when its slot takes it (Cursor::new_btree).
  void rebuild_for(std::shared_ptr<Pager> pager, int64_t root, size_t usable_space,
                   std::shared_ptr<const IndexInfo> index_info);
  // A fresh database whose page 1 is not in the file yet: nothing to find.
  void set_invalid() { valid_ = false; }
  bool is_valid() const { return valid_; }
  const PageStack& stack() const { return stack_; }

  // ---- writing: insert, overwrite, delete, whole trees, saved positions
  // (implemented in btree_write.cpp, btree_balance.cpp)
  // Blocks: these may return IO before they change anything, but once they
  // change pages they allocate, free and read pages on the calling thread
  // (io/io_result.h, point 2).
  // Adds the entry at the current position, or replaces the entry with an
  // equal key there. The caller has positioned the cursor by a seek.
  io::IOStep<io::Unit> insert(const BTreeKey& key);
  // Removes the entry under the cursor; one `next` then reaches the entry
  // that followed it.
  io::IOStep<io::Unit> delete_entry();
  // Every entry gone; the root stays as an empty leaf of the same kind.
  // `own_tree`: the statement made this tree itself (an ephemeral table), so
  // its root needs no check against the file's size, and a root that is a
  // leaf without overflow pages is emptied in place.
  io::IOStep<io::Unit> clear_btree(bool own_tree = false);
  // Every page of the tree, the root included, back to the free list.
  io::IOStep<io::Unit> btree_destroy();
  // Restores the top pages' invariants after a write; also used directly.
  // Blocks: waits for the pages it allocates, frees and reads.
  io::IOStep<io::Unit> balance(std::optional<size_t> balance_ancestor_at_depth);
  void save_context(CursorContext context);
  io::IOStep<io::Unit> restore_context();
  // Seeks and rewinds position the cursor themselves: a saved position is
  // dropped.
  void forget_saved_position();
  // The same at the start of a seek: a cursor with no saved position (the
  // flag below says so without a look into the write state) only forgets
  // the seek's finding.
  void forget_position_for_seek() {
    if (maybe_saved_) [[unlikely]] forget_saved_position();
    else forget_seek_miss();
  }
  void register_with_pager();
  void set_has_peers_for_external_writes(bool v);
  io::IOStep<bool> try_save_position_for_external_balance();
  io::IOStep<io::Unit> drive_pending_peer_save();

 private:
  // Forgets every walk in progress and the current row; the page stack is
  // the caller's to clear or keep.
  void reset_walk_state();
  enum class Direction : uint8_t { Forward, Backward };
  struct PendingChildLoad {
    uint32_t page_no;
    int32_t cell_idx;
  };
  // Cell indexes of one page (at most 65535 cells) in 32 bits: the state
  // rides in every cursor, parked ones too.
  struct SeekState {
    enum class Kind : uint8_t { Start, MovingBetweenPages, InteriorPageBinarySearch, FoundLeaf, LeafPageBinarySearch };
    Kind kind = Kind::Start;
    bool eq_seen = false;
    int32_t min_cell_idx = 0;
    int32_t max_cell_idx = 0;
    int32_t target_cell_when_not_found = 0;
    std::optional<uint32_t> nearest_matching_cell;
  };
  struct ReadPayloadOverflow {
    std::vector<uint8_t> payload;
    PinGuard page{nullptr};  // pinned so that the cache keeps it between calls
    uint64_t remaining_to_read = 0;
    uint32_t next_page = 0;
  };
  enum class CountState : uint8_t { Start, Counting, Finish };

  // Pushes the root; I/O pending only when the read must be retried.
  io::IOStep<io::Unit> move_to_root();
  // move_to_root for a stack whose root is still the cached page: true with
  // the cursor as move_to_root leaves it; false, nothing changed, when
  // move_to_root must answer.
  bool restart_at_kept_root();
  bool root_is_kept() const;
  // Pushes a child; a read that must be retried is remembered and retried by
  // resume_pending_load. `parent_cells` as for PageStack::push.
  io::IOStep<io::Unit> descend(uint32_t child, int32_t cell_idx, int32_t parent_cells = -1);
  io::IOStep<io::Unit> resume_pending_load();
  // I/O pending while the top page is being read; the read's error if it
  // failed.
  io::IOStep<io::Unit> ensure_top_loaded();
  // The top page, its type checked against the tree and its pointer array
  // against the page.
  Result<BTreePage> top_view() const;
  Result<BTreePage> top_view_inline() const;
  // The same checks without building an error: false for a page that
  // top_view would refuse. `out` is filled either way.
  bool top_view_fast(BTreePage& out) const;
  // The page at `level` of the stack, checked as top_view_fast checks the
  // top; false when it is not loaded or would be refused.
  bool view_at(int32_t level, BTreePage& out) const;
  // Whether the stack is the path a descent to the right-most leaf would
  // build now: the root first, every page still the cached one, each
  // interior page past its last cell and naming the next page as its
  // right-most child, a leaf on top.
  bool on_rightmost_path() const;
  // Whether every interior page on the stack was left through its
  // right-most pointer (known cell counts only): the top is the right-most
  // leaf, if the stack is current.
  bool descended_rightmost() const;
  // The first level of descended_rightmost, for a stack of two levels or
  // more: the root was left through its right-most pointer.
  bool root_left_past_last() const;
  // Whether the stack is still a path from the root to a leaf: the root
  // first, every page still the cached one, each interior page with the
  // cell count it had when the walk passed it and naming the next page as
  // the child the walk took, a leaf on top. With `rightmost_only` each
  // interior page must also be past its last cell.
  bool path_intact(bool rightmost_only = false) const;
  // The pager's path count, the stack's top and its depth when the stack
  // was last known to be such a path (a descent just built it, or
  // path_intact read it whole): while all three hold, it still is one, and
  // path_intact needs no look at its pages. Nothing trusted at first.
  mutable uint64_t path_seen_changes_ = 0;
  mutable const Page* path_seen_top_ = nullptr;
  mutable int32_t path_seen_depth_ = -1;
  // The pager's path count when the descent in progress began.
  uint64_t descent_changes_ = 0;
  void note_path_sound(uint64_t changes) const;
  // path_intact reading every level's page; `changes` is the count it read.
  bool path_read_intact(bool rightmost_only, uint64_t changes) const;
  // A descent that reached its leaf with no path change since it began
  // built a path path_intact would find sound.
  void note_descent_sound();
  // Whether a rowid seek would end on the table leaf the cursor stands on:
  // the leaf's first and last rowids enclose the answer and the path to it
  // is intact. Seeks in key order (a join driven by an ordered scan) then
  // search one leaf instead of descending from the root.
  bool rowid_stays_on_leaf(int64_t rowid, SeekOp op) const;
  // The same for an index key: two entries of the leaf enclose the seek's
  // answer, the one the cursor stands on and its neighbour first, else the
  // leaf's first and last. Lookups of nearby keys (an index probed in the
  // order of another's rows) then search one leaf, between those two
  // entries (leaf_bracket_).
  bool key_stays_on_leaf(const ProbeKey& probe, SeekOp op);
  // A seek at its start that `stays` (one of the two tests above) puts on
  // the cursor's own leaf: true, with the seek moved on to that leaf. Keys
  // in no order miss the test seek after seek, and it reads the leaf's
  // first and last cells for nothing: after a few misses in a row it is
  // made only on every sixteenth seek, which still finds a run of nearby
  // keys again within sixteen seeks.
  template <class Stays>
  bool seek_stays_on_leaf(Stays&& stays);
  std::optional<size_t> cached_leaf_entries(const BTreePage& page, int32_t n);
  // on_rightmost_path, and `goes_left` sends the key right of the last cell
  // of every interior page on it, so that a descent for the key would end on
  // the same leaf. Appends in key order then find their leaf without
  // descending from the root.
  template <class GoesLeft>
  bool key_stays_on_rightmost_path(GoesLeft& goes_left);
  // What move_to_root forgets, for a move that keeps the stack.
  void restart_on_stack();
  // A saved position waits to be found again before the next read or move.
  bool position_saved() const { return maybe_saved_ && position_saved_slow(); }
  bool position_saved_slow() const;
  io::IOStep<PageRef> load_page(uint32_t page_no);

  io::IOStep<bool> get_next_record();
  io::IOStep<bool> get_prev_record();
  io::IOStep<bool> move_to_rightmost();
  // A parked cursor (empty stack) whose kept pages are still the path to
  // the right-most leaf, every one the cached page and each interior page
  // naming the next as its right-most child, takes that path back pinned,
  // as a descent would build it. False, with the stack empty again, when
  // any level does not hold: the descent then walks it the long way.
  bool retake_rightmost_path();
  // retake_rightmost_path for a path parked as it was found sound, down the
  // right-most pointers, no path anywhere having changed since: its pages,
  // each still the cached one, are pinned again without a look at their
  // bytes. False, nothing changed, otherwise.
  bool retake_parked_rightmost();
  // last_rowid_placed_in_place's answer read off the right-most leaf.
  std::optional<int64_t> last_rowid_read_in_place();
  // When the cursor stands on the right-most leaf whose last rowid
  // rightmost_leaf_ holds, nothing having moved it or changed the leaf's
  // count since: the cursor placed past that row. False, nothing changed,
  // otherwise.
  bool place_past_known_last();
  bool may_stand_for_last_rowid() const;
  void place_past_last(int32_t n);
  // After a move: whether the cursor stands on a record; the record read
  // before the move is dropped.
  void settle(bool has);

  template <class GoesLeft>
  io::IOStep<io::Unit> move_to_leaf(GoesLeft&& goes_left);
  // move_to_leaf's descent from the root for the common case: each page on
  // the way cached, loaded and sound, each probe answered in place. True on
  // the leaf. False the moment a level is not so, with the cursor where a
  // fresh descent of move_to_leaf's own loop stands at that level (that
  // page on top, its search not begun), to go on from there. A level whose
  // search ended on a child the cache does not hold leaves that child in
  // `uncached` (its number, the cell the search stopped at, the page's cell
  // count): the read is the whole of what is left of that level.
  struct UncachedChild {
    uint32_t page_no = 0;
    int32_t cell_idx = 0;
    int32_t parent_cells = 0;
  };
  template <class GoesLeft>
  Result<bool> descend_cached(GoesLeft& goes_left, UncachedChild& uncached);
  io::IOStep<io::Unit> table_move_to(int64_t rowid, SeekOp op);
  io::IOStep<SeekResult> tablebtree_seek(int64_t rowid, SeekOp op);
  // `probe` is the key laid out once for the whole seek; `kInts` as for
  // indexbtree_seek. `leaf_tested`: the lean seek already tested (or
  // skipped) the cursor's own leaf for this seek.
  template <bool kInts>
  io::IOStep<io::Unit> index_move_to(std::span<const ValueRef> key, const ProbeKey& probe, SeekOp op,
                                     RecordCompare strategy, bool leaf_tested);
  // `kInts`: the probe's key is integers only (ProbeKey::ints_only).
  template <bool kInts>
  io::IOStep<SeekResult> indexbtree_seek(std::span<const ValueRef> key, const ProbeKey& probe, SeekOp op,
                                         RecordCompare strategy);
  // The seek of a key the page answers in place (ProbeKey) by the common
  // road: no run to the right-most leaf to try, the cursor's own leaf
  // tested as the general seek tests it, every page on the way cached and
  // each probe answered on the page. The leaf test or the descent, the
  // leaf's search with the seek's state set once, and the answer. Nothing
  // whenever the general seek must answer: at its start, or from the level
  // or leaf this seek reached, as the seek's state says; `leaf_tested`
  // then says whether the leaf test ran, which the general seek must not
  // run (nor count) a second time.
  template <bool kInts>
  Result<std::optional<SeekResult>> lean_index_seek(std::span<const ValueRef> key, const ProbeKey& probe, SeekOp op,
                                                    bool& leaf_tested);
  // Compares the payload of cell `idx` of the top page with the key.
  io::IOStep<std::weak_ordering> compare_cell(const BTreePage& page, size_t idx, std::span<const ValueRef> key, RecordCompare strategy,
                                              std::weak_ordering tie);
  void finish_seek();
  // The end of an index leaf's search, for both seeks: the cursor on
  // `candidate` (a cell of the leaf's `n`, or past either end), a forward
  // seek's miss noted, the seek finished, and its answer. `key_size`: the
  // number of the key's values.
  SeekResult land_on_candidate(int64_t candidate, bool candidate_equal, int64_t n, SeekOp op, std::weak_ordering tie,
                               size_t key_size);

  io::IOStep<io::Unit> process_overflow_read(std::span<const uint8_t> local, uint32_t first_overflow_page,
                                             uint64_t payload_size);

  std::shared_ptr<Pager> pager_;
  int64_t root_page_;
  size_t usable_space_;
  // The largest index payload a one-byte size names that lies whole on a
  // page: what a probe reads in place.
  size_t small_local_max_;
  // The most payload bytes one of this tree's leaves keeps on its page,
  // and (leaf_type_, below) the leaves' type: a forward step checks the
  // leaf against them.
  size_t leaf_max_local_;
  std::shared_ptr<const IndexInfo> index_info_;
  PageStack stack_;
  SeekState seek_state_;
  bool valid_ = true;
  bool has_record_ = false;
  bool null_flag_ = false;
  bool skip_advance_ = false;
  bool going_upwards_ = false;
  // Set whenever a position is saved, cleared only where it is found again
  // or dropped: false means no saved position, without a look into the
  // write state.
  bool maybe_saved_ = false;
  // Here, with the other flags, to fill the room before the record.
  uint8_t leaf_type_;
  // Whether the last entry this cursor wrote to its index went in as the
  // last entry of the tree. A hint for end_after_last_append(), which
  // checks the tree itself: unlike append_end_ it outlives a park.
  bool wrote_at_end_ = false;
  ImmutableRecord record_;
  // Made on the first read of a payload that spills, kept empty after.
  quarn_common::BoxedOptional<ReadPayloadOverflow> read_overflow_state_;
  std::optional<PendingChildLoad> pending_child_load_;
  std::optional<io::Completion> loading_;  // the read of the last page pushed
  // A page number or none in four bytes (page numbers fit 32 bits and no
  // tree has a page 0), sixteen with what follows it: for a table's
  // right-most leaf, the leaf's cell count and its last row's rowid when
  // this cursor read or wrote that row there (0 cells: not known). Named
  // again or forgotten, the leaf forgets them too, so every write and
  // balance that forgets the leaf forgets its last rowid.
  struct LeafNo {
    uint32_t no = 0;
    int32_t last_cells = 0;
    int64_t last_rowid = 0;
    explicit operator bool() const { return no != 0; }
    size_t operator*() const { return no; }
    void reset() { no = 0, last_cells = 0; }
    LeafNo& operator=(size_t page) {
      no = static_cast<uint32_t>(page);
      last_cells = 0;
      return *this;
    }
    // A rowid of INT64_MAX is not kept: the next new rowid is drawn at
    // random then.
    void know_last(int32_t cells, int64_t rowid) {
      if (no != 0 && cells > 0 && rowid != INT64_MAX) last_cells = cells, last_rowid = rowid;
    }
  };
  LeafNo rightmost_leaf_;
  bool rightmost_descending_ = false;
  CountState count_state_ = CountState::Start;
  size_t count_ = 0;
  // Lists few cursors ever fill, made on first use and kept: count()'s
  // child pages, and a record key's values while seek() runs (the VDBE
  // seeks by values it already holds).
  struct Scratch {
    std::vector<uint32_t> count_children;
    std::vector<ValueRef> seek_key;
  };
  std::unique_ptr<Scratch> scratch_;
  Scratch& scratch() {
    if (!scratch_) [[unlikely]] scratch_ = std::make_unique<Scratch>();
    return *scratch_;
  }
  bool rewind_moved_to_root_ = false;
  bool advance_in_progress_ = false;
  bool seek_end_moved_to_root_ = false;
  // Pages in the file, when the header knows: a walk in one direction
  // enters each page of a sound tree at most once, and no overflow chain is
  // longer. UINT32_MAX when unknown.
  uint32_t max_pages_ = UINT32_MAX;
  bool size_pending_ = false;
  // The cache generation when the root on the stack was read: while it
  // holds, a new descent starts from that root without asking the pager.
  // Whether the stack's bottom is the root as the last move to it left it;
  // it is reused while the cache still holds it.
  bool root_kept_ = false;
  uint64_t walk_descents_ = 0;
  uint8_t walk_dir_ = 0;  // 0 none, 1 forward, 2 backward
  // Seeks in a row whose answer was not on the cursor's leaf (capped), and
  // a count of the seeks since that skip the test.
  uint8_t leaf_misses_ = 0;
  uint8_t leaf_skips_ = 0;
  // The two cells of the leaf key_stays_on_leaf found enclosing the answer:
  // `below` sorts before it (or is it, for a backward seek), `above` after
  // it (or is it, for a forward seek), with their comparisons against the
  // key. Set for the seek that test kept on the leaf, taken by its search.
  struct LeafBracket {
    int32_t below = -1;
    int32_t above = -1;
    int8_t below_q = 0;
    int8_t above_q = 0;
    bool set = false;
  };
  LeafBracket leaf_bracket_{};
  // Where the last index seek left the cursor on an entry it found to
  // differ from the sought key in every compared column: the leaf, the
  // cell and the leaf's cell count then. insert() of that key needs no
  // second look at the entry. Every other move or write forgets it, and a
  // leaf that gained or lost cells since no longer matches.
  struct SeekMiss {
    uint32_t page = 0;
    int32_t cell = -1;
    int64_t cells = -1;
  };
  SeekMiss seek_miss_{};
  void forget_seek_miss() { seek_miss_.page = 0; }
  // The leaf the last append_entry() wrote to and its cell count after
  // that write (the written entry is its last cell). Every write, saved
  // position, invalidation and reset forgets it; a leaf whose count moved
  // no longer matches.
  struct AppendEnd {
    uint32_t page = 0;
    int32_t cells = 0;
    // What at_append_end() last found the whole path right for: the leaf
    // object on top of the stack, at that depth, with those bytes. While
    // they stand, only the leaf's count and the cursor's cell are checked
    // again (asked three times per entry appended).
    mutable const Page* seen_top = nullptr;
    mutable const uint8_t* seen_bytes = nullptr;
    mutable int32_t seen_depth = -1;
  };
  AppendEnd append_end_{};
  // Whether the cursor stands where appended_last() names an entry: the
  // leaf's bytes then, null otherwise.
  const uint8_t* at_append_end() const;
  // appended_last() and end_after_last_append() past their tests in line.
  std::optional<std::span<const uint8_t>> appended_last_at_end(const uint8_t** leaf) const;
  std::optional<std::span<const uint8_t>> end_after_wrote_at_end();
  // append_entry() on the leaf at_append_end() named (its bytes): the cell
  // written in place when the leaf's gap holds it, false when insert() must
  // write it.
  Result<bool> append_in_place(const BTreeKey& key, const uint8_t* bytes);
  // Names the entry just written under the cursor as the append end when
  // it is its leaf's last cell; the caller knows the leaf is right-most.
  void note_append_end();
  // What a write makes stale: the seek's finding, counts, cached sizes.
  void forget_before_write();
  // The step within a loaded leaf: cell index `cell` (the stack's) moved to
  // `to`, and the cell's payload, when `local` (whole on the page), shown
  // in place as the row.
  void show_cell(bool local, std::span<const uint8_t> payload, const uint8_t* rowid_at, int32_t& cell, int32_t to);
  // Where the rowid varint of the table row show_cell showed starts,
  // skipped on the way to its payload, and where that payload lies (the
  // varint's end). It answers stored_rowid while the record still borrows
  // those very bytes: every move, write, balance and saved position
  // invalidates the record first, and record() forgets the address before
  // it reads a row again.
  const uint8_t* shown_rowid_at_ = nullptr;
  const uint8_t* shown_rowid_from_ = nullptr;
  void start_walk(uint8_t dir) {
    if (walk_dir_ != dir) {
      walk_dir_ = dir;
      walk_descents_ = 0;
    }
  }

  // ---- write side state (btree_write.cpp)
  struct WriteStateDeleter {
    void operator()(BTreeWriteState* s) const;
  };
  BTreeWriteState& write_state();
  std::unique_ptr<BTreeWriteState, WriteStateDeleter> write_;
  // The cursor's entry in the pager's registry, from register_with_pager on:
  // a reader that registers makes no write state.
  std::shared_ptr<BTreeRegistration> registration_;
  // Takes the registration out of the registry (the cursor closes).
  void unregister();
  friend struct BTreeWriteState;
  friend class BTreeBalancer;

 public:
  // ---- the forward move of a writer in rising rowid order
  // For the one cursor that writes a table tree, its rows in rising rowid
  // order (a checkpoint's sweep): when the cursor stands on a leaf cell
  // below `rowid` and the leaf's last rowid is not below it, the cursor is
  // placed where an equality seek for `rowid` would leave it, on the same
  // leaf: the path above it is not looked at, since no other cursor changed
  // the tree since this one's last write or seek left it there. Nothing,
  // with the cursor unchanged, when that cannot be told from the leaf; the
  // caller seeks then.
  std::optional<SeekResult> seek_forward_on_leaf(int64_t rowid);
};

}  // namespace quarn_core::storage
