#include "quarn_core/storage/btree_cursor.h"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/log.h"
#include "quarn_core/probe_key.h"
#include "quarn_core/io/io.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/storage/btree_cell_edit.h"
#include "quarn_core/storage/btree_internal.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

namespace {

// Descents one walk makes before the file size bounds it: more than any
// sound tree is deep, so seeks and short steps never read page 1 for it.
constexpr uint32_t kDescentsBeforeSizeCheck = 64;

// Seeks in a row whose answer was not on the cursor's leaf before the test
// for it is made only on every sixteenth seek.
constexpr uint8_t kLeafMissesBeforeSkipping = 4;
constexpr uint8_t kLeafSkipMask = 15;

using btree_detail::done;
using btree_detail::local_index_payload;
using btree_detail::local_index_payload_at;
using btree_detail::view_fast;

using io::IOResult;
using io::IOStep;
using io::Unit;

// The hot paths below read pages whose type and cell pointer array were
// checked when the page was taken from the top of the stack; each cell
// offset and varint they follow is still bounded by the page. Their errors
// are built out of line.
[[gnu::cold, gnu::noinline]] TolveError range_error(size_t pos, size_t len) {
  return TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", pos, len));
}
[[gnu::cold, gnu::noinline]] TolveError varint_error() { return TolveError::corrupt("Invalid varint"); }
[[gnu::cold, gnu::noinline]] TolveError cell_pointer_error(size_t pos, size_t len) {
  return TolveError::corrupt(fmt::format("cell pointer {} out of bounds for page size {}", pos, len));
}

// A varint of at most four bytes (every rowid below 2^28, every payload
// size a page holds) read without a bound check per byte: `avail` bytes
// may be read. False for a longer or cut-short one, which decode_varint
// then reads (and refuses when damaged).
[[gnu::always_inline]] inline bool short_varint_in(const uint8_t* p, uint64_t& v, size_t& len);
[[gnu::always_inline]] inline bool short_varint(const uint8_t* p, size_t avail, uint64_t& v, size_t& len) {
  if (avail < 4) [[unlikely]] return false;
  return short_varint_in(p, v, len);
}
// short_varint where the caller knows four bytes at `p` may be read: a
// search checks once per cell for all the varints it reads there.
[[gnu::always_inline]] inline bool short_varint_in(const uint8_t* p, uint64_t& v, size_t& len) {
  v = p[0];
  if (v < 0x80) [[likely]] {
    len = 1;
    return true;
  }
  v = ((v & 0x7f) << 7) | (p[1] & 0x7f);
  if (p[1] < 0x80) {
    len = 2;
    return true;
  }
  v = (v << 7) | (p[2] & 0x7f);
  if (p[2] < 0x80) {
    len = 3;
    return true;
  }
  v = (v << 7) | (p[3] & 0x7f);
  len = 4;
  return p[3] < 0x80;
}

// The rowid varint at `k`, `L` the end of the page's usable bytes.
[[gnu::always_inline]] inline Result<int64_t> rowid_varint_at(const uint8_t* p, size_t L, size_t k) {
  uint64_t v;
  size_t len;
  if (k <= L && short_varint(p + k, L - k, v, len)) [[likely]]
    return static_cast<int64_t>(v);
  if (k > L) [[unlikely]] return Err(range_error(k, L));
  VarintRead r = decode_varint(p + k, L - k);
  if (r.len == 0) [[unlikely]] return Err(varint_error());
  return static_cast<int64_t>(r.value);
}

// Rowid of table leaf cell `idx`: the varint after the payload size.
inline Result<int64_t> leaf_rowid_at(const BTreePage& page, size_t L, size_t idx) {
  const uint8_t* p = page.as_ptr().data();
  const size_t pos = page.cell_get_raw_start_offset(idx);
  if (pos > L) [[unlikely]] return Err(range_error(pos, L));
  size_t k;
  uint64_t size;
  size_t len;
  if (short_varint(p + pos, L - pos, size, len)) [[likely]] {
    k = pos + len;
  } else {
    VarintRead a = decode_varint(p + pos, L - pos);
    if (a.len == 0) [[unlikely]] return Err(varint_error());
    k = pos + a.len;
  }
  return rowid_varint_at(p, L, k);
}

// The rowids of one table leaf as a search reads them: the pointer array
// and the usable end located once per page, the common cell (short
// payload size and rowid varints, away from the page's end) read inline.
// `at` answers every cell, damaged ones with leaf_rowid_at's error.
class LeafRowids {
 public:
  LeafRowids(const BTreePage& page, size_t L)
      : page_(page), p_(page.as_ptr().data()), ptrs_(p_ + page.offset() + page.header_size()), L_(L) {}
  // `idx` is one of the page's cells: the pointer array was checked.
  [[gnu::always_inline]] Result<int64_t> at(size_t idx) const {
    int64_t k;
    if (quick(idx, k)) [[likely]]
      return k;
    const size_t pos = read_be16(ptrs_ + 2 * idx);
    uint64_t v;
    size_t len;
    if (pos <= L_ && short_varint(p_ + pos, L_ - pos, v, len)) {
      const size_t k = pos + len;
      if (short_varint(p_ + k, L_ - k, v, len)) [[likely]]
        return static_cast<int64_t>(v);
    }
    return leaf_rowid_at(page_, L_, idx);
  }
  // The common cell's rowid without building an answer a search loop
  // must unwrap: false for any other cell, which `at` then reads.
  [[gnu::always_inline]] bool quick(size_t idx, int64_t& k) const {
    const size_t pos = read_be16(ptrs_ + 2 * idx);
    uint64_t v;
    size_t len;
    // Both varints of at most four bytes lie on the page: one bound check.
    if (pos + 8 > L_ || !short_varint_in(p_ + pos, v, len) || !short_varint_in(p_ + pos + len, v, len)) [[unlikely]]
      return false;
    k = static_cast<int64_t>(v);
    return true;
  }

 private:
  const BTreePage& page_;
  const uint8_t* p_;
  const uint8_t* ptrs_;
  size_t L_;
};

// Table interior cell `idx`: the rowid after the 4-byte left child.
inline Result<int64_t> interior_rowid_at(const BTreePage& page, size_t L, size_t idx) {
  const uint8_t* p = page.as_ptr().data();
  const size_t pos = page.cell_get_raw_start_offset(idx);
  if (pos + 4 > L) [[unlikely]] return Err(cell_pointer_error(pos, L));
  return rowid_varint_at(p, L, pos + 4);
}

// Left child of interior cell `idx`: the four bytes the cell starts with.
inline Result<uint32_t> interior_child_at(const BTreePage& page, size_t L, size_t idx) {
  const size_t pos = page.cell_get_raw_start_offset(idx);
  if (pos + 4 > L) [[unlikely]] return Err(cell_pointer_error(pos, L));
  return read_be32(page.as_ptr().data() + pos);
}

// The probes of a leaf search. A forward seek that stayed on the leaf the
// cursor stands on (keys asked for in ascending order: a join's inner loop,
// a correlated subquery) mostly finds its key at or a few cells past where
// the last one left the cursor: the search probes there first and gallops
// (1, 2, 4 and 8 cells further) the way the key lies until a probe lands
// on its other side, then halves what is left between them. Any probe inside
// the range keeps the search exact: the answer is the plain binary
// search's.
class LeafProbes {
 public:
  // `from`: the cell the cursor stands on, or -1 for a plain search.
  explicit LeafProbes(int64_t from) : next_(from) {}
  [[gnu::always_inline]] int64_t pick(int64_t lo, int64_t hi) {
    if (next_ < 0) [[likely]]
      return (lo + hi) >> 1;
    if (next_ >= lo && next_ <= hi) return next_;
    next_ = -1;
    return (lo + hi) >> 1;
  }
  // After probing `mid`: `right` when the key lies past it.
  [[gnu::always_inline]] void went(int64_t mid, bool right) {
    if (next_ != mid) [[likely]]
      return;
    if (dir_ == 0) dir_ = right ? 1 : -1;
    if ((dir_ > 0) != right) {
      next_ = -1;
      return;
    }
    // A key that is not near after a few steps (keys in no order that
    // happened to stay on the leaf) costs a few probes more than halving.
    if (step_ > kMaxStep) {
      next_ = -1;
      return;
    }
    next_ = mid + dir_ * step_;
    step_ *= 2;
  }

 private:
  static constexpr int64_t kMaxStep = 8;
  int64_t next_;
  int64_t step_ = 1;
  int dir_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- PageStack

[[gnu::always_inline]] inline void PageStack::record_parent_count(int32_t known) {
  if (known >= 0) {
    levels_[current_].state.cell_count = static_cast<uint16_t>(known);
    return;
  }
  const PageRef& parent = levels_[current_].page;
  // Read where the header keeps it: every descent passes here.
  const std::span<const uint8_t> b = parent->read_bytes();
  const size_t at = btree_header_offset(parent->get_id()) + 3;
  if (at + 2 > b.size()) [[unlikely]] {
    levels_[current_].state.cell_count = BTreePage(parent->get_contents(), parent->get_id()).cell_count();
    return;
  }
  levels_[current_].state.cell_count = read_be16(b.data() + at);
}

namespace {
// Why a page cannot go on the stack; built only when it cannot.
[[gnu::cold, gnu::noinline]] TolveError push_refused(const Page* parent, const Page& page) {
  if (!parent) return TolveError::corrupt("corrupted database, stack is bigger than expected");
  if (parent->get_id() == page.get_id())
    return TolveError::internal(fmt::format("about to push page twice | page_id={}", page.get_id()));
  if (!parent->is_pinned()) return TolveError::internal(fmt::format("parent page is not pinned | page_id={}", parent->get_id()));
  return TolveError::internal(fmt::format("parent page is not loaded | page_id={}", parent->get_id()));
}
}  // namespace

// Every descent pushes: the checks are inline compares, the message is
// built out of line.
Result<void> PageStack::push(PageRef page, int32_t cell_idx, int32_t parent_cells) {
  if (current_ >= 0) {
    const Page& parent = *levels_[current_].page;
    if (parent.get_id() == page->get_id() || !parent.is_pinned() || !parent.is_loaded()) [[unlikely]]
      return Err(push_refused(&parent, *page));
    record_parent_count(parent_cells);
  }
  if (current_ + 1 >= kMaxDepth) [[unlikely]] return Err(push_refused(nullptr, *page));
  if (current_ + 1 >= capacity_) [[unlikely]] grow();
  ++current_;
  page->pin();
  // A page left in the slot is a kept one, not pinned.
  levels_[current_].page = std::move(page);
  if (current_ > high_) high_ = current_;
  levels_[current_].state = NodeState{std::nullopt, cell_idx};
  return {};
}

// Every descent to a cached page ends here: in line in it.
[[gnu::always_inline]] inline Result<void> PageStack::push_pinned(int32_t cell_idx, int32_t parent_cells) {
  const PageRef& page = levels_[current_ + 1].page;
  if (current_ >= 0) {
    const Page& parent = *levels_[current_].page;
    if (parent.get_id() == page->get_id() || !parent.is_pinned() || !parent.is_loaded()) [[unlikely]] {
      page->unpin();
      return Err(push_refused(&parent, *page));
    }
    record_parent_count(parent_cells);
  }
  if (current_ + 1 >= kMaxDepth) [[unlikely]] {
    page->unpin();
    return Err(push_refused(nullptr, *page));
  }
  ++current_;
  if (current_ > high_) high_ = current_;
  levels_[current_].state = NodeState{std::nullopt, cell_idx};
  return {};
}

[[gnu::always_inline]] inline void PageStack::push_pinned_checked(int32_t cell_idx, int32_t parent_cells) {
  record_parent_count(parent_cells);
  ++current_;
  if (current_ > high_) high_ = current_;
  levels_[current_].state = NodeState{std::nullopt, cell_idx};
}

Result<void> PageStack::push_kept(int32_t cell_idx, int32_t parent_cells) {
  if (current_ + 1 >= kMaxDepth) return Err(TolveError::corrupt("corrupted database, stack is bigger than expected"));
  // The parent is the pinned, loaded page the caller just read the child's
  // number from.
  if (current_ >= 0) record_parent_count(parent_cells);
  ++current_;
  levels_[current_].page->pin();
  levels_[current_].state = NodeState{std::nullopt, cell_idx};
  return {};
}

[[gnu::always_inline]] inline void PageStack::push_kept_root() {
  current_ = 0;
  levels_[0].page->pin();
  levels_[0].state = NodeState{std::nullopt, kBeforeFirst};
}

void PageStack::pop() {
  // Callers pop only below the root: the walk stops climbing at depth 0.
  if (current_ <= 0) invariant_broken("assertion failed: current > 0");
  PageRef& slot = levels_[current_].page;
  // push() pinned every page on the stack; nothing else unpins them.
  if (!slot->is_pinned())
    invariant_broken(fmt::format("Attempted to unpin page that was not pinned | page_id={}", slot->get_id()));
  slot->unpin();
  levels_[current_].state = NodeState{};
  --current_;
}

// Every seek that descends from the root again comes here: one unpin per
// level, without pop()'s checks (each level pushed pinned its page).
[[gnu::always_inline]] inline void PageStack::pop_to_root() {
  for (; current_ > 0; --current_) {
    levels_[current_].page->unpin();
    levels_[current_].state = NodeState{};
  }
  if (current_ == 0) levels_[0].state = NodeState{};
}

void PageStack::unpin_all() {
  for (int32_t i = 0; i <= current_; ++i) {
    const PageRef& page = levels_[i].page;
    if (page && page->is_pinned()) page->unpin();
    levels_[i].state = NodeState{};
  }
  current_ = -1;
  parked_ = -1;
}

void PageStack::park_levels() {
  for (int32_t i = 0; i <= current_; ++i) {
    const PageRef& page = levels_[i].page;
    if (page && page->is_pinned()) page->unpin();
  }
  parked_ = current_;
  current_ = -1;
}

void PageStack::retake_parked() {
  for (int32_t i = 0; i <= parked_; ++i) levels_[i].page->pin();
  current_ = parked_;
  parked_ = -1;
}

void PageStack::clear() {
  for (int32_t i = 0; i <= high_; ++i) {
    PageRef& page = levels_[i].page;
    if (page) {
      if (i <= current_ && page->is_pinned()) page->unpin();
      page.reset();
    }
    levels_[i].state = NodeState{};
  }
  current_ = high_ = parked_ = -1;
}

PageStack::~PageStack() {
  clear();
  if (levels_ != inline_.data()) delete[] levels_;
}

void PageStack::grow() {
  // Only the first descent past the inline levels comes here; the block
  // holds every level a push allows and the slot above the deepest.
  Level* block = new Level[kMaxDepth + 1];
  for (int32_t i = 0; i < capacity_; ++i) block[i] = std::move(levels_[i]);
  levels_ = block;
  capacity_ = kMaxDepth + 1;
}

void PageStack::top_of_empty() {
  // Every caller positions the cursor (move_to_root) before it looks at the top.
  invariant_broken("assertion failed: self.current_page >= 0");
}


// ---------------------------------------------------------------- construction

Result<std::unique_ptr<BTreeCursor>> BTreeCursor::new_(std::shared_ptr<Pager> pager, int64_t root_page) {
  size_t usable = QTRY(pager->usable_space());
  auto c = std::make_unique<BTreeCursor>(std::move(pager), root_page, usable, nullptr);
  c->defer_database_size();
  return c;
}

Result<std::unique_ptr<BTreeCursor>> BTreeCursor::new_index(std::shared_ptr<Pager> pager, int64_t root_page,
                                                            std::shared_ptr<const IndexInfo> index_info) {
  size_t usable = QTRY(pager->usable_space());
  auto c = std::make_unique<BTreeCursor>(std::move(pager), root_page, usable, std::move(index_info));
  c->defer_database_size();
  return c;
}

BTreeCursor::BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page, size_t usable_space,
                         std::shared_ptr<const IndexInfo> index_info)
    : pager_(std::move(pager)),
      root_page_(root_page),
      usable_space_(usable_space),
      small_local_max_(std::min<size_t>(index_max_local(usable_space), 0x7f)),
      leaf_max_local_(index_info ? index_max_local(usable_space) : table_max_local(usable_space)),
      index_info_(std::move(index_info)),
      leaf_type_(index_info_ ? kIndexLeafType : kTableLeafType) {}

Result<void> BTreeCursor::learn_database_size() {
  size_pending_ = false;
  auto page = QTRY(io::block_on(*pager_->io(), [&] { return pager_->read_header_page(); }));
  auto h = HeaderRef(page).borrow();
  // The stored size is trusted only when the header says it is current.
  if (h.version_valid_for() == h.change_counter() && h.database_size() != 0) max_pages_ = h.database_size();
  return {};
}

BTreeCursor::~BTreeCursor() {
  if (registration_) unregister();
  for (int32_t i = 0; i <= stack_.current(); ++i) stack_.at(i)->get().overflow_cells.clear();
}

const IndexInfo& BTreeCursor::get_index_info() const {
  // Only index cursors are asked; the instruction layer knows which it opened.
  if (!index_info_) invariant_broken("get_index_info called on a cursor without index info");
  return *index_info_;
}

void BTreeCursor::reset_walk_state() {
  seek_state_ = SeekState{};
  forget_seek_miss();
  record_.invalidate();
  read_overflow_state_.reset();
  pending_child_load_.reset();
  loading_.reset();
  rightmost_leaf_.reset();
  rightmost_descending_ = false;
  count_state_ = CountState::Start;
  count_ = 0;
  rewind_moved_to_root_ = advance_in_progress_ = seek_end_moved_to_root_ = false;
  has_record_ = false;
  append_end_ = {};
}

void BTreeCursor::invalidate_btree_cache() {
  stack_.clear();
  reset_walk_state();
}

Result<void> BTreeCursor::reopen() {
  // The root stays on the stack when nothing is loading: the next descent
  // starts from it while the cache generation holds, as a move to the root
  // would.
  // A parked cursor (empty stack) keeps its pages for the next descent.
  const bool loading = loading_ || pending_child_load_;
  const bool keep_root = !stack_.empty() && !loading;
  if (keep_root) stack_.pop_to_root();
  else if (loading) stack_.clear();
  reset_walk_state();
  forget_saved_position();
  null_flag_ = skip_advance_ = going_upwards_ = false;
  if (!keep_root) root_kept_ = false;
  walk_descents_ = 0;
  walk_dir_ = 0;
  defer_database_size();
  return {};
}

// ---------------------------------------------------------------- pages

namespace {
// The cached mark and the loaded flag in one load of the flags.
[[gnu::always_inline]] inline bool cached_and_loaded(const Page& p) {
  constexpr size_t both = Page::PAGE_CACHED | Page::PAGE_LOADED;
  return (p.flags() & both) == both;
}
// Whether a page a walk left behind is still the one the pager would return
// for `page_no`: read in the order the cache's protocol names (number,
// cached mark and loaded flag, bytes).
[[gnu::always_inline]] inline bool kept_is_current(const Page* p, size_t page_no) {
  return p && p->get_id() == page_no && cached_and_loaded(*p) && p->has_buffer();
}
}  // namespace

namespace {
// A page the cache did not hold: its read, remembered in `loading` while
// it is in flight.
IOStep<PageRef> read_uncached(Pager& pager, uint32_t page_no, std::optional<io::Completion>& loading) {
  auto r = QTRY(pager.read_page(page_no));
  if (r.is_io()) return std::move(r.completions());
  auto [page, completion] = std::move(r).value();
  if (completion && !completion->finished()) loading = completion;
  else if (completion && completion->get_error()) return Err(TolveError::completion(*completion->get_error()));
  return IOResult<PageRef>(std::move(page));
}
}  // namespace

IOStep<PageRef> BTreeCursor::load_page(uint32_t page_no) {
  if (PageRef hit = pager_->cached_page(page_no)) [[likely]]
    return IOResult<PageRef>(std::move(hit));
  return read_uncached(*pager_, page_no, loading_);
}

// The root a move to it keeps: a root that was pushed at its number (so
// that number is a valid one) and that the cache still holds.
[[gnu::always_inline]] inline bool BTreeCursor::root_is_kept() const {
  if (stack_.empty() || !root_kept_) return false;
  const Page& r = *stack_.at(0);
  return r.get_id() == static_cast<size_t>(root_page_) && cached_and_loaded(r) && r.has_buffer();
}

[[gnu::always_inline]] inline void BTreeCursor::restart_on_stack() {
  record_.invalidate();
  seek_state_ = SeekState{};
  going_upwards_ = false;
  pending_child_load_.reset();
  walk_descents_ = 0;
  walk_dir_ = 0;
}

// Every seek from the root starts here: in line, without an I/O answer.
[[gnu::always_inline]] inline bool BTreeCursor::restart_at_kept_root() {
  if (root_is_kept()) [[likely]] {
    restart_on_stack();
    stack_.pop_to_root();
    return true;
  }
  // A cursor parked between runs of its statement left its root unpinned
  // at the bottom level: the first seek of the next run takes it back here
  // while the cache still holds it, as move_to_root would, without that
  // call (a run's one lookup by rowid otherwise paid it every time).
  if (!stack_.empty() || !kept_is_current(stack_.kept(), static_cast<size_t>(root_page_))) return false;
  restart_on_stack();
  stack_.push_kept_root();
  root_kept_ = true;
  return true;
}

IOStep<Unit> BTreeCursor::move_to_root() {
  // The record may show a page that is about to leave the stack.
  record_.invalidate();
  seek_state_ = SeekState{};
  going_upwards_ = false;
  pending_child_load_.reset();
  if (root_page_ < 1 || root_page_ > UINT32_MAX)
    return Err(TolveError::corrupt(fmt::format("invalid root page number {}", root_page_)));
  walk_descents_ = 0;
  walk_dir_ = 0;
  if (root_is_kept()) {
    stack_.pop_to_root();
    return done();
  }
  if (stack_.empty() && kept_is_current(stack_.kept(), static_cast<size_t>(root_page_))) {
    QTRY_VOID(stack_.push_kept(PageStack::kBeforeFirst));
    root_kept_ = true;
    return done();
  }
  PageRef root = QTRY_IO(load_page(static_cast<uint32_t>(root_page_)));
  root_kept_ = true;
  stack_.clear();
  QTRY_VOID(stack_.push(std::move(root), PageStack::kBeforeFirst));
  return done();
}

namespace {
// Why a child cannot be entered; built only when it cannot.
[[gnu::cold, gnu::noinline]] TolveError descent_refused(uint32_t child, size_t parent, int32_t cell, bool on_path) {
  if (child == 0 || child == 1)
    return TolveError::corrupt(fmt::format("invalid child page number {} on page {}", child, parent));
  if (child == parent)
    return TolveError::corrupt(
        fmt::format("corrupt: current page and left child page are the same | cell={}, page_id={}", cell, parent));
  if (on_path)
    return TolveError::corrupt(
        fmt::format("corrupt: child page {} of page {} is already on the path from the root", child, parent));
  return TolveError::corrupt("corrupted database, stack is bigger than expected");
}
}  // namespace

IOStep<Unit> BTreeCursor::descend(uint32_t child, int32_t cell_idx, int32_t parent_cells) {
  going_upwards_ = false;
  const size_t parent = stack_.top()->get_id();
  // A child that is already on the path would make the walk go round forever.
  if (child <= 1 || child == parent || stack_.contains(child) || stack_.depth() >= PageStack::kMaxDepth) [[unlikely]]
    return Err(descent_refused(child, parent, stack_.cell_idx(), stack_.contains(child)));
  // Pages shared by several parents would make a walk revisit them without
  // end; a sound tree lets one walk enter each page once.
  // Short walks need no bound: the size is learnt once a walk gets long.
  if (++walk_descents_ > kDescentsBeforeSizeCheck && size_pending_) QTRY_VOID(learn_database_size());
  if (walk_descents_ > max_pages_)
    return Err(TolveError::corrupt(fmt::format("corrupt: page {} entered more often than the file has pages", child)));
  if (kept_is_current(stack_.kept(), child)) {
    QTRY_VOID(stack_.push_kept(cell_idx, parent_cells));
    return done();
  }
  // A cached child, the common case, is pushed without building the
  // resumable answer a read needs.
  if (pager_->pin_cached_page(child, stack_.slot_above())) [[likely]] {
    QTRY_VOID(stack_.push_pinned(cell_idx, parent_cells));
    return done();
  }
  auto r = read_uncached(*pager_, child, loading_);
  if (!r) return std::unexpected(std::move(r).error());
  if (r->is_io()) {
    pending_child_load_ = PendingChildLoad{child, cell_idx};
    return std::move(r->completions());
  }
  // The read changed nothing of the parent: the count the caller had still
  // holds.
  QTRY_VOID(stack_.push(std::move(*r).value(), cell_idx, parent_cells));
  return done();
}

IOStep<Unit> BTreeCursor::resume_pending_load() {
  if (!pending_child_load_) return done();
  PendingChildLoad p = *pending_child_load_;
  PageRef page = QTRY_IO(load_page(p.page_no));
  pending_child_load_.reset();
  going_upwards_ = false;
  QTRY_VOID(stack_.push(std::move(page), p.cell_idx));
  return done();
}

IOStep<Unit> BTreeCursor::ensure_top_loaded() {
  const PageRef& top = stack_.top();
  if (top->is_loaded() && top->has_buffer()) return done();
  if (loading_ && !loading_->finished()) return IOResult<Unit>::io(*loading_);
  if (loading_ && loading_->get_error()) return Err(TolveError::completion(*loading_->get_error()));
  return Err(TolveError::internal(fmt::format("page {} should be loaded", top->get_id())));
}

namespace {
// Why a page cannot be read as a page of this tree.
[[gnu::cold, gnu::noinline]] TolveError bad_top_page(const BTreePage& page, size_t id, bool index_tree, size_t usable) {
  if (page.len() < page.offset() + 12) return TolveError::internal(fmt::format("page {} should be loaded", id));
  const uint8_t t = page.type_byte();
  if (auto r = page_type_from_u8(t); !r) return std::move(r).error();
  const bool index_page = t == kIndexInteriorType || t == kIndexLeafType;
  if (index_page != index_tree) {
    return TolveError::corrupt(
        fmt::format("page {} of type {} does not belong to a {} tree", id, t, index_tree ? "index" : "table"));
  }
  if (auto r = page.check_cell_pointer_array(usable); !r) return std::move(r).error();
  return TolveError::internal("page check failed");
}
}  // namespace

bool BTreeCursor::position_saved_slow() const {
  return write_ && write_->context && write_->valid_state != CursorValidState::Valid;
}


[[gnu::always_inline]] inline bool BTreeCursor::top_view_fast(BTreePage& out) const {
  return view_fast(*stack_.top(), index_info_ != nullptr, usable_space_, out);
}

[[gnu::always_inline]] inline bool BTreeCursor::view_at(int32_t level, BTreePage& out) const {
  const Page& pg = *stack_.at(level);
  if (!pg.is_loaded() || !pg.has_buffer()) return false;
  return view_fast(pg, index_info_ != nullptr, usable_space_, out);
}

[[gnu::always_inline]] inline bool BTreeCursor::descended_rightmost() const {
  for (int32_t level = 0; level < stack_.current(); ++level) {
    const auto n = stack_.cell_count_at(level);
    if (!n || stack_.cell_idx_at(level) < int32_t{*n}) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool BTreeCursor::root_left_past_last() const {
  const auto n = stack_.cell_count_at(0);
  return n && stack_.cell_idx_at(0) >= int32_t{*n};
}

[[gnu::always_inline]] inline void BTreeCursor::note_path_sound(uint64_t changes) const {
  path_seen_changes_ = changes;
  path_seen_top_ = stack_.top().get();
  path_seen_depth_ = stack_.current();
}

[[gnu::always_inline]] inline void BTreeCursor::note_descent_sound() {
  if (pager_->path_changes() == descent_changes_) note_path_sound(descent_changes_);
}

// Asked per row by lookups in key order: the trusted answer is given in
// line, the pages are read out of line.
[[gnu::always_inline]] inline bool BTreeCursor::path_intact(bool rightmost_only) const {
  if (stack_.empty() || pending_child_load_) return false;
  // A page the cache no longer holds may be a stale copy: the cache may
  // have taken another object for its number since.
  if (!root_kept_ || stack_.at(0)->get_id() != static_cast<size_t>(root_page_)) return false;
  const int32_t top = stack_.current();
  // Nothing that could break a path happened since this one was found
  // sound, and the walks that moved the cursor since built only paths: the
  // same leaf at the same depth is reached through the same pages, and
  // their cell counts are the recorded ones.
  const uint64_t changes = pager_->path_changes();
  if (changes == path_seen_changes_ && path_seen_top_ == stack_.top().get() && path_seen_depth_ == top) {
    if (!rightmost_only) return true;
    for (int32_t level = 0; level < top; ++level) {
      const auto recorded = stack_.cell_count_at(level);
      if (!recorded || stack_.cell_idx_at(level) != int32_t{*recorded} + 1) return false;
    }
    return true;
  }
  return path_read_intact(rightmost_only, changes);
}

// A stack that was not left through the right-most pointers fails the
// path check anyway: telling that from the stack's own states first spares
// every seek elsewhere in the tree the walk over its pages.
bool BTreeCursor::on_rightmost_path() const { return descended_rightmost() && path_intact(true); }

bool BTreeCursor::path_read_intact(bool rightmost_only, uint64_t changes) const {
  const int32_t top = stack_.current();
  const bool index_tree = index_info_ != nullptr;
  const uint8_t interior = index_tree ? kIndexInteriorType : kTableInteriorType;
  const uint8_t leaf = index_tree ? kIndexLeafType : kTableLeafType;
  // Runs before most seeks: only the bytes that name the path are read (the
  // type, the cell count, the child pointer the walk took), each bounded by
  // the page. The leaf a seek goes on to search is checked whole there.
  for (int32_t level = 0;; ++level) {
    const Page& pg = *stack_.at(level);
    if (!pg.is_cached() || !pg.is_loaded()) return false;
    const std::span<const uint8_t> b = pg.read_bytes();
    const size_t off = btree_header_offset(pg.get_id());
    if (b.size() < off + 12) return false;
    const uint8_t* h = b.data() + off;
    if (level == top) {
      if (h[0] != leaf) return false;
      note_path_sound(changes);
      return true;
    }
    if (h[0] != interior) return false;
    const int32_t n = read_be16(h + 3);
    const auto recorded = stack_.cell_count_at(level);
    if (!recorded || *recorded != n) return false;
    const int32_t i = stack_.cell_idx_at(level);
    uint32_t child;
    if (i == n + 1) {
      child = read_be32(h + 8);
    } else {
      if (rightmost_only || i < 0 || i >= n) return false;
      const size_t limit = std::min(usable_space_, b.size());
      const size_t at = off + 12 + 2 * static_cast<size_t>(i);
      if (at + 2 > limit) return false;
      const size_t pos = read_be16(b.data() + at);
      if (pos + 4 > limit) return false;
      child = read_be32(b.data() + pos);
    }
    if (child != stack_.at(level + 1)->get_id()) return false;
  }
}

bool BTreeCursor::rowid_stays_on_leaf(int64_t t, SeekOp op) const {
  if (index_info_ || stack_.empty() || pending_child_load_) return false;
  // The leaf's own range first: a seek elsewhere pays only for this.
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!view_at(stack_.current(), page) || !page.is_leaf()) return false;
  const int64_t n = page.cell_count();
  if (n == 0) return false;
  const LeafRowids rowids(page, std::min(usable_space_, page.len()));
  const auto first = rowids.at(0);
  const auto last = rowids.at(static_cast<size_t>(n - 1));
  if (!first || !last) return false;
  bool inside = false;
  switch (op.kind) {
    case SeekOp::Kind::GE:
    case SeekOp::Kind::LE: inside = *first <= t && t <= *last; break;
    case SeekOp::Kind::GT: inside = *first <= t && t < *last; break;
    case SeekOp::Kind::LT: inside = *first < t && t <= *last; break;
  }
  return inside && path_intact();
}

bool BTreeCursor::position_for_append(int64_t rowid) {
  if (index_info_ || stack_.empty() || pending_child_load_ || maybe_saved_ || null_flag_ || skip_advance_) return false;
  if (seek_state_.kind != SeekState::Kind::Start || !has_record_) return false;
  if (write_ && (write_->context || write_->valid_state != CursorValidState::Valid)) return false;
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!view_at(stack_.current(), page) || !page.is_leaf()) return false;
  const int32_t n = page.cell_count();
  if (n == 0 || stack_.cell_idx() != n - 1) return false;
  const auto last = leaf_rowid_at(page, std::min(usable_space_, page.len()), static_cast<size_t>(n - 1));
  if (!last || *last >= rowid) return false;
  // The leaf the last move to the right-most entry landed on is the
  // right-most leaf still: every write and balance forgets it.
  const bool known_rightmost = rightmost_leaf_ && *rightmost_leaf_ == stack_.top()->get_id() &&
                               stack_.top()->is_loaded() && stack_.top()->is_cached();
  if (!known_rightmost && !on_rightmost_path()) return false;
  place_past_last(n);
  return true;
}

// Each level's page is read once for both questions: whether it is still
// the page the path took (as path_intact(true) asks) and whether the key
// goes right of its last divider. The pages are held, so reading one the
// cache has let go of is safe; a level that fails either ends the test.
template <class GoesLeft>
bool BTreeCursor::key_stays_on_rightmost_path(GoesLeft& goes_left) {
  if (stack_.empty() || pending_child_load_ || !descended_rightmost()) return false;
  // The path is checked on the way, as path_intact(true) would check it,
  // from the bytes the compares read anyway.
  if (!root_kept_ || stack_.at(0)->get_id() != static_cast<size_t>(root_page_)) return false;
  BTreePage page = BTreePage::for_reading({}, 0);
  for (int32_t level = 0; level < stack_.current(); ++level) {
    if (!stack_.at(level)->is_cached() || !view_at(level, page) || page.is_leaf()) return false;
    const int32_t n = page.cell_count();
    if (n == 0) return false;
    const auto recorded = stack_.cell_count_at(level);
    if (!recorded || *recorded != n || stack_.cell_idx_at(level) != n + 1) return false;
    if (page.read_u32_no_offset(page.offset() + 8) != stack_.at(level + 1)->get_id()) return false;
    if (index_info_) {
      // A divider whose payload spills would need overflow reads to compare.
      const uint8_t* p = page.as_ptr().data();
      const size_t L = std::min(usable_space_, page.len());
      const size_t pos = page.cell_get_raw_start_offset(static_cast<size_t>(n - 1)) + 4;
      if (pos >= L || p[pos] >= 0x80 || p[pos] > index_max_local(usable_space_) || p[pos] > L - pos - 1) return false;
    }
    int q = -1;
    if constexpr (requires { goes_left.quick(page, n - 1); }) {
      goes_left.enter(page);
      q = goes_left.quick(page, n - 1);
    }
    if (q < 0) {
      auto r = goes_left(page, n - 1);
      if (!r || r->is_io()) return false;
      q = r->value() ? 1 : 0;
    }
    if (q != 0) return false;
  }
  // A cursor just moved to its root stands on no path to a leaf.
  return stack_.top()->is_cached() && view_at(stack_.current(), page) && page.is_leaf();
}

[[gnu::always_inline]] inline Result<BTreePage> BTreeCursor::top_view_inline() const {
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) [[unlikely]]
    return Err(bad_top_page(page, stack_.top()->get_id(), index_info_ != nullptr, usable_space_));
  return page;
}

Result<BTreePage> BTreeCursor::top_view() const { return top_view_inline(); }

// ---------------------------------------------------------------- walks

IOStep<bool> BTreeCursor::get_next_record() {
  if (stack_.empty()) return IOResult<bool>(false);
  start_walk(1);
  QTRY_IO(resume_pending_load());
  for (;;) {
    QTRY_IO(ensure_top_loaded());
    BTreePage page = QTRY(top_view_inline());
    int32_t& i = stack_.cell_idx();
    const int32_t n = page.cell_count();
    const bool leaf = page.is_leaf();
    const bool index = index_info_ != nullptr;
    if (i != -1 && leaf && i + 1 < n) {
      ++i;
      return IOResult<bool>(true);
    }
    if (index && going_upwards_ && i >= 0 && i < n) {
      QTRACE("skipping advance");
      going_upwards_ = false;
      return IOResult<bool>(true);
    }
    // Past the end, the index stays put instead of growing on every call.
    if (i < n + 1) ++i;
    if (i >= n) {
      if (!leaf && i == n) {
        i = n + 1;
        uint32_t child = *QTRY(page.rightmost_pointer());
        QTRY_IO(descend(child, PageStack::kBeforeFirst));
        continue;
      }
      bool exhausted = true;
      for (int32_t k = stack_.current() - 1; k >= 0; --k) {
        auto cc = stack_.cell_count_at(k);
        if (!cc) return Err(TolveError::internal("cell_count is not set"));
        if (stack_.cell_idx_at(k) != int32_t{*cc} + 1) {
          exhausted = false;
          break;
        }
      }
      if (exhausted) return IOResult<bool>(false);
      going_upwards_ = true;
      stack_.pop();
      continue;
    }
    if (leaf) return IOResult<bool>(true);
    if (index && going_upwards_) {
      going_upwards_ = false;
      return IOResult<bool>(true);
    }
    uint32_t child = QTRY(page.cell_left_child(static_cast<size_t>(i), usable_space_));
    QTRY_IO(descend(child, PageStack::kBeforeFirst));
  }
}

// An interior cell index c means "inside the left child of cell c" (n + 1:
// inside the right-most child) while the walk is below the page, and "on
// cell c" once an index interior cell has been returned. Seeks and both
// walks keep to this, so that a walk in either direction can follow a seek
// or a walk in the other direction.
IOStep<bool> BTreeCursor::get_prev_record() {
  if (stack_.empty()) return IOResult<bool>(false);
  start_walk(2);
  QTRY_IO(resume_pending_load());
  for (;;) {
    QTRY_IO(ensure_top_loaded());
    BTreePage page = QTRY(top_view_inline());
    int32_t& i = stack_.cell_idx();
    const int32_t n = page.cell_count();
    const bool leaf = page.is_leaf();
    const uint8_t t = page.type_byte();
    if (i == PageStack::kAfterLast && !going_upwards_ && !leaf) {
      i = n + 1;
      uint32_t child = *QTRY(page.rightmost_pointer());
      QTRY_IO(descend(child, PageStack::kAfterLast));
      continue;
    }
    if (t == kIndexInteriorType) {
      if (going_upwards_) {
        // Back from the child left of cell i: the entry before is cell i - 1
        // (from the right-most child, the last cell).
        going_upwards_ = false;
        i = i >= n ? n - 1 : i - 1;
        if (i >= 0) return IOResult<bool>(true);
      } else if (i >= n) {
        i = n - 1;
        if (i >= 0) return IOResult<bool>(true);
      } else if (i >= 0) {
        // On cell i: the entry before is the last one of its left child.
        uint32_t child = QTRY(page.cell_left_child(static_cast<size_t>(i), usable_space_));
        QTRY_IO(descend(child, PageStack::kAfterLast));
        continue;
      }
    } else if (i >= n) {
      i = n - 1;
    } else if (i >= 0) {
      i = i - 1;
    }
    if (i < 0) {
      while (stack_.cell_idx() < 0) {
        if (stack_.current() == 0) return IOResult<bool>(false);
        going_upwards_ = true;
        stack_.pop();
      }
      continue;
    }
    if (leaf) return IOResult<bool>(true);
    uint32_t child = QTRY(page.cell_left_child(static_cast<size_t>(i), usable_space_));
    QTRY_IO(descend(child, PageStack::kAfterLast));
  }
}

bool BTreeCursor::retake_parked_rightmost() {
  // The stack parked is the one path_seen_ names (same top, same depth)
  // and no path changed since it was found sound: it still is that path,
  // every page on it the cached object and each interior one with the
  // count recorded, as path_intact trusts a path it saw.
  const int32_t top = stack_.parked_top();
  if (top < 0 || top != path_seen_depth_ || stack_.at(top).get() != path_seen_top_ ||
      pager_->path_changes() != path_seen_changes_ || stack_.at(0)->get_id() != static_cast<size_t>(root_page_))
    return false;
  for (int32_t level = 0; level < top; ++level) {
    const auto n = stack_.cell_count_at(level);
    if (!n || stack_.cell_idx_at(level) != int32_t{*n} + 1) return false;
  }
  for (int32_t level = 0; level <= top; ++level) {
    const Page& pg = *stack_.at(level);
    if (!cached_and_loaded(pg) || !pg.has_buffer()) return false;
  }
  restart_on_stack();
  stack_.retake_parked();
  walk_descents_ = static_cast<uint64_t>(top);
  root_kept_ = true;
  return true;
}

bool BTreeCursor::retake_rightmost_path() {
  if (!stack_.empty() || pending_child_load_ || root_page_ < 1 || root_page_ > UINT32_MAX) return false;
  if (retake_parked_rightmost()) return true;
  if (!kept_is_current(stack_.kept(), static_cast<size_t>(root_page_))) return false;
  // Found sound on the way, the path is trusted while no path changes:
  // the next run's parked stack is taken back on that alone.
  const uint64_t changes = pager_->path_changes();
  restart_on_stack();
  BTreePage page = BTreePage::for_reading({}, 0);
  int32_t parent_cells = -1;
  for (uint32_t levels = 0;; ++levels) {
    // A long path goes the checked way, which learns the file's size and
    // bounds the walk by it.
    if (levels > kDescentsBeforeSizeCheck || levels > max_pages_) break;
    if (!stack_.push_kept(PageStack::kBeforeFirst, parent_cells)) break;
    if (!top_view_fast(page)) break;
    const int32_t n = page.cell_count();
    if (page.is_leaf()) {
      walk_descents_ = levels;
      root_kept_ = true;
      if (pager_->path_changes() == changes) note_path_sound(changes);
      return true;
    }
    stack_.cell_idx() = n + 1;
    const uint32_t child = page.read_u32_no_offset(page.offset() + 8);
    if (child < 2 || stack_.contains(child) || !kept_is_current(stack_.kept(), child)) break;
    parent_cells = n;
  }
  stack_.unpin_all();
  return false;
}

IOStep<bool> BTreeCursor::move_to_rightmost() {
  if (!rightmost_descending_ && stack_.empty() && retake_rightmost_path()) {
    BTreePage page = QTRY(top_view_inline());
    const int32_t n = page.cell_count();
    rightmost_leaf_ = stack_.top()->get_id();
    if (n == 0) return IOResult<bool>(false);
    stack_.cell_idx() = n - 1;
    return IOResult<bool>(true);
  }
  if (!rightmost_descending_) {
    if ((rightmost_leaf_ && !stack_.empty() && stack_.top()->get_id() == *rightmost_leaf_ && stack_.top()->is_loaded()) ||
        on_rightmost_path()) {
      BTreePage page = QTRY(top_view_inline());
      if (page.is_leaf()) {
        const int32_t n = page.cell_count();
        stack_.cell_idx() = n - 1;
        // A write dropped the remembered leaf; the walk just proved the top
        // is it again, so the next Last need not walk the path.
        rightmost_leaf_ = stack_.top()->get_id();
        return IOResult<bool>(n != 0);
      }
    }
    QTRY_IO(move_to_root());
    rightmost_descending_ = true;
  }
  QTRY_IO(resume_pending_load());
  for (;;) {
    QTRY_IO(ensure_top_loaded());
    BTreePage page = QTRY(top_view_inline());
    const int32_t n = page.cell_count();
    if (page.is_leaf()) {
      rightmost_descending_ = false;
      rightmost_leaf_ = stack_.top()->get_id();
      if (n == 0) return IOResult<bool>(false);
      stack_.cell_idx() = n - 1;
      return IOResult<bool>(true);
    }
    stack_.cell_idx() = n + 1;
    auto rm = QTRY(page.rightmost_pointer());
    if (!rm) return Err(TolveError::corrupt("interior page should have a rightmost pointer"));
    auto r = descend(*rm, PageStack::kBeforeFirst);
    if (!r) {
      rightmost_descending_ = false;
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
  }
}

// The common cell: a leaf cell whose payload is all on the page. It is
// shown in place; the page stays pinned on the stack, and every move, seek
// or write of this cursor drops the view first. `page` is the checked view
// of the top page, a leaf, and cell i one of its cells; false, with
// `record` untouched, for any other cell (record() reads it then).
namespace {
// The cell at `pos` of page bytes `p`, `L` of them usable, of page type `t`
// whose payloads keep at most `max_local` bytes on the page.
[[gnu::always_inline]] inline bool local_payload_at(const uint8_t* p, size_t pos, size_t L, uint8_t t,
                                                 size_t max_local, std::span<const uint8_t>& payload,
                                                 const uint8_t** rowid_at) {
  if (pos + 2 >= L) return false;
  // A payload size of one byte or two: rows of 128 bytes to 16 KiB (a
  // grain's, a long text's) are the common cell too.
  size_t size = p[pos];
  size_t h = pos + 1;
  if (size >= 0x80) {
    if (p[h] >= 0x80) return false;
    size = (size & 0x7f) << 7 | p[h];
    ++h;
  }
  if (t == kTableLeafType) {
    // The rowid: at most eight bytes here; nine go the long way. It is
    // only skipped (a scan of other columns never asks for it): its end is
    // the first byte without the high bit, found in one load of eight
    // bytes where the page holds them. stored_rowid decodes it from
    // `rowid_at` when asked.
    if (rowid_at) *rowid_at = p + h;
    bool skipped = false;
    if constexpr (std::endian::native == std::endian::little) {
      if (h + 8 <= L) [[likely]] {
        uint64_t w;
        std::memcpy(&w, p + h, sizeof w);
        const uint64_t stops = ~w & 0x8080808080808080ull;
        if (stops == 0) return false;
        h += static_cast<size_t>(std::countr_zero(stops) >> 3) + 1;
        skipped = true;
      }
    }
    if (!skipped) {
      const size_t end = std::min(L, h + 8);
      while (h < end && (p[h] & 0x80)) ++h;
      if (h >= end) return false;
      ++h;
    }
  }
  if (size > L - h || size > max_local) return false;
  payload = std::span<const uint8_t>(p + h, size);
  return true;
}

[[gnu::always_inline]] inline bool local_payload(const BTreePage& page, int32_t i, size_t usable_space,
                                              std::span<const uint8_t>& payload,
                                              const uint8_t** rowid_at = nullptr) {
  const uint8_t t = page.type_byte();
  return local_payload_at(page.as_ptr().data(), page.cell_get_raw_start_offset(static_cast<size_t>(i)),
                          std::min(usable_space, page.len()), t, max_local_for(t, usable_space), payload, rowid_at);
}

[[gnu::always_inline]] inline bool borrow_local_payload(const BTreePage& page, int32_t i, size_t usable_space,
                                                     ImmutableRecord& record) {
  std::span<const uint8_t> payload;
  if (!local_payload(page, i, usable_space, payload)) return false;
  record.borrow(payload);
  return true;
}
}  // namespace

[[gnu::always_inline]] inline void BTreeCursor::settle(bool has) {
  has_record_ = has;
  record_.invalidate();
  read_overflow_state_.reset();
}

IOStep<Unit> BTreeCursor::rewind() {
  null_flag_ = false;
  forget_saved_position();
  if (!valid_) return done();
  skip_advance_ = false;
  if (!rewind_moved_to_root_) {
    QTRY_IO(move_to_root());
    rewind_moved_to_root_ = true;
  }
  auto r = get_next_record();
  if (!r) rewind_moved_to_root_ = false;
  bool has = QTRY_IO(std::move(r));
  rewind_moved_to_root_ = false;
  settle(has);
  return done();
}

IOStep<Unit> BTreeCursor::last() {
  null_flag_ = false;
  forget_saved_position();
  if (!valid_) return done();
  bool has = QTRY_IO(move_to_rightmost());
  settle(has);
  return done();
}

// The row is shown at once, while the page is at hand: the Column reads
// that follow find it ready instead of checking the page again. The caller
// reads the cell before this, the cursor's own stores, any of which the
// compiler must otherwise assume changed the page's bytes.
[[gnu::always_inline]] inline void BTreeCursor::show_cell(bool local, std::span<const uint8_t> payload,
                                                          const uint8_t* rowid_at, int32_t& cell, int32_t to) {
  cell = to;
  has_record_ = true;
  read_overflow_state_.reset();
  if (local) [[likely]] {
    record_.borrow(payload);
    shown_rowid_at_ = index_info_ ? nullptr : payload.data();
    shown_rowid_from_ = rowid_at;
  } else {
    record_.invalidate();
    shown_rowid_at_ = nullptr;
  }
}

namespace {
// The bytes of a loaded leaf of type `leaf_type` whose pointer array lies
// inside its first `usable` bytes: the checks of top_view_fast and is_leaf,
// each fact read once, for the step back within a leaf (next_in_leaf makes
// the same checks in its own body, where the compiler lays them out a few
// instructions shorter).
struct LeafBytes {
  const uint8_t* p;
  const uint8_t* hdr;  // page 1's header lies past the file header
  size_t L;            // the bytes a cell may reach
  size_t n;            // cells
  uint8_t t;           // the page type, the leaf type asked for
};
[[gnu::always_inline]] inline bool leaf_bytes(const Page& top, uint8_t leaf_type, size_t usable, LeafBytes& out) {
  if (!top.is_loaded()) return false;
  const std::span<const uint8_t> bytes = top.read_bytes();
  const size_t off = btree_header_offset(top.get_id());
  if (bytes.size() < off + 12) [[unlikely]] return false;
  out.p = bytes.data();
  out.hdr = out.p + off;
  out.t = out.hdr[0];
  if (out.t != leaf_type) return false;
  out.L = std::min(usable, bytes.size());
  out.n = read_be16(out.hdr + 3);
  return off + 8 + 2 * out.n <= out.L;
}

// Cell `to` of such a leaf, bounded as local_payload bounds it. The caller
// shows it after every load is made: the compiler must assume that the
// cursor's stores change the page.
[[gnu::always_inline]] inline bool leaf_cell(const LeafBytes& leaf, int32_t to, size_t max_local,
                                          std::span<const uint8_t>& payload, const uint8_t*& rowid_at) {
  const size_t pos = read_be16(leaf.hdr + 8 + 2 * static_cast<size_t>(to));
  return local_payload_at(leaf.p, pos, leaf.L, leaf.t, max_local, payload, &rowid_at);
}
}  // namespace

// Every row of a scan passes here, so the top page is read straight from
// its bytes, each fact once: the checks are those of top_view_fast and
// is_leaf (a leaf of this tree's kind, its pointer array inside the page)
// and the cell is bounded as local_payload bounds it, with every load made
// before the cursor's stores (which the compiler must otherwise assume
// changed the page).
bool BTreeCursor::next_in_leaf() {
  if (!valid_ || advance_in_progress_ || skip_advance_ || pending_child_load_ || position_saved()) return false;
  const int32_t level = stack_.current();
  if (level < 0) return false;
  const Page& top = *stack_.at(level);
  if (!top.is_loaded()) return false;
  const std::span<const uint8_t> bytes = top.read_bytes();
  const uint8_t* p = bytes.data();
  // The header's address once: page 1's lies past the file header.
  const size_t off = btree_header_offset(top.get_id());
  const uint8_t* hdr = p + off;
  if (bytes.size() < off + 12) [[unlikely]] return false;
  const uint8_t t = hdr[0];
  if (t != leaf_type_) return false;
  const size_t L = std::min(usable_space_, bytes.size());
  const size_t n = read_be16(hdr + 3);
  if (off + 8 + 2 * n > L) [[unlikely]] return false;
  int32_t& cell = stack_.cell_idx();
  const int32_t i = cell;
  if (i < 0 || int64_t{i} + 1 >= static_cast<int64_t>(n)) return false;
  const int32_t to = i + 1;
  std::span<const uint8_t> payload;
  const uint8_t* rowid_at = nullptr;
  const size_t pos = read_be16(hdr + 8 + 2 * static_cast<size_t>(to));
  const bool local = local_payload_at(p, pos, L, t, leaf_max_local_, payload, &rowid_at);
  show_cell(local, payload, rowid_at, cell, to);
  forget_seek_miss();
  return true;
}

IOStep<Unit> BTreeCursor::next() {
  // The common step: to the next cell of the same leaf.
  if (next_in_leaf()) return done();
  forget_seek_miss();
  if (!valid_) return done();
  QTRY_IO(restore_context());
  // The walk may unpin the page the record shows.
  record_.invalidate();
  if (!advance_in_progress_) {
    if (skip_advance_) {
      skip_advance_ = false;
      if (!stack_.empty()) {
        int32_t i = stack_.cell_idx();
        BTreePage page = QTRY(top_view_inline());
        if (i >= 0 && i < page.cell_count()) {
          has_record_ = true;
          read_overflow_state_.reset();
          return done();
        }
      }
    }
    advance_in_progress_ = true;
  }
  auto r = get_next_record();
  if (!r) advance_in_progress_ = false;
  bool has = QTRY_IO(std::move(r));
  advance_in_progress_ = false;
  settle(has);
  return done();
}

IOStep<Unit> BTreeCursor::prev() {
  forget_seek_miss();
  // The common step back, to the previous cell of the same leaf, made and
  // shown as next() makes the step forward: a newest-first scan otherwise
  // pays the whole walk and a second read of the cell per row.
  if (valid_ && !advance_in_progress_ && !skip_advance_ && !pending_child_load_ && !stack_.empty() &&
      !position_saved()) {
    LeafBytes leaf;
    if (leaf_bytes(*stack_.top(), leaf_type_, usable_space_, leaf)) {
      int32_t& cell = stack_.cell_idx();
      const int32_t i = cell;
      if (i > 0 && int64_t{i} < static_cast<int64_t>(leaf.n)) {
        std::span<const uint8_t> payload;
        const uint8_t* rowid_at = nullptr;
        const bool local = leaf_cell(leaf, i - 1, leaf_max_local_, payload, rowid_at);
        show_cell(local, payload, rowid_at, cell, i - 1);
        start_walk(2);
        return done();
      }
    }
  }
  QTRY_IO(restore_context());
  record_.invalidate();
  advance_in_progress_ = true;
  auto r = get_prev_record();
  if (!r) advance_in_progress_ = false;
  bool has = QTRY_IO(std::move(r));
  advance_in_progress_ = false;
  settle(has);
  return done();
}

IOStep<Unit> BTreeCursor::seek_end() {
  if (!valid_) return done();
  // Still at the end its own last append left: no path to check again.
  if (!seek_end_moved_to_root_ && at_append_end()) {
    forget_seek_miss();
    restart_on_stack();
    stack_.cell_idx() = append_end_.cells;
    return done();
  }
  forget_saved_position();
  if (!seek_end_moved_to_root_ && on_rightmost_path()) {
    restart_on_stack();
    BTreePage page = QTRY(top_view_inline());
    stack_.cell_idx() = page.cell_count();
    return done();
  }
  if (!seek_end_moved_to_root_) {
    QTRY_IO(move_to_root());
    seek_end_moved_to_root_ = true;
  }
  QTRY_IO(resume_pending_load());
  for (;;) {
    QTRY_IO(ensure_top_loaded());
    auto pr = top_view_inline();
    if (!pr) {
      seek_end_moved_to_root_ = false;
      return std::unexpected(std::move(pr).error());
    }
    BTreePage& page = *pr;
    const int32_t n = page.cell_count();
    if (page.is_leaf()) {
      stack_.cell_idx() = n;
      seek_end_moved_to_root_ = false;
      return done();
    }
    stack_.cell_idx() = n + 1;
    uint32_t child = *QTRY(page.rightmost_pointer());
    QTRY_IO(descend(child, PageStack::kBeforeFirst));
  }
}

Result<bool> BTreeCursor::index_key_follows_end(std::span<const ValueRef> key) const {
  // A saved position leaves the stack as a balance left it, no path.
  if (!index_info_ || stack_.empty() || maybe_saved_) return false;
  // Every interior page on the path stands past its last child pointer.
  for (int32_t level = 0; level < stack_.current(); ++level) {
    const auto count = stack_.cell_count_at(level);
    if (!count || stack_.cell_idx_at(level) != static_cast<int32_t>(*count) + 1) return false;
  }
  auto view = top_view_inline();
  if (!view) return false;
  const BTreePage& page = *view;
  const int32_t n = page.cell_count();
  if (!page.is_leaf() || n == 0 || stack_.cell_idx_at(stack_.current()) != n) return false;
  const uint8_t* p = page.as_ptr().data();
  const size_t limit = std::min(usable_space_, page.len());
  const size_t pos = page.cell_get_raw_start_offset(static_cast<size_t>(n - 1));
  if (pos >= limit || p[pos] >= 0x80) return false;
  const size_t size = p[pos];
  if (size > index_max_local(usable_space_) || size > limit - pos - 1) return false;
  const auto order = QTRY(compare_record(find_compare(key, *index_info_), std::span<const uint8_t>(p + pos + 1, size),
                                         key, index_info_->key_info, std::weak_ordering::equivalent));
  return order < 0;
}

// Asked three times per appended entry (SeekEnd, then IdxInsert twice):
// the leaf's header is read in place, as path_intact reads it, with no
// view built. The path above the leaf and the leaf's identity stand as
// long as the same leaf object with the same bytes tops the stack at the
// same depth: a move elsewhere changes the leaf, a balance forgets
// append_end_.
const uint8_t* BTreeCursor::at_append_end() const {
  if (append_end_.page == 0 || stack_.empty() || maybe_saved_ || pending_child_load_) return nullptr;
  if (write_ && (write_->write_in_progress || write_->context || write_->valid_state != CursorValidState::Valid))
    return nullptr;
  const Page& top = *stack_.top();
  if (!top.is_cached()) return nullptr;
  const int32_t depth = stack_.current();
  const int32_t at = stack_.cell_idx_at(depth);
  const int32_t cells = append_end_.cells;
  if (append_end_.seen_top == &top && append_end_.seen_depth == depth && top.get_id() == append_end_.page &&
      top.has_buffer() && top.read_bytes().data() == append_end_.seen_bytes) {
    const uint8_t* h = append_end_.seen_bytes + btree_header_offset(append_end_.page);
    const int32_t n = read_be16(h + 3);
    return h[0] == kIndexLeafType && n == cells && (at == n || at == n - 1) ? append_end_.seen_bytes : nullptr;
  }
  if (top.get_id() != append_end_.page || !top.is_loaded() || !top.has_buffer()) return nullptr;
  const std::span<const uint8_t> b = top.read_bytes();
  const size_t off = btree_header_offset(top.get_id());
  if (b.size() < std::max(usable_space_, off + 8)) return nullptr;
  const uint8_t* h = b.data() + off;
  const int32_t n = read_be16(h + 3);
  if (h[0] != kIndexLeafType || n != cells || (at != n && at != n - 1) || !descended_rightmost()) return nullptr;
  append_end_.seen_top = &top;
  append_end_.seen_bytes = b.data();
  append_end_.seen_depth = depth;
  return b.data();
}

std::optional<std::span<const uint8_t>> BTreeCursor::appended_last_at_end(const uint8_t** leaf) const {
  const uint8_t* p = at_append_end();
  if (!p) return std::nullopt;
  const size_t at = btree_header_offset(append_end_.page) + 8 + 2 * static_cast<size_t>(append_end_.cells - 1);
  if (at + 2 > usable_space_) return std::nullopt;
  const auto payload = local_index_payload_at(p, read_be16(p + at), usable_space_, usable_space_);
  if (payload && leaf) *leaf = p;
  return payload;
}

// The cell goes where insert() would put it on a leaf without freeblocks
// whose gap holds it (below the content area, its pointer after the
// others), so the page comes out byte for byte the same; a leaf that needs
// more (a freeblock, a defragment, a balance) or an entry that spills is
// left to insert().
Result<bool> BTreeCursor::append_in_place(const BTreeKey& key, const uint8_t* bytes) {
  const ImmutableRecord* rec = key.record();
  if (!append_in_place_enabled.load(std::memory_order_relaxed)) return false;
  if (!rec || key.is_table() || !index_info_ || !write_ || write_->pending_peer_save ||
      (registration_ && registration_->has_peers_for_external_writes))
    return false;
  const std::span<const uint8_t> payload = rec->get_payload();
  if (payload.size() > index_max_local(usable_space_)) return false;
  const PageRef& page = stack_.top();
  if (!page->get().overflow_cells.empty()) return false;
  uint8_t head[9];
  const size_t head_len = write_varint(std::span<uint8_t>(head), payload.size());
  const BTreePage seen = BTreePage::for_reading(std::span<const uint8_t>(bytes, usable_space_), page->get_id());
  const size_t n = seen.cell_count();
  const std::optional<size_t> place = gap_place(seen, head_len + payload.size(), usable_space_);
  if (!place) return false;
  QTRY_VOID(pager_->add_dirty(page));
  BTreePage leaf(page->get_contents(), page->get_id());
  leaf.write_u16(5, static_cast<uint16_t>(*place));
  place_cell(leaf, n, *place, std::span<const uint8_t>(head, head_len), payload);
  forget_before_write();
  record_.invalidate();
  read_overflow_state_.reset();
  stack_.cell_idx() = static_cast<int32_t>(n);
  has_record_ = true;
  append_end_.cells = static_cast<int32_t>(n + 1);
  return true;
}

IOStep<Unit> BTreeCursor::append_entry(const BTreeKey& key, const uint8_t* checked_leaf) {
  // seek_end left the cursor past the leaf's last entry; on the entry the
  // last append wrote, it steps past it. insert() checks the page.
  if (stack_.empty()) return Err(TolveError::internal("append: the cursor stands on no leaf"));
  if (const uint8_t* bytes = checked_leaf ? checked_leaf : at_append_end()) {
    if (QTRY(append_in_place(key, bytes))) return done();
    stack_.cell_idx() = append_end_.cells;
  }
  QTRY_IO(insert(key));
  note_append_end();
  return done();
}

void BTreeCursor::note_append_end() {
  // Written as the leaf's new last cell, with no balance since: the next
  // append goes right after it.
  if (maybe_saved_ || stack_.empty()) return;
  const Page& top = *stack_.top();
  if (!top.is_loaded() || !top.has_buffer()) return;
  const std::span<const uint8_t> b = top.read_bytes();
  const size_t off = btree_header_offset(top.get_id());
  wrote_at_end_ =
      b.size() >= off + 8 && b[off] == kIndexLeafType && stack_.cell_idx() + 1 == read_be16(b.data() + off + 3);
  if (wrote_at_end_) append_end_ = AppendEnd{static_cast<uint32_t>(top.get_id()), stack_.cell_idx() + 1};
}

void BTreeCursor::note_insert_at_end() {
  // An entry written elsewhere (keys in no order) costs only the leaf's
  // count and the path's recorded positions.
  if (!index_info_ || maybe_saved_ || stack_.empty() || pending_child_load_ || !descended_rightmost()) {
    wrote_at_end_ = false;
    return;
  }
  note_append_end();
}

std::optional<std::span<const uint8_t>> BTreeCursor::end_after_wrote_at_end() {
  if (!index_info_ || !valid_ || !stack_.empty() || maybe_saved_ || pending_child_load_)
    return std::nullopt;
  if (write_ && (write_->context || write_->valid_state != CursorValidState::Valid)) return std::nullopt;
  // The walk seek_to_last takes from a parked cursor: each page of the path
  // the one kept, still current, down the right-most pointers.
  if (!retake_rightmost_path()) return std::nullopt;
  forget_seek_miss();
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page) || !page.is_leaf()) return std::nullopt;
  const int32_t n = page.cell_count();
  // Past the last entry, where seek_end leaves the cursor.
  stack_.cell_idx() = n;
  if (n == 0) return std::nullopt;
  return local_index_payload_at(page.as_ptr().data(), page.cell_get_raw_start_offset(static_cast<size_t>(n - 1)),
                                std::min(usable_space_, page.len()), usable_space_);
}

IOStep<Unit> BTreeCursor::seek_to_last() {
  // The cursor goes to the last entry itself: a position saved while
  // another cursor wrote the tree must not pull it back on the next read.
  forget_saved_position();
  bool has = QTRY_IO(move_to_rightmost());
  settle(has);
  if (has) return done();
  // An empty right-most leaf is only sound when it is the root of an empty
  // tree.
  BTreePage page = QTRY(top_view_inline());
  if (stack_.current() != 0 || page.cell_count() != 0)
    return Err(TolveError::corrupt(fmt::format("empty right-most leaf {} in a tree whose root {} is not empty",
                                               stack_.top()->get_id(), root_page_)));
  return done();
}

// Every seek ends here: in line.
[[gnu::always_inline]] inline void BTreeCursor::finish_seek() {
  record_.invalidate();
  seek_state_ = SeekState{};
  read_overflow_state_.reset();
}

// Whether the cursor may answer a new rowid from the right-most leaf it
// stands on: no saved position, null row, held-back step, pending read or
// walk in progress.
[[gnu::always_inline]] inline bool BTreeCursor::may_stand_for_last_rowid() const {
  return !index_info_ && !maybe_saved_ && !null_flag_ && !skip_advance_ && !pending_child_load_ &&
         !rightmost_descending_ && seek_state_.kind == SeekState::Kind::Start &&
         (!write_ || (!write_->context && write_->valid_state == CursorValidState::Valid));
}

// Past the leaf's last entry, `n` cells: no entry stands under the cursor.
[[gnu::always_inline]] inline void BTreeCursor::place_past_last(int32_t n) {
  forget_seek_miss();
  stack_.cell_idx() = n;
  has_record_ = false;
  finish_seek();
}

// Flattened: the record and overflow state it empties, mostly empty
// already, are told so in line.
[[gnu::flatten]] bool BTreeCursor::place_past_known_last() {
  // The rowid is the one this cursor last read or wrote as the leaf's last
  // row: every write to the tree by another cursor, and every balance,
  // forgets the leaf and with it that rowid, so a leaf still named with the
  // count it had then still ends with that row. The count is read again all
  // the same, from the page's header.
  if (!may_stand_for_last_rowid() || stack_.empty()) return false;
  const Page& top = *stack_.top();
  if (top.get_id() != *rightmost_leaf_ || !top.is_cached() || !top.is_loaded() || !top.has_buffer()) return false;
  const std::span<const uint8_t> b = top.read_bytes();
  const size_t off = btree_header_offset(top.get_id());
  if (b.size() < off + 8 || b[off] != kTableLeafType || read_be16(b.data() + off + 3) != rightmost_leaf_.last_cells)
    return false;
  place_past_last(rightmost_leaf_.last_cells);
  return true;
}

std::optional<int64_t> BTreeCursor::last_rowid_read_in_place() {
  // Still on the right-most leaf the last walk or append named (rows of a
  // multi-row INSERT, one after another): its last rowid is read where the
  // cursor stands, without the walk's checks of the path.
  if (!may_stand_for_last_rowid()) return std::nullopt;
  // Parked by the run before (a single-row INSERT run again) on a path
  // nothing changed since: the path is taken back whole, its leaf read the
  // same way.
  if (stack_.empty() && retake_parked_rightmost()) rightmost_leaf_ = stack_.top()->get_id();
  if (!rightmost_leaf_ || stack_.empty()) return std::nullopt;
  const Page& top = *stack_.top();
  BTreePage page = BTreePage::for_reading({}, 0);
  if (top.get_id() != *rightmost_leaf_ || !top.is_cached() || !view_at(stack_.current(), page) || !page.is_leaf())
    return std::nullopt;
  const int32_t n = page.cell_count();
  if (n <= 0) return std::nullopt;
  const auto last = leaf_rowid_at(page, std::min(usable_space_, page.len()), static_cast<size_t>(n - 1));
  if (!last || *last == INT64_MAX) return std::nullopt;
  place_past_last(n);
  rightmost_leaf_.know_last(n, *last);
  return *last;
}

IOStep<BTreeCursor::LastForAppend> BTreeCursor::seek_to_last_for_append() {
  using R = IOResult<LastForAppend>;
  LastForAppend out;
  if (const std::optional<int64_t> last = last_rowid_placed_in_place()) {
    out.last = *last;
    out.known = true;
    out.placed = true;
    return R(out);
  }
  QTRY_IO(seek_to_last());
  // A null row answers no rowid: rowid() says so.
  if (index_info_ || null_flag_) return R(out);
  if (!has_record_) {
    // An empty tree: rowid() would answer nothing too.
    out.known = true;
    return R(out);
  }
  // move_to_rightmost left a checked leaf on top, on its last cell, and
  // named it the right-most leaf: the rowid is read and the cursor moved
  // without looking the path over again.
  BTreePage page = BTreePage::for_reading({}, 0);
  if (pending_child_load_ || !view_at(stack_.current(), page) || !page.is_leaf()) return R(out);
  const int32_t n = page.cell_count();
  if (n == 0 || stack_.cell_idx() != n - 1) return R(out);
  const auto last = leaf_rowid_at(page, std::min(usable_space_, page.len()), static_cast<size_t>(n - 1));
  if (!last) return R(out);
  out.last = *last;
  out.known = true;
  if (*last == INT64_MAX || skip_advance_ || seek_state_.kind != SeekState::Kind::Start) return R(out);
  if (!rightmost_leaf_ || *rightmost_leaf_ != stack_.top()->get_id() || !stack_.top()->is_cached()) return R(out);
  place_past_last(n);
  rightmost_leaf_.know_last(n, *last);
  out.placed = true;
  return R(out);
}

// ---------------------------------------------------------------- seeks

IOStep<SeekResult> BTreeCursor::seek(SeekKey key, SeekOp op) {
  // A lookup of the rowid of the cell the cursor stands on, or of one a few
  // cells on, as a join driven in key order asks for: rowids rise by at least
  // one from cell to cell, so t can only be at h + (t - k) when cell h holds
  // k. Found there, on a leaf still on the cursor's path, it is the seek's
  // answer without the leaf's range test and search; anything else is left
  // to the general seek.
  const auto lookup_near_cell = [this](int64_t t) __attribute__((always_inline)) {
    // Seeks in no order (the leaf test skipping) go the general way at once.
    if (index_info_ || stack_.empty() || pending_child_load_ || seek_state_.kind != SeekState::Kind::Start ||
        leaf_misses_ >= kLeafMissesBeforeSkipping)
      return false;
    BTreePage page = BTreePage::for_reading({}, 0);
    if (!view_at(stack_.current(), page) || !page.is_leaf()) return false;
    const int64_t n = page.cell_count();
    const int64_t h = stack_.cell_idx();
    if (h < 0 || h >= n) return false;
    const LeafRowids rowids(page, std::min(usable_space_, page.len()));
    int64_t k;
    if (!rowids.quick(static_cast<size_t>(h), k) || k > t) return false;
    int64_t at = h;
    if (k < t) {
      const uint64_t d = static_cast<uint64_t>(t) - static_cast<uint64_t>(k);
      if (d >= static_cast<uint64_t>(n - h)) return false;
      at = h + static_cast<int64_t>(d);
      if (!rowids.quick(static_cast<size_t>(at), k) || k != t) return false;
    }
    if (!path_intact()) return false;
    // A hit, as the leaf test counts one.
    leaf_misses_ = 0;
    restart_on_stack();
    stack_.cell_idx() = static_cast<int32_t>(at);
    has_record_ = true;
    finish_seek();
    return true;
  };
  forget_position_for_seek();
  if (key.is_rowid()) {
    skip_advance_ = false;
    null_flag_ = false;
    const int64_t rowid = *std::get_if<0>(&key.key);
    if (op.eq_only && op.kind == SeekOp::Kind::GE && lookup_near_cell(rowid)) return IOResult<SeekResult>(SeekResult::Found);
    QTRY_IO(table_move_to(rowid, op));
    return tablebtree_seek(rowid, op);
  }
  const ImmutableRecord* rec = std::get<1>(key.key);
  std::vector<ValueRef>& values = scratch().seek_key;
  QTRY_VOID(record::values_into(rec->get_payload(), values));
  return seek_values(values, op);
}

IOStep<SeekResult> BTreeCursor::seek_values(std::span<const ValueRef> key, SeekOp op) {
  if (!index_info_) return Err(TolveError::invalid_argument("indexbtree_seek: index_info required"));
  forget_position_for_seek();
  skip_advance_ = false;
  null_flag_ = false;
  const ProbeKey probe(key, index_info_->key_info, op.tie_breaker());
  // The general comparison's strategy is worked out only for a seek the
  // lean one gave back.
  bool leaf_tested = false;
  if (probe.ints_only()) {
    if (const auto lean = QTRY(lean_index_seek<true>(key, probe, op, leaf_tested))) return IOResult<SeekResult>(*lean);
    const RecordCompare strategy = find_compare(key, *index_info_);
    QTRY_IO(index_move_to<true>(key, probe, op, strategy, leaf_tested));
    return indexbtree_seek<true>(key, probe, op, strategy);
  }
  if (probe.answers_in_place()) {
    if (const auto lean = QTRY(lean_index_seek<false>(key, probe, op, leaf_tested))) return IOResult<SeekResult>(*lean);
  }
  const RecordCompare strategy = find_compare(key, *index_info_);
  QTRY_IO(index_move_to<false>(key, probe, op, strategy, leaf_tested));
  return indexbtree_seek<false>(key, probe, op, strategy);
}

IOStep<bool> BTreeCursor::exists(int64_t rowid) {
  SeekResult r = QTRY_IO(seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)));
  record_.invalidate();
  return IOResult<bool>(r == SeekResult::Found);
}

// One page check a level and the search in registers: no resumable state,
// no I/O answer per level, the child pinned straight into its stack slot.
// Every case the loop does not take (a page not loaded or refused by the
// check, a probe the page cannot answer alone, a child the cache does not
// hold, a child that would be refused, a walk long enough for the size
// bound) returns before that level changes anything, so that the general
// loop meets it as it would have met it on its own: same answer, same error.
template <class GoesLeft>
[[gnu::always_inline]] inline Result<bool> BTreeCursor::descend_cached(GoesLeft& goes_left, UncachedChild& uncached) {
  if constexpr (!requires(const BTreePage& pg) {
                  goes_left.enter(pg);
                  goes_left.quick(pg, int64_t{0});
                }) {
    return false;
  } else {
    const bool index_tree = index_info_ != nullptr;
    const uint8_t leaf_type = index_tree ? kIndexLeafType : kTableLeafType;
    const uint8_t interior_type = index_tree ? kIndexInteriorType : kTableInteriorType;
    for (;;) {
      // Never empty here: the root is on the stack.
      const Page& top = *stack_.top_unchecked();
      if (!top.is_loaded()) [[unlikely]]
        return false;
      // The page's bytes and number are read once: the number is an atomic
      // load, after which a second view read the page's buffer again.
      const size_t top_id = top.get_id();
      // Page 1, whose header follows the file's, is only ever a root (no
      // child may be page 1): its trees are left to the general loop, and
      // every page here has its header at its first byte.
      if (top_id == 1) [[unlikely]]
        return false;
      const std::span<const uint8_t> b = top.read_bytes();
      constexpr size_t off = 0;
      if (b.size() < off + 12) [[unlikely]]
        return false;
      // A leaf ends the descent on its type byte, as in move_to_leaf: the
      // leaf search views it whole. An interior page is checked as
      // view_fast checks one: its pointer array inside the page.
      const uint8_t type = b[off];
      if (type == leaf_type) {
        seek_state_.kind = SeekState::Kind::FoundLeaf;
        return true;
      }
      if (type != interior_type) [[unlikely]]
        return false;
      const BTreePage page = BTreePage::for_reading(b, top_id);
      const int64_t n = page.cell_count();
      const size_t limit = std::min(usable_space_, b.size());
      if (off + 12 + 2 * static_cast<size_t>(n) > limit) [[unlikely]]
        return false;
      // What the probes read of the page is laid out from what was just
      // checked, instead of from the page's header again.
      if constexpr (requires { goes_left.enter_interior(b.data(), limit); }) goes_left.enter_interior(b.data(), limit);
      else goes_left.enter(page);
      int64_t nearest = -1;
      if constexpr (requires { goes_left.search(page, n); }) {
        nearest = goes_left.search(page, n);
        if (nearest < -1) [[unlikely]]
          return false;
      } else {
        int64_t lo = 0, hi = n - 1;
        while (lo <= hi) {
          const int64_t mid = (lo + hi) >> 1;
          const int q = goes_left.quick(page, mid);
          if (q < 0) [[unlikely]]
            return false;
          if (q != 0) {
            nearest = mid;
            hi = mid - 1;
          } else {
            lo = mid + 1;
          }
        }
      }
      const uint8_t* p = page.as_ptr().data();
      uint32_t child;
      if (nearest >= 0) {
        // An interior page's pointer array follows its 12-byte header.
        const size_t pos = read_be16(p + off + 12 + 2 * static_cast<size_t>(nearest));
        if (pos + 4 > std::min(usable_space_, page.len())) [[unlikely]]
          return false;
        child = read_be32(p + pos);
      } else {
        child = read_be32(p + off + 8);
      }
      // descend()'s and the push's refusals, left to them. A stack of the
      // root alone holds no page but the top, compared already: the walk
      // over it is left out for the first level, most descents' only one.
      if (child <= 1 || child == top_id || (stack_.current() > 0 && stack_.contains(child)) ||
          stack_.depth() >= PageStack::kMaxDepth || !top.is_pinned()) [[unlikely]]
        return false;
      if (walk_descents_ + 1 > max_pages_ || (walk_descents_ + 1 > kDescentsBeforeSizeCheck && size_pending_))
          [[unlikely]]
        return false;
      const int32_t at = nearest >= 0 ? static_cast<int32_t>(nearest) : static_cast<int32_t>(n + 1);
      if (kept_is_current(stack_.kept(), child)) {
        stack_.cell_idx() = at;
        ++walk_descents_;
        QTRY_VOID(stack_.push_kept(PageStack::kBeforeFirst, static_cast<int32_t>(n)));
        continue;
      }
      if (!pager_->pin_cached_page(child, stack_.slot_above())) [[unlikely]] {
        uncached = UncachedChild{child, at, static_cast<int32_t>(n)};
        return false;
      }
      stack_.cell_idx() = at;
      ++walk_descents_;
      // The refusals were checked above: the top loaded and pinned, the
      // child (the number the cache filed it under) not the top, room left.
      stack_.push_pinned_checked(PageStack::kBeforeFirst, static_cast<int32_t>(n));
    }
  }
}

// Walks from the root down to the leaf where a key belongs. `goes_left(page,
// mid)` tells whether the key sorts at or before interior cell `mid`; it may
// wait for I/O, after which the walk resumes where the binary search stood.
template <class GoesLeft>
IOStep<Unit> BTreeCursor::move_to_leaf(GoesLeft&& goes_left) {
  using K = SeekState::Kind;
  if (seek_state_.kind == K::Start) {
    seek_state_ = SeekState{};
    // Keys past the tree's end come in a run from a writer appending; a
    // cursor that never wrote would pay the test on every seek that left
    // it on the right-most leaf, for a descent of two or three levels.
    // The root's own level tells most seeks in no order that the test
    // cannot hold (the last descent went left of its last divider), in
    // line, before the call.
    if (write_ && (stack_.current() == 0 || root_left_past_last()) && key_stays_on_rightmost_path(goes_left)) {
      const bool eq_seen = seek_state_.eq_seen;
      restart_on_stack();
      seek_state_.kind = K::FoundLeaf;
      seek_state_.eq_seen = eq_seen;
      return done();
    }
    descent_changes_ = pager_->path_changes();
    if (!restart_at_kept_root()) [[unlikely]]
      QTRY_IO(move_to_root());
    seek_state_.kind = K::MovingBetweenPages;
    seek_state_.eq_seen = false;
    UncachedChild uncached;
    if (QTRY(descend_cached(goes_left, uncached))) [[likely]] {
      note_descent_sound();
      return done();
    }
    // Seeks into a tree larger than the cache often end here, on a page
    // that must be read: the search that found it is not made again.
    if (uncached.page_no != 0) {
      stack_.cell_idx() = uncached.cell_idx;
      QTRY_IO(descend(uncached.page_no, PageStack::kBeforeFirst, uncached.parent_cells));
    }
  }
  if (seek_state_.kind == K::FoundLeaf || seek_state_.kind == K::LeafPageBinarySearch) return done();
  if (pending_child_load_) [[unlikely]]
    QTRY_IO(resume_pending_load());
  for (;;) {
    // A page the descent just pushed is loaded unless its read is in flight.
    const Page& top = *stack_.top();
    if (!top.is_loaded() || !top.has_buffer()) [[unlikely]]
      QTRY_IO(ensure_top_loaded());
    if (seek_state_.kind == K::MovingBetweenPages) {
      // A leaf of this tree ends the descent on its type byte alone: the
      // leaf search that follows views the page whole (and refuses a
      // damaged one) anyway.
      const std::span<const uint8_t> b = top.read_bytes();
      const size_t off = btree_header_offset(top.get_id());
      if (b.size() >= off + 12 && b[off] == (index_info_ ? kIndexLeafType : kTableLeafType)) {
        seek_state_.kind = K::FoundLeaf;
        note_descent_sound();
        return done();
      }
    }
    BTreePage page = QTRY(top_view_inline());
    const int64_t n = page.cell_count();
    if (seek_state_.kind == K::MovingBetweenPages) {
      if (page.is_leaf()) {
        seek_state_.kind = K::FoundLeaf;
        note_descent_sound();
        return done();
      }
      seek_state_.kind = K::InteriorPageBinarySearch;
      seek_state_.min_cell_idx = 0;
      seek_state_.max_cell_idx = static_cast<int32_t>(n - 1);
      seek_state_.nearest_matching_cell.reset();
    }
    // The search runs in registers; the seek's state holds it only across
    // a probe that may wait for I/O, which resumes from there.
    int64_t lo = seek_state_.min_cell_idx;
    int64_t hi = seek_state_.max_cell_idx;
    int64_t nearest = seek_state_.nearest_matching_cell ? static_cast<int64_t>(*seek_state_.nearest_matching_cell) : -1;
    auto save = [&] {
      seek_state_.min_cell_idx = static_cast<int32_t>(lo);
      seek_state_.max_cell_idx = static_cast<int32_t>(hi);
      if (nearest >= 0) seek_state_.nearest_matching_cell = static_cast<uint32_t>(nearest);
      else seek_state_.nearest_matching_cell.reset();
    };
    // What the quick probes read of the page is worked out once per page.
    if constexpr (requires { goes_left.enter(page); }) goes_left.enter(page);
    while (lo <= hi) {
      const int64_t mid = (lo + hi) >> 1;
      bool left;
      int q = -1;
      // The common probe without building a resumable answer.
      if constexpr (requires { goes_left.quick(page, mid); }) q = goes_left.quick(page, mid);
      if (q >= 0) [[likely]] {
        left = q != 0;
      } else {
        save();
        left = QTRY_IO(goes_left(page, mid));
      }
      if (left) {
        nearest = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    uint32_t child;
    if (nearest >= 0) {
      stack_.cell_idx() = static_cast<int32_t>(nearest);
      // The page's pointer array was checked when it was viewed.
      child = QTRY(interior_child_at(page, std::min(usable_space_, page.len()), static_cast<size_t>(nearest)));
    } else {
      stack_.cell_idx() = static_cast<int32_t>(n + 1);
      child = *QTRY(page.rightmost_pointer());
    }
    seek_state_.kind = K::MovingBetweenPages;
    QTRY_IO(descend(child, PageStack::kBeforeFirst, static_cast<int32_t>(n)));
  }
}

template <class Stays>
[[gnu::always_inline]] inline bool BTreeCursor::seek_stays_on_leaf(Stays&& stays) {
  if (seek_state_.kind != SeekState::Kind::Start) return false;
  const bool skipping = leaf_misses_ >= kLeafMissesBeforeSkipping;
  if (skipping && (++leaf_skips_ & kLeafSkipMask) != 0) return false;
  if (stays()) {
    // Keys in no order hit now and then by chance: one miss after such a
    // hit goes back to skipping, a second hit in a row tests every seek.
    leaf_misses_ = skipping ? kLeafMissesBeforeSkipping - 1 : 0;
    restart_on_stack();
    seek_state_.kind = SeekState::Kind::FoundLeaf;
    return true;
  }
  if (leaf_misses_ < kLeafMissesBeforeSkipping) ++leaf_misses_;
  return false;
}

IOStep<Unit> BTreeCursor::table_move_to(int64_t t, SeekOp op) {
  // Rowids in no order: a lookup per row of another table's order.
  if (seek_stays_on_leaf([&] { return rowid_stays_on_leaf(t, op); })) return done();
  struct GoesLeft {
    size_t usable;
    // The key goes at or before a cell whose rowid is `thr` or more, and
    // never when `never` (a seek past the largest rowid there can be).
    int64_t thr;
    bool never;
    [[gnu::always_inline]] bool left_of(int64_t k) const { return !never && k >= thr; }
    // Where the page's pointer array starts and its usable end, worked
    // out once per page instead of once per probe.
    const uint8_t* p = nullptr;
    const uint8_t* ptrs = nullptr;
    size_t limit = 0;
    void enter(const BTreePage& page) {
      p = page.as_ptr().data();
      ptrs = p + page.offset() + page.header_size();
      limit = std::min(usable, page.len());
    }
    void enter_interior(const uint8_t* data, size_t page_limit) {
      p = data;
      ptrs = data + 12;
      limit = page_limit;
    }
    // The probe answered without building a resumable answer: 1 or 0, or
    // -1 for a cell that operator() must read (and report when damaged).
    [[gnu::always_inline]] int quick(const BTreePage&, int64_t mid) const {
      const size_t pos = read_be16(ptrs + 2 * static_cast<size_t>(mid)) + size_t{4};
      uint64_t k;
      size_t len;
      if (pos + 4 <= limit && short_varint_in(p + pos, k, len)) [[likely]]
        return left_of(static_cast<int64_t>(k));
      // The first cell written to a page lies at its very end, its rowid
      // in fewer bytes than the unchecked read wants: read it bounded here
      // rather than through the resumable answer, every descent probes it.
      if (pos > limit) [[unlikely]] return -1;
      if (pos < limit && p[pos] < 0x80) return left_of(p[pos]);
      if (pos + 1 < limit && p[pos + 1] < 0x80) return left_of(int64_t{p[pos] & 0x7f} << 7 | p[pos + 1]);
      const VarintRead r = decode_varint(p + pos, limit - pos);
      if (r.len == 0) [[unlikely]] return -1;
      return left_of(static_cast<int64_t>(r.value));
    }
    IOStep<bool> operator()(const BTreePage& page, int64_t mid) const {
      const int64_t k = QTRY(interior_rowid_at(page, std::min(usable, page.len()), static_cast<size_t>(mid)));
      return IOResult<bool>(left_of(k));
    }
    // The whole search of an interior page the descent entered (enter()
    // first): the cell the key goes at or before (-1: the right-most
    // child), or -2 when a cell needs operator(). Out of line, as
    // search_interior is for an index.
    [[gnu::noinline]] int64_t search(const BTreePage& page, int64_t n) const {
      const GoesLeft g = *this;
      int64_t lo = 0, hi = n - 1, nearest = -1;
      while (lo <= hi) {
        const int64_t mid = (lo + hi) >> 1;
        const int q = g.quick(page, mid);
        if (q < 0) [[unlikely]]
          return -2;
        if (q != 0) {
          nearest = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
      return nearest;
    }
  };
  // Every kind of seek as one bound: GE and LE go left of a rowid >= t, GT
  // of one >= t + 1, LT of one >= t - 1 (an entry below t - 1 lies before
  // the answer's leaf; t - 1 itself may be the answer).
  int64_t thr = t;
  bool never = false;
  switch (op.kind) {
    case SeekOp::Kind::GE:
    case SeekOp::Kind::LE: break;
    case SeekOp::Kind::GT:
      if (t == INT64_MAX) never = true;
      else thr = t + 1;
      break;
    case SeekOp::Kind::LT:
      if (t != INT64_MIN) thr = t - 1;
      break;
  }
  return move_to_leaf(GoesLeft{usable_space_, thr, never});
}

IOStep<SeekResult> BTreeCursor::tablebtree_seek(int64_t t, SeekOp op) {
  using K = SeekState::Kind;
  // Viewed in place: returned through an answer object, the view was
  // copied twice on every seek.
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) [[unlikely]]
    return Err(bad_top_page(page, stack_.top()->get_id(), index_info_ != nullptr, usable_space_));
  const int64_t n = page.cell_count();
  const bool fwd = op.is_forward();
  if (n == 0) {
    stack_.cell_idx() = 0;
    has_record_ = false;
    finish_seek();
    return IOResult<SeekResult>(SeekResult::NotFound);
  }
  seek_state_.kind = K::LeafPageBinarySearch;
  int64_t lo = 0, hi = n - 1;
  std::optional<int64_t> nearest;
  int64_t target = fwd ? n : -1;
  const size_t L = std::min(usable_space_, page.len());
  const LeafRowids rowids(page, L);
  // The lookup of one rowid (a rowid seek, a row found through an index).
  // A leaf's rowids rise by at least one from cell to cell, so a rowid k
  // read at cell i bounds where t can be on both sides: no later than
  // i + (t - k) when k < t, no earlier than i - (k - t) when k > t. The
  // rowids of a table written by appends rise by exactly one, and there
  // the first bound is the cell itself: the cell the last seek left the
  // cursor on, or the leaf's first, then the probe at the bound finds t.
  // Elsewhere the bounds narrow a search that halves the window as well.
  if (op.eq_only && op.kind == SeekOp::Kind::GE) {
    int64_t from = 0, to = n - 1;
    // Cells before `from` hold rowids below t, cells after `to` above it.
    const auto narrow = [&](int64_t i, int64_t k) __attribute__((always_inline)) {
      const uint64_t d = k < t ? static_cast<uint64_t>(t) - static_cast<uint64_t>(k)
                               : static_cast<uint64_t>(k) - static_cast<uint64_t>(t);
      const uint64_t room = static_cast<uint64_t>(n);
      if (k < t) {
        from = std::max(from, i + 1);
        if (d < room) to = std::min(to, i + static_cast<int64_t>(d));
      } else {
        to = std::min(to, i - 1);
        if (d < room) from = std::max(from, i - static_cast<int64_t>(d));
      }
    };
    const auto found_at = [&](int64_t i) __attribute__((always_inline)) {
      stack_.cell_idx() = static_cast<int32_t>(i);
      has_record_ = true;
      finish_seek();
      return IOResult<SeekResult>(SeekResult::Found);
    };
    const auto probe = [&](int64_t i) __attribute__((always_inline)) -> Result<int64_t> {
      int64_t k;
      if (rowids.quick(static_cast<size_t>(i), k)) [[likely]]
        return k;
      return rowids.at(static_cast<size_t>(i));
    };
    // The cursor's own cell, else the leaf's first: the anchor of the guess.
    const int64_t h = stack_.cell_idx();
    const int64_t anchor = h >= 0 && h < n ? h : 0;
    const int64_t ka = QTRY(probe(anchor));
    if (ka == t) return found_at(anchor);
    narrow(anchor, ka);
    if (from <= to) {
      const int64_t guess = ka < t ? to : from;
      const int64_t kg = QTRY(probe(guess));
      if (kg == t) return found_at(guess);
      narrow(guess, kg);
    }
    while (from <= to) {
      const int64_t mid = (from + to) >> 1;
      const int64_t k = QTRY(probe(mid));
      if (k == t) [[unlikely]]
        return found_at(mid);
      narrow(mid, k);
    }
    // `from` is the first cell whose rowid is above t, n when there is none.
    stack_.cell_idx() = static_cast<int32_t>(from);
    has_record_ = from < n;
    finish_seek();
    return IOResult<SeekResult>(SeekResult::NotFound);
  }
  // A cursor still on the leaf (a seek that did not descend) stands where
  // the last seek ended: a join driven in key order asks for that rowid
  // again or for the next one.
  if (op.eq_only && op.kind == SeekOp::Kind::LE) {
    const int64_t h = stack_.cell_idx();
    for (int64_t c = std::max<int64_t>(h, 0); h >= 0 && c <= h + 1 && c < n; ++c) {
      const int64_t k = QTRY(leaf_rowid_at(page, L, static_cast<size_t>(c)));
      if (k == t) {
        stack_.cell_idx() = static_cast<int32_t>(c);
        has_record_ = true;
        finish_seek();
        return IOResult<SeekResult>(SeekResult::Found);
      }
      if (k > t) break;
    }
  }
  // A search for a rowid past the last one would end past the last cell.
  // Only the right-most leaf can hold the last rowid; elsewhere the extra
  // probe would be one more wait for memory per seek.
  if (op.kind == SeekOp::Kind::GE && descended_rightmost() &&
      QTRY(leaf_rowid_at(page, L, static_cast<size_t>(n - 1))) < t)
    lo = n;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    int64_t k;
    if (!rowids.quick(static_cast<size_t>(mid), k)) [[unlikely]]
      k = QTRY(rowids.at(static_cast<size_t>(mid)));
    switch (op.kind) {
      case SeekOp::Kind::GE:  // an equality GE took the loop above
        if (k >= t) {
          nearest = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
        break;
      case SeekOp::Kind::GT:
        if (k > t) {
          nearest = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
        break;
      case SeekOp::Kind::LE:
        if (op.eq_only) {
          if (k == t) {
            stack_.cell_idx() = static_cast<int32_t>(mid);
            has_record_ = true;
            finish_seek();
            return IOResult<SeekResult>(SeekResult::Found);
          }
          if (k < t) {
            target = std::max(target, mid);
            lo = mid + 1;
          } else {
            hi = mid - 1;
          }
        } else if (k <= t) {
          nearest = mid;
          lo = mid + 1;
        } else {
          hi = mid - 1;
        }
        break;
      case SeekOp::Kind::LT:
        if (k < t) {
          nearest = mid;
          lo = mid + 1;
        } else {
          hi = mid - 1;
        }
        break;
    }
  }
  SeekResult result;
  if (nearest) {
    stack_.cell_idx() = static_cast<int32_t>(*nearest);
    has_record_ = true;
    result = SeekResult::Found;
  } else if (op.eq_only) {
    stack_.cell_idx() = static_cast<int32_t>(target);
    has_record_ = target >= 0 && target < n;
    result = SeekResult::NotFound;
  } else {
    stack_.cell_idx() = static_cast<int32_t>(target);
    result = SeekResult::TryAdvance;
  }
  finish_seek();
  return IOResult<SeekResult>(result);
}

namespace {
// The probe compare_cell answers first, inlined where a seek probes: a local
// cell in the shape ProbeKey answers. Nothing when compare_cell must answer.
[[gnu::always_inline]] inline std::optional<std::weak_ordering> quick_compare_cell(const BTreePage& page, size_t idx,
                                                                                  const ProbeKey& probe, size_t usable) {
  const auto payload = local_index_payload(page, idx, usable);
  if (!payload) return std::nullopt;
  return probe.compare(*payload);
}
}  // namespace

namespace {
// The last column of an index entry when it is an integer and the header
// is one byte long: the last field's serial type ends the header, and its
// bytes end the payload, so neither the other fields' types nor their sizes
// are read (a record whose fields fill it exactly, as every entry written
// does, gives the answer the record reader gives). False otherwise, a last
// serial type of several bytes included (the record reader answers then).
[[gnu::always_inline]] inline bool index_rowid_in_place(std::span<const uint8_t> payload, int64_t& out) {
  const uint8_t* p = payload.data();
  const size_t len = payload.size();
  if (len < 2) return false;
  const size_t header = p[0];
  if (header < 2 || header >= 0x80 || header > len) return false;
  // A byte with its top bit set before the last one makes the last serial
  // type a varint of several bytes: no integer.
  if (header > 2 && p[header - 2] >= 0x80) return false;
  const uint8_t last = p[header - 1];
  if (last == 8 || last == 9) {
    out = last - 8;
    return true;
  }
  if (last < 1 || last > 6) return false;
  const size_t sz = kIntSerialTypeSize[last];
  if (sz > len - header) return false;
  out = read_be_int(p + len - sz, sz);
  return true;
}

// The cells of one index page as a search probes them: where the pointer
// array starts, the bounds and the largest local payload worked out once
// per page instead of once per probe.
class LocalCells {
 public:
  LocalCells() = default;
  // `max_small`: the cursor's small_local_max_. An interior cell's payload
  // follows its 4-byte child: `base_` and `limit_` count from there, so a
  // probe adds nothing to the pointer it reads.
  LocalCells(const BTreePage& page, size_t usable, size_t max_small)
      : ptrs_(page.as_ptr().data() + page.offset() + page.header_size()),
        max_small_(max_small) {
    const size_t skip = page.type_byte() == kIndexInteriorType ? 4 : 0;
    const size_t limit = std::min(usable, page.len());
    base_ = page.as_ptr().data() + skip;
    limit_ = limit > skip ? limit - skip : 0;
  }
  // An interior page whose header starts at `data`, as a descent checked
  // it: its pointer array inside `limit`, its usable end.
  LocalCells(const uint8_t* data, size_t limit, size_t max_small)
      : base_(data + 4), ptrs_(data + 12), limit_(limit - 4), max_small_(max_small) {}
  // Cell `idx` (one of the page's cells: the pointer array was checked
  // against the page) against the key: -1, 0, 1, or ProbeKey::kNoAnswer
  // when compare_cell must answer.
  [[gnu::always_inline]] int compare(size_t idx, const ProbeKey& probe) const {
    return compare_as<false>(idx, probe, true);
  }
  // The same inside a search that asked ProbeKey::ints_only once.
  template <bool kInts>
  [[gnu::always_inline]] int compare_as(size_t idx, const ProbeKey& probe, bool ask = false) const {
    // One load and a swap: the bytes read one at a time were not fused.
    uint16_t ptr;
    std::memcpy(&ptr, ptrs_ + 2 * idx, 2);
    if constexpr (std::endian::native == std::endian::little) ptr = __builtin_bswap16(ptr);
    const size_t pos = ptr;
    if (pos >= limit_) [[unlikely]] return ProbeKey::kNoAnswer;
    // A one-byte payload size that the page holds whole. A payload of
    // fewer than two bytes has no record header any comparison accepts.
    const size_t size = base_[pos];
    if (size - 2 > max_small_ - 2 || pos + size >= limit_) [[unlikely]] return ProbeKey::kNoAnswer;
    if (ask) return probe.compare3(base_ + pos + 1, size);
    // The payload lies on the page, the byte before it too (its size).
    return probe.compare3_as<kInts>(base_ + pos + 1, size);
  }

 private:
  const uint8_t* base_ = nullptr;
  const uint8_t* ptrs_ = nullptr;
  size_t limit_ = 0;
  size_t max_small_ = 0;  // the largest local payload a one-byte size names
};

inline std::weak_ordering ordering_of(int c) {
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// The binary search of an interior index page of `n` cells whose every
// probe the page answers in place: the cell the key goes at or before
// (-1: past the last, the right-most child), or -2 when a cell needs the
// general comparison. Out of line: inlined in the descent, the search
// shared the registers of the whole descent, and kept its bounds and the
// page's in memory.
template <bool kInts>
[[gnu::noinline]] int64_t search_interior(const LocalCells& from, const ProbeKey& probe,
                                          int64_t n, bool left_on_equal, bool& eq_seen) {
  const LocalCells cells = from;
  int64_t lo = 0, hi = n - 1, nearest = -1;
  bool eq = false;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    const int c = cells.template compare_as<kInts>(static_cast<size_t>(mid), probe);
    if (c == ProbeKey::kNoAnswer) [[unlikely]]
      return -2;
    eq |= c == 0;
    if (c > 0 || (c == 0 && left_on_equal)) {
      nearest = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (eq) eq_seen = true;
  return nearest;
}

// Where a leaf search of cells lo..hi ends: the first cell past the key
// (hi + 1 when none is), how that cell compared and how the cell before
// it compared (kNoAnswer for one the search did not reach), or a first
// cell of -2 when a cell needs compare_cell.
struct LeafBoundary {
  int64_t first_past;
  int32_t past_q;
  int32_t before_q;
};

// The binary search of a leaf whose every probe the page answers in place,
// as the leaf search's loop makes it without a start to gallop from. Out
// of line for the reason search_interior is: inlined in the seek, its
// bounds and the page's lived in memory, reloaded on every probe.
template <bool kInts>
[[gnu::noinline]] LeafBoundary search_leaf(const LocalCells& from, const ProbeKey& probe, int64_t lo, int64_t hi,
                                           bool past_on_equal) {
  const LocalCells cells = from;
  int past_q = ProbeKey::kNoAnswer, before_q = ProbeKey::kNoAnswer;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    const int c = cells.template compare_as<kInts>(static_cast<size_t>(mid), probe);
    if (c == ProbeKey::kNoAnswer) [[unlikely]]
      return LeafBoundary{-2, 0, 0};
    if (c > 0 || (c == 0 && past_on_equal)) {
      hi = mid - 1;
      past_q = c;
    } else {
      lo = mid + 1;
      before_q = c;
    }
  }
  return LeafBoundary{lo, past_q, before_q};
}
// How a descent by a key the pages compare in place goes down an index:
// the probes a page answers alone and whole interior searches, the equal
// probes remembered in the seek's state. A seek that must also compare
// through the record machinery adds its own call to this.
template <bool kInts>
struct InPlaceGoesLeft {
  const ProbeKey& probe;
  bool left_on_equal;
  size_t usable_space;
  size_t small_local_max;
  bool& eq_seen;
  LocalCells cells{};
  void enter(const BTreePage& page) { cells = LocalCells(page, usable_space, small_local_max); }
  void enter_interior(const uint8_t* data, size_t limit) { cells = LocalCells(data, limit, small_local_max); }
  // 1 or 0 for a probe the page answers alone, -1 when the caller must.
  [[gnu::always_inline]] int quick(const BTreePage&, int64_t mid) {
    const int c = cells.template compare_as<kInts>(static_cast<size_t>(mid), probe);
    if (c == ProbeKey::kNoAnswer) [[unlikely]] return -1;
    if (c == 0) eq_seen = true;
    return c > 0 || (c == 0 && left_on_equal);
  }
  // The whole search of an interior page the descent entered (enter()
  // first), as search_interior answers.
  [[gnu::always_inline]] int64_t search(const BTreePage&, int64_t n) {
    return search_interior<kInts>(cells, probe, n, left_on_equal, eq_seen);
  }
};
}  // namespace

bool BTreeCursor::place_before_next(
    quarn_common::FunctionRef<std::optional<std::weak_ordering>(std::span<const uint8_t>)> against) {
  // Asked only where this cursor's last delete left it: elsewhere (inserts
  // in no order) the entry rarely lands there, and the look would cost
  // every insert a comparison. Only a heuristic: the answer below holds
  // wherever the cursor stands.
  if (!write_ || write_->deleted_at_page == 0 || stack_.empty() ||
      write_->deleted_at_page != stack_.top()->get_id() || write_->deleted_at_cell != stack_.cell_idx())
    return false;
  if (!index_info_ || pending_child_load_ || maybe_saved_ || null_flag_ || skip_advance_) return false;
  if (seek_state_.kind != SeekState::Kind::Start || !has_record_ || read_overflow_state_) return false;
  if (write_->context || write_->valid_state != CursorValidState::Valid) return false;
  // An UPDATE that gives the column values in no order (a row's new state,
  // not its next number) almost never writes the entry there, and each look
  // costs two cells' reads and comparisons: after kDenseLooks looks in a row
  // that placed nothing, only one in kDenseLooks is made, until one places.
  constexpr uint8_t kDenseLooks = 16;
  uint8_t& misses = write_->placement_misses;
  if (misses >= kDenseLooks) {
    if (++misses < 2 * kDenseLooks) return false;
    misses = kDenseLooks - 1;
  }
  auto miss = [&] {
    if (misses < kDenseLooks) ++misses;
    return false;
  };
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!view_at(stack_.current(), page) || !page.is_leaf()) return miss();
  const int64_t n = page.cell_count();
  const int32_t h = stack_.cell_idx();
  if (h < 0 || h + 1 >= n) return miss();
  // The path needs no second look: the delete left the cursor on it within
  // this run (parking forgets the delete), and since then it came only from
  // a descent or a step over pages pinned on it. Another cursor's write to
  // this tree would have saved this one's position, refused above. The
  // next entry is read only for an entry past the current one: most
  // entries an UPDATE writes go elsewhere, told by the first comparison.
  const auto current = local_index_payload(page, static_cast<size_t>(h), usable_space_);
  if (!current) return miss();
  if (const auto c = against(*current); !c || *c <= 0) return miss();
  const auto next = local_index_payload(page, static_cast<size_t>(h) + 1, usable_space_);
  if (!next) return miss();
  if (const auto c = against(*next); !c || *c >= 0) return miss();
  misses = 0;
  // Left as the seek leaves it: the entry sorts between two neighbours of
  // one leaf, so every descent ends on that leaf, on the second of them,
  // which differs from it. The leaf-reuse record of the seeks is left as
  // it is: a placement says nothing about where the next seek goes (an
  // UPDATE of keys in no order seeks the next old entry anywhere), and
  // clearing it made every such seek test the leaf first.
  forget_saved_position();
  restart_on_stack();
  stack_.cell_idx() = h + 1;
  has_record_ = true;
  seek_miss_ = SeekMiss{static_cast<uint32_t>(stack_.top()->get_id()), h + 1, n};
  finish_seek();
  return true;
}

bool BTreeCursor::key_stays_on_leaf(const ProbeKey& probe, SeekOp op) {
  leaf_bracket_.set = false;
  if (!index_info_ || stack_.empty() || pending_child_load_) return false;
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!view_at(stack_.current(), page) || !page.is_leaf()) return false;
  const int64_t n = page.cell_count();
  if (n < 2) return false;
  // Every seek looks for where `past` turns from false to true along the
  // entries; when it turns between two entries of this leaf the descent
  // would end here.
  const bool past_on_equal = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LT;
  const LocalCells cells(page, usable_space_, small_local_max_);
  int64_t below = -1, above = -1;
  int below_q = 0, above_q = 0;
  // False when the cell cannot be compared in place.
  auto test = [&](int64_t idx) __attribute__((always_inline)) {
    const int q = cells.compare(static_cast<size_t>(idx), probe);
    if (q == ProbeKey::kNoAnswer) return false;
    if (q > 0 || (q == 0 && past_on_equal)) {
      above = idx;
      above_q = q;
    } else {
      below = idx;
      below_q = q;
    }
    return true;
  };
  // A key just past the last one sought (an index walked in the order of
  // another table's rows) lies at the cell the cursor stands on or next to
  // it: that cell and its neighbour on the answer's side enclose it.
  if (const int64_t c = stack_.cell_idx(); c >= 0 && c < n) {
    if (!test(c)) return false;
    const int64_t beside = above == c ? c - 1 : c + 1;
    if (beside >= 0 && beside < n && !test(beside)) return false;
  }
  if (below < 0 && (above == 0 || !test(0) || below < 0)) return false;
  if (above < 0 && (below == n - 1 || !test(n - 1) || above < 0)) return false;
  // Cells out of order (a damaged page) enclose nothing.
  if (below >= above || !path_intact()) return false;
  leaf_bracket_ = LeafBracket{static_cast<int32_t>(below), static_cast<int32_t>(above), static_cast<int8_t>(below_q),
                              static_cast<int8_t>(above_q), true};
  return true;
}

IOStep<std::weak_ordering> BTreeCursor::compare_cell(const BTreePage& page, size_t idx, std::span<const ValueRef> key,
                                                     RecordCompare strategy, std::weak_ordering tie) {
  // A local cell is compared where it lies; the seeks tried
  // compare_small_record on it already.
  if (const auto payload = local_index_payload(page, idx, usable_space_)) {
    auto r = compare_record(strategy, *payload, key, index_info_->key_info, tie);
    if (!r) [[unlikely]] return std::unexpected(std::move(r).error());
    return IOResult<std::weak_ordering>(*r);
  }
  BTreeCell cell = QTRY(page.cell_get(idx, usable_space_));
  std::span<const uint8_t> payload = cell.payload;
  if (cell.first_overflow_page) {
    // Keys are mostly told apart by their first columns: when those lie in
    // the cell's local part, the overflow chain is not read. (Answered here
    // now, answered here the first time: no gathering was begun for it.)
    if (const auto q = compare_small_record(cell.payload, key, index_info_->key_info, tie)) {
      return IOResult<std::weak_ordering>(*q);
    }
    // Resumes a gathering that an earlier call for this probe began.
    QTRY_IO(process_overflow_read(cell.payload, *cell.first_overflow_page, cell.payload_size));
    payload = record_.get_payload();
  }
  auto r = compare_record(strategy, payload, key, index_info_->key_info, tie);
  record_.invalidate();
  if (!r) return std::unexpected(std::move(r).error());
  return IOResult<std::weak_ordering>(*r);
}


template <bool kInts>
IOStep<Unit> BTreeCursor::index_move_to(std::span<const ValueRef> key, const ProbeKey& probe, SeekOp op,
                                        RecordCompare strategy, bool leaf_tested) {
  // Keys scattered over the index: one seek per row of another order.
  // A bracket is only ever the one this seek's own test finds.
  leaf_bracket_.set = false;
  if (!leaf_tested && seek_stays_on_leaf([&] { return key_stays_on_leaf(probe, op); })) return done();
  const std::weak_ordering tie = probe.tie();
  // Whether the key goes at or before a cell that compares `c` against it.
  const bool left_on_equal = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LT;
  struct GoesLeft : InPlaceGoesLeft<kInts> {
    BTreeCursor& cur;
    std::span<const ValueRef> key;
    RecordCompare strategy;
    std::weak_ordering tie;
    IOStep<bool> operator()(const BTreePage& page, int64_t mid) {
      std::weak_ordering c = std::weak_ordering::equivalent;
      if (const auto q = quick_compare_cell(page, static_cast<size_t>(mid), this->probe, cur.usable_space_)) {
        c = *q;
      } else {
        c = QTRY_IO(cur.compare_cell(page, static_cast<size_t>(mid), key, strategy, tie));
      }
      if (c == 0) this->eq_seen = true;
      return IOResult<bool>(c > 0 || (c == 0 && this->left_on_equal));
    }
  };
  return move_to_leaf(GoesLeft{{probe, left_on_equal, usable_space_, small_local_max_, seek_state_.eq_seen}, *this, key,
                               strategy, tie});
}

// Both index seeks end their leaf's search here: in line.
[[gnu::always_inline]] inline SeekResult BTreeCursor::land_on_candidate(int64_t candidate, bool candidate_equal,
                                                                        int64_t n, SeekOp op, std::weak_ordering tie,
                                                                        size_t key_size) {
  // The candidate is a cell when it lies inside the page; an equality seek
  // finds only an equal one.
  const bool on_cell = candidate >= 0 && candidate < n;
  const bool eq_op = (op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE) && op.eq_only;
  stack_.cell_idx() = static_cast<int32_t>(candidate);
  has_record_ = on_cell;
  // The entry a forward seek stops on was compared, being its answer; with
  // no tie-breaker and no column past the key's order, "not equal" there
  // means it differs from the key in the index's own columns.
  if (on_cell && !candidate_equal && op.kind == SeekOp::Kind::GE && tie == 0 && key_size <= index_info_->key_info.size())
    seek_miss_ = SeekMiss{static_cast<uint32_t>(stack_.top()->get_id()), static_cast<int32_t>(candidate), n};
  SeekResult result;
  if (on_cell && (!eq_op || candidate_equal)) result = SeekResult::Found;
  else result = eq_op && !seek_state_.eq_seen ? SeekResult::NotFound : SeekResult::TryAdvance;
  finish_seek();
  return result;
}

template <bool kInts>
IOStep<SeekResult> BTreeCursor::indexbtree_seek(std::span<const ValueRef> key, const ProbeKey& probe, SeekOp op,
                                                RecordCompare strategy) {
  using K = SeekState::Kind;
  // The cells key_stays_on_leaf found on either side of the answer, for
  // the seek it kept on this leaf.
  const LeafBracket bracket = std::exchange(leaf_bracket_, LeafBracket{});
  // Viewed in place: returned through an answer object, the view was
  // copied twice on every seek.
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) [[unlikely]]
    return Err(bad_top_page(page, stack_.top()->get_id(), index_info_ != nullptr, usable_space_));
  const int64_t n = page.cell_count();
  const bool fresh = seek_state_.kind == K::FoundLeaf;
  if (fresh) {
    if (n == 0) {
      stack_.cell_idx() = -1;
      has_record_ = false;
      finish_seek();
      return IOResult<SeekResult>(SeekResult::NotFound);
    }
    seek_state_.kind = K::LeafPageBinarySearch;
    seek_state_.min_cell_idx = 0;
    seek_state_.max_cell_idx = static_cast<int32_t>(n - 1);
    seek_state_.nearest_matching_cell.reset();
    seek_state_.target_cell_when_not_found = op.is_forward() ? static_cast<int32_t>(n) : -1;
  }
  const std::weak_ordering tie = probe.tie();
  const LocalCells cells(page, usable_space_, small_local_max_);
  SeekState& s = seek_state_;
  // Every seek looks for where `past` turns from false to true along the
  // entries: a forward seek's answer is the first entry past the key, a
  // backward one's the last entry before that. The search keeps that
  // candidate (and whether it equals the key, which an equality seek
  // needs) in registers; the seek's state holds it only across a probe
  // that may wait for I/O, made again on the next call from the cell the
  // cursor then stands on.
  const bool forward = op.is_forward();
  const bool past_on_equal = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LT;
  int64_t lo = s.min_cell_idx;
  int64_t hi = s.max_cell_idx;
  int64_t candidate = s.target_cell_when_not_found;
  bool candidate_equal = s.nearest_matching_cell.has_value();
  if (fresh && bracket.set) {
    lo = bracket.below + 1;
    hi = bracket.above - 1;
    candidate = forward ? bracket.above : bracket.below;
    candidate_equal = (forward ? bracket.above_q : bracket.below_q) == 0;
  }
  // A forward seek that reached the right-most leaf of a deeper tree (keys
  // in ascending order, a key past every entry) asks the leaf's last entry
  // first: when even that one is not past the key, none is, and the answer
  // is the end of the leaf without a search. A root that is a leaf is the
  // right-most leaf of every seek: it is asked so only when the cursor's
  // last write went in as the tree's last entry (a statement run once per
  // row that adds rising keys, its cursor parked between runs).
  if (fresh && !bracket.set && forward && (stack_.current() > 0 ? descended_rightmost() : wrote_at_end_)) {
    const int q = cells.template compare_as<kInts>(static_cast<size_t>(n - 1), probe);
    if (q != ProbeKey::kNoAnswer && !(q > 0 || (q == 0 && past_on_equal))) lo = hi + 1;
  }
  // A search that has no cell to gallop from (every one after a descent)
  // is the plain binary search: out of line, where the page answers every
  // probe. A cell it cannot answer sends the search to the loop below,
  // which begins it again from the same bounds.
  const int64_t start = walk_descents_ == 0 && forward ? stack_.cell_idx() : -1;
  if (fresh && (start < lo || start > hi) && lo <= hi) {
    const LeafBoundary b = search_leaf<kInts>(cells, probe, lo, hi, past_on_equal);
    if (b.first_past != -2) [[likely]] {
      const int q = forward ? b.past_q : b.before_q;
      candidate = forward ? b.first_past : b.first_past - 1;
      if (q != ProbeKey::kNoAnswer) candidate_equal = q == 0;
      lo = hi + 1;
    }
  }
  LeafProbes probes(start);
  while (lo <= hi) {
    const int64_t mid = probes.pick(lo, hi);
    int q = cells.template compare_as<kInts>(static_cast<size_t>(mid), probe);
    if (q == ProbeKey::kNoAnswer) [[unlikely]] {
      stack_.cell_idx() = static_cast<int32_t>(mid);
      s.min_cell_idx = static_cast<int32_t>(lo);
      s.max_cell_idx = static_cast<int32_t>(hi);
      s.target_cell_when_not_found = static_cast<int32_t>(candidate);
      if (candidate_equal) s.nearest_matching_cell = static_cast<uint32_t>(candidate);
      else s.nearest_matching_cell.reset();
      const std::weak_ordering c = QTRY_IO(compare_cell(page, static_cast<size_t>(mid), key, strategy, tie));
      q = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    const bool past = q > 0 || (q == 0 && past_on_equal);
    if (past == forward) {
      candidate = mid;
      candidate_equal = q == 0;
    }
    if (past) hi = mid - 1;
    else lo = mid + 1;
    probes.went(mid, !past);
  }
  return IOResult<SeekResult>(land_on_candidate(candidate, candidate_equal, n, op, tie, key.size()));
}

template <bool kInts>
Result<std::optional<SeekResult>> BTreeCursor::lean_index_seek(std::span<const ValueRef> key, const ProbeKey& probe,
                                                               SeekOp op, bool& leaf_tested) {
  using K = SeekState::Kind;
  // A run to the right-most leaf, which index_move_to tries before its
  // descent, is left to it.
  if (seek_state_.kind != K::Start || pending_child_load_ ||
      (write_ && (stack_.current() == 0 || root_left_past_last())))
    return std::optional<SeekResult>();
  const bool left_on_equal = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LT;
  // Whatever this seek cannot take in line goes on in the general seek from
  // where it stopped, the seek's state saying where: a level of the
  // descent (the cursor then stands where move_to_leaf's own loop goes on
  // at that level) or the leaf, searched whole there.
  const auto hand_over = [] { return std::optional<SeekResult>(); };
  // The cursor's own leaf first, tested as index_move_to tests it (or the
  // skip counted): a key it encloses is searched for between the entries
  // that enclose it.
  LeafBracket bracket;
  if (seek_stays_on_leaf([&] { return key_stays_on_leaf(probe, op); })) {
    bracket = std::exchange(leaf_bracket_, LeafBracket{});
  } else {
    leaf_bracket_.set = false;
    leaf_tested = true;
    descent_changes_ = pager_->path_changes();
    if (!restart_at_kept_root()) [[unlikely]]
      return std::optional<SeekResult>();
    InPlaceGoesLeft<kInts> goes_left{probe, left_on_equal, usable_space_, small_local_max_, seek_state_.eq_seen};
    seek_state_ = SeekState{};
    seek_state_.kind = K::MovingBetweenPages;
    UncachedChild uncached;
    // A child the cache does not hold is read there too, its parent
    // searched again: the general descent would have read it all the same.
    if (!QTRY(descend_cached(goes_left, uncached))) [[unlikely]]
      return hand_over();
    note_descent_sound();
  }
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) [[unlikely]]
    return hand_over();
  const int64_t n = page.cell_count();
  if (n == 0) {
    stack_.cell_idx() = -1;
    has_record_ = false;
    finish_seek();
    return std::optional<SeekResult>(SeekResult::NotFound);
  }
  const bool forward = op.is_forward();
  const bool past_on_equal = left_on_equal;
  const LocalCells cells(page, usable_space_, small_local_max_);
  int64_t lo = 0, hi = n - 1;
  int64_t candidate = forward ? n : -1;
  bool candidate_equal = false;
  // As indexbtree_seek: between the enclosing entries, or, for a key past
  // the right-most leaf's last entry, at its end without a search.
  if (bracket.set) {
    lo = bracket.below + 1;
    hi = bracket.above - 1;
    candidate = forward ? bracket.above : bracket.below;
    candidate_equal = (forward ? bracket.above_q : bracket.below_q) == 0;
  } else if (forward && (stack_.current() > 0 ? descended_rightmost() : wrote_at_end_)) {
    const int q = cells.template compare_as<kInts>(static_cast<size_t>(n - 1), probe);
    if (q != ProbeKey::kNoAnswer && !(q > 0 || (q == 0 && past_on_equal))) lo = hi + 1;
  }
  if (lo <= hi) {
    const LeafBoundary b = search_leaf<kInts>(cells, probe, lo, hi, past_on_equal);
    if (b.first_past == -2) [[unlikely]]
      return hand_over();
    const int q = forward ? b.past_q : b.before_q;
    candidate = forward ? b.first_past : b.first_past - 1;
    if (q != ProbeKey::kNoAnswer) candidate_equal = q == 0;
  }
  return std::optional<SeekResult>(land_on_candidate(candidate, candidate_equal, n, op, probe.tie(), key.size()));
}

// ---------------------------------------------------------------- payloads

IOStep<Unit> BTreeCursor::process_overflow_read(std::span<const uint8_t> local, uint32_t first_overflow_page,
                                                uint64_t payload_size) {
  const size_t per_page = usable_space_ - 4;
  if (!read_overflow_state_) {
    if (payload_size < local.size())
      return Err(TolveError::corrupt("payload size is smaller than local payload bytes"));
    if (first_overflow_page < 2) return Err(TolveError::corrupt("Invalid overflow page number"));
    // A chain longer than the file would be a loop or garbage: refuse it
    // before gathering gigabytes.
    const uint64_t pages_needed = (payload_size - local.size() + per_page - 1) / per_page;
    if (size_pending_) QTRY_VOID(learn_database_size());
    if (pages_needed > max_pages_)
      return Err(TolveError::corrupt(fmt::format("payload size {} needs {} overflow pages but the file has {}",
                                                 payload_size, pages_needed, max_pages_)));
    PageRef first = QTRY_IO(load_page(first_overflow_page));
    ReadPayloadOverflow st;
    st.payload.assign(local.begin(), local.end());
    st.page = PinGuard(std::move(first));
    st.remaining_to_read = payload_size - local.size();
    st.next_page = first_overflow_page;
    read_overflow_state_ = std::move(st);
  }
  ReadPayloadOverflow& st = *read_overflow_state_;
  for (;;) {
    if (!st.page->is_loaded() || !st.page->has_buffer()) {
      if (loading_ && !loading_->finished()) return IOResult<Unit>::io(*loading_);
      read_overflow_state_.reset();
      if (loading_ && loading_->get_error()) return Err(TolveError::completion(*loading_->get_error()));
      return Err(TolveError::internal("overflow page should be loaded"));
    }
    QTRACE("reading overflow page");
    std::span<const uint8_t> bytes = st.page.page()->get_contents();
    if (bytes.size() < usable_space_) {
      read_overflow_state_.reset();
      return Err(TolveError::corrupt("overflow page shorter than the usable space"));
    }
    const uint32_t next = read_be32(bytes.data());
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(st.remaining_to_read, per_page));
    PageRef next_page;
    if (st.remaining_to_read > per_page && next != 0) {
      if (next < 2) {
        read_overflow_state_.reset();
        return Err(TolveError::corrupt("Invalid overflow page number"));
      }
      next_page = QTRY_IO(load_page(next));
    }
    st.payload.insert(st.payload.end(), bytes.begin() + 4, bytes.begin() + 4 + static_cast<ptrdiff_t>(chunk));
    st.remaining_to_read -= chunk;
    if (!next_page) {
      if (next != 0 || st.remaining_to_read != 0) {
        read_overflow_state_.reset();
        QERROR("inconsistent overflow chain observed during payload read");
        return Err(TolveError::corrupt("inconsistent overflow chain observed during payload read"));
      }
      record_ = ImmutableRecord::from_payload(std::move(st.payload));
      read_overflow_state_.reset();
      return done();
    }
    st.page = PinGuard(std::move(next_page));
    st.next_page = next;
  }
}

IOStep<const ImmutableRecord*> BTreeCursor::record() {
  if (position_saved()) QTRY_IO(restore_context());
  if (!has_record_) return IOResult<const ImmutableRecord*>(nullptr);
  if (!record_.is_invalidated() && !read_overflow_state_) return IOResult<const ImmutableRecord*>(&record_);
  // The record is read again, maybe at the bytes a shown row had.
  shown_rowid_at_ = nullptr;
  if (const Page& top = *stack_.top(); !top.is_loaded() || !top.has_buffer()) QTRY_IO(ensure_top_loaded());
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) [[unlikely]]
    return Err(bad_top_page(page, stack_.top()->get_id(), index_info_ != nullptr, usable_space_));
  const int32_t i = stack_.cell_idx();
  if (i < 0 || i >= page.cell_count()) return Err(TolveError::internal("record: cursor is not on a cell"));
  const uint8_t t = page.type_byte();
  if (t == kTableInteriorType) return Err(TolveError::corrupt("unexpected page_type"));
  if (t != kIndexInteriorType && borrow_local_payload(page, i, usable_space_, record_))
    return IOResult<const ImmutableRecord*>(&record_);
  const size_t pos = page.cell_get_raw_start_offset(static_cast<size_t>(i));
  BTreeCell cell = QTRY(read_btree_cell(page, pos, usable_space_));
  if (cell.first_overflow_page) {
    QTRY_IO(process_overflow_read(cell.payload, *cell.first_overflow_page, cell.payload_size));
  } else {
    record_.borrow(cell.payload);
  }
  return IOResult<const ImmutableRecord*>(&record_);
}

std::optional<BTreeCursor::StoredCell> BTreeCursor::stored_cell() const {
  // A saved position must be found again first, as record() finds it.
  if (position_saved() || !has_record_ || stack_.empty() || pending_child_load_ || read_overflow_state_)
    return std::nullopt;
  const Page& top = *stack_.top();
  if (!top.is_loaded() || !top.has_buffer()) return std::nullopt;
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top_view_fast(page)) return std::nullopt;
  const int32_t i = stack_.cell_idx_at(stack_.current());
  const uint8_t t = page.type_byte();
  if (i < 0 || i >= page.cell_count() || t == kTableInteriorType) return std::nullopt;
  const uint8_t* p = page.as_ptr().data();
  const size_t L = std::min(usable_space_, page.len());
  const size_t start = page.cell_get_raw_start_offset(static_cast<size_t>(i)) + (t == kIndexInteriorType ? 4 : 0);
  if (start >= L) return std::nullopt;
  VarintRead size = decode_varint(p + start, L - start);
  if (size.len == 0) return std::nullopt;
  size_t h = start + size.len;
  int64_t rowid = 0;
  if (t == kTableLeafType) {
    const VarintRead r = decode_varint(p + h, L - h);
    if (r.len == 0) return std::nullopt;
    h += r.len;
    rowid = static_cast<int64_t>(r.value);
  }
  // A payload that spills is read through record().
  if (size.value > max_local_for(t, usable_space_) || size.value > L - h) return std::nullopt;
  const size_t end = h + static_cast<size_t>(size.value);
  return StoredCell{std::span<const uint8_t>(p + start, end - start),
                    std::span<const uint8_t>(p + h, static_cast<size_t>(size.value)), rowid};
}

// The common read: a table leaf cell under a cursor that stands still.
// Its rowid follows the payload size; neither takes a call to decode. The
// answer comes back through `out`: built as an optional in memory, it would
// cost a store-forwarding stall per row.
bool BTreeCursor::stored_rowid(int64_t& out) const {
  if (index_info_ || null_flag_ || !has_record_ || maybe_saved_ || pending_child_load_ || stack_.empty()) return false;
  if (shown_rowid_at_ && !read_overflow_state_ && !record_.is_invalidated() &&
      record_.get_payload().data() == shown_rowid_at_) [[likely]] {
    // The varint show_cell's caller skipped, at most eight bytes of seven bits
    // each, ending where the payload starts. Rowids below 2^21 (one to
    // three bytes) are decoded without the loop.
    const uint8_t* b = shown_rowid_from_;
    switch (shown_rowid_at_ - b) {
      case 1: out = b[0]; return true;
      case 2: out = int64_t{b[0] & 0x7f} << 7 | b[1]; return true;
      case 3: out = int64_t{b[0] & 0x7f} << 14 | int64_t{b[1] & 0x7f} << 7 | b[2]; return true;
      default: break;
    }
    uint64_t v = 0;
    for (; b < shown_rowid_at_; ++b) v = v << 7 | (*b & 0x7f);
    out = static_cast<int64_t>(v);
    return true;
  }
  const Page& top = *stack_.top();
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!top.is_loaded() || !top.has_buffer() || !top_view_fast(page) || page.type_byte() != kTableLeafType) return false;
  const int32_t i = stack_.cell_idx_at(stack_.current());
  if (i < 0 || i >= page.cell_count()) return false;
  const uint8_t* p = page.as_ptr().data();
  const size_t L = std::min(usable_space_, page.len());
  size_t h = page.cell_get_raw_start_offset(static_cast<size_t>(i));
  // The payload size, skipped: eight bytes at most here (nine, or a cut
  // one, take the checked way).
  const size_t size_end = std::min(L, h + 8);
  while (h < size_end && (p[h] & 0x80)) ++h;
  if (h >= size_end || h + 1 >= L) return false;
  ++h;
  if (p[h] < 0x80) {
    out = p[h];
    return true;
  }
  // Two and three bytes (rowids below 2^21) are decoded here too.
  if (h + 1 < L && p[h + 1] < 0x80) {
    out = int64_t{p[h] & 0x7f} << 7 | p[h + 1];
    return true;
  }
  if (h + 2 < L && p[h + 1] >= 0x80 && p[h + 2] < 0x80) {
    out = int64_t{p[h] & 0x7f} << 14 | int64_t{p[h + 1] & 0x7f} << 7 | p[h + 2];
    return true;
  }
  const VarintRead r = decode_varint(p + h, L - h);
  if (r.len == 0) return false;
  out = static_cast<int64_t>(r.value);
  return true;
}

IOStep<std::optional<int64_t>> BTreeCursor::rowid() {
  using R = std::optional<int64_t>;
  if (int64_t r; !index_info_ && stored_rowid(r)) return IOResult<R>(R{r});
  // An index walk's entry, shown whole by the step that reached it: its
  // rowid is read off those bytes (an index walk asks once per entry).
  if (int64_t r; index_info_ && !null_flag_ && index_info_->has_rowid) {
    if (const ImmutableRecord* rec = ready_record(); rec && index_rowid_in_place(rec->get_payload(), r)) {
      forget_seek_miss();
      return IOResult<R>(R{r});
    }
  }
  // Only a cursor that saved a position has one to find again.
  if (maybe_saved_) QTRY_IO(restore_context());
  else forget_seek_miss();
  if (null_flag_ || !has_record_) return IOResult<R>(R{});
  if (!index_info_) {
    QTRY_IO(ensure_top_loaded());
    BTreePage page = QTRY(top_view_inline());
    const int32_t i = stack_.cell_idx();
    if (i < 0 || i >= page.cell_count()) return Err(TolveError::internal("rowid: cursor is not on a cell"));
    if (page.is_leaf()) return IOResult<R>(R{QTRY(page.cell_table_leaf_read_rowid(static_cast<size_t>(i), usable_space_))});
    BTreeCell cell = QTRY(page.cell_get(static_cast<size_t>(i), usable_space_));
    return IOResult<R>(R{cell.rowid});
  }
  if (!index_info_->has_rowid) return IOResult<R>(R{});
  // The rowid of an index entry read where its cell lies (a join reads it
  // once per inner row to seek the table): no record is built.
  if (!read_overflow_state_ && !pending_child_load_ && !stack_.empty()) {
    BTreePage page = BTreePage::for_reading({}, 0);
    const int32_t i = stack_.cell_idx();
    if (view_at(stack_.current(), page) && i >= 0 && i < page.cell_count()) {
      int64_t r;
      if (const auto payload = local_index_payload(page, static_cast<size_t>(i), usable_space_);
          payload && index_rowid_in_place(*payload, r))
        return IOResult<R>(R{r});
    }
  }
  const ImmutableRecord* rec = QTRY_IO(record());
  auto last = QTRY(record::last_value(rec->get_payload()));
  if (!last || !last->is_integer())
    return Err(TolveError::corrupt("index where has_rowid() is true should have an integer rowid as the last value"));
  return IOResult<R>(R{last->as_integer()});
}

namespace {
struct LeafTotal {
  bool index_tree;
  size_t usable;
  size_t total = 0;
};
bool add_leaf_cells(void* ctx, const Page& pg) {
  auto& lt = *static_cast<LeafTotal*>(ctx);
  BTreePage view = BTreePage::for_reading({}, 0);
  if (!view_fast(pg, lt.index_tree, lt.usable, view) || !view.is_leaf()) return false;
  lt.total += static_cast<size_t>(view.cell_count());
  return true;
}
}  // namespace

// The entries of the leaves below an interior page, when every child is a
// cached leaf: read from the cache under one lock instead of a descent per
// leaf. Nothing when a child is not cached or not a sound leaf (the walk
// then descends and reports what it finds).
std::optional<size_t> BTreeCursor::cached_leaf_entries(const BTreePage& page, int32_t n) {
  std::vector<uint32_t>& children = scratch().count_children;
  children.clear();
  for (int32_t k = 0; k < n; ++k) {
    auto child = page.cell_left_child(static_cast<size_t>(k), usable_space_);
    if (!child) return std::nullopt;
    children.push_back(*child);
  }
  auto rm = page.rightmost_pointer();
  if (!rm || !*rm) return std::nullopt;
  children.push_back(**rm);
  LeafTotal lt{index_info_ != nullptr, usable_space_};
  if (!pager_->visit_cached_pages(children, &add_leaf_cells, &lt)) return std::nullopt;
  return lt.total;
}

IOStep<size_t> BTreeCursor::count() {
  if (!valid_) return IOResult<size_t>(size_t{0});
  if (count_state_ == CountState::Start) {
    QTRY_IO(move_to_root());
    count_ = 0;
    count_state_ = CountState::Counting;
  }
  if (count_state_ == CountState::Finish) {
    QTRY_IO(move_to_root());
    return IOResult<size_t>(count_);
  }
  QTRY_IO(resume_pending_load());
  for (;;) {
    QTRY_IO(ensure_top_loaded());
    BTreePage page = QTRY(top_view_inline());
    int32_t& i = stack_.cell_idx();
    ++i;
    const uint8_t t = page.type_byte();
    const int32_t n = page.cell_count();
    // Each page is counted once, on entry.
    if (i == 0 && t != kTableInteriorType) count_ += static_cast<size_t>(n);
    if (i == 0 && !page.is_leaf()) {
      if (const auto leaves = cached_leaf_entries(page, n)) {
        count_ += *leaves;
        i = n + 1;  // every child counted
      }
    }
    if (page.is_leaf() || i > n) {
      for (;;) {
        if (stack_.current() == 0) {
          count_state_ = CountState::Finish;
          QTRY_IO(move_to_root());
          return IOResult<size_t>(count_);
        }
        stack_.pop();
        if (stack_.cell_idx() <= static_cast<int32_t>(*stack_.cell_count_at(stack_.current()))) break;
      }
      continue;
    }
    uint32_t child;
    if (i < n) child = QTRY(page.cell_left_child(static_cast<size_t>(i), usable_space_));
    else child = *QTRY(page.rightmost_pointer());
    QTRY_IO(descend(child, PageStack::kBeforeFirst));
  }
}

std::optional<SeekResult> BTreeCursor::seek_forward_on_leaf(int64_t rowid) {
  if (index_info_ || stack_.empty() || pending_child_load_ || maybe_saved_ || null_flag_ || skip_advance_) return std::nullopt;
  if (seek_state_.kind != SeekState::Kind::Start || !has_record_) return std::nullopt;
  if (write_ && (write_->context || write_->valid_state != CursorValidState::Valid)) return std::nullopt;
  BTreePage page = BTreePage::for_reading({}, 0);
  if (!view_at(stack_.current(), page) || !page.is_leaf()) return std::nullopt;
  const int32_t n = page.cell_count();
  const int32_t here = stack_.cell_idx();
  if (here < 0 || here >= n) return std::nullopt;
  const LeafRowids rowids(page, std::min(usable_space_, page.len()));
  const auto from = rowids.at(static_cast<size_t>(here));
  const auto last = rowids.at(static_cast<size_t>(n - 1));
  if (!from || !last || *from >= rowid || *last < rowid) return std::nullopt;
  // The first cell at or above `rowid`, after the current one; the last
  // cell is one, so the search ends on the leaf.
  int32_t lo = here + 1;
  int32_t hi = n - 1;
  // Rowids without gaps put the row as many cells on as its rowid is
  // further: the first probe goes there, and bounds the search either way.
  const int64_t gap = rowid - *from;
  const int32_t guess = gap < hi - here ? here + static_cast<int32_t>(gap) : hi;
  if (guess > lo) {
    const auto k = rowids.at(static_cast<size_t>(guess));
    if (!k) return std::nullopt;
    if (*k < rowid) lo = guess + 1;
    else hi = guess;
  }
  while (lo < hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    const auto k = rowids.at(static_cast<size_t>(mid));
    if (!k) return std::nullopt;
    if (*k < rowid) lo = mid + 1;
    else hi = mid;
  }
  const auto k = rowids.at(static_cast<size_t>(lo));
  if (!k) return std::nullopt;
  stack_.cell_idx() = lo;
  has_record_ = true;
  finish_seek();
  return *k == rowid ? SeekResult::Found : SeekResult::NotFound;
}

}  // namespace quarn_core::storage
