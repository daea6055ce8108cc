// The write side of the B-tree cursor: insert and overwrite, delete with the
// replacement of index interior entries, freeing overflow chains, clearing
// and destroying whole trees, and the saved positions that let several
// cursors of one connection work on the same tree.
//
// Telling peers to save their positions, and reading the entry to delete,
// are resumable steps; once a write starts changing pages it runs to its
// end, waiting on the I/O back end for the pages it needs, so that a tree
// is never left half balanced between two calls.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/key_info.h"
#include "quarn_core/log.h"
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

using btree_detail::done;
using btree_detail::local_index_payload;
using btree_detail::view_fast;

using io::IOResult;
using io::IOStep;
using io::Unit;

// Marks a write under way on the cursor until the scope ends, on every exit.
class WriteInProgress {
 public:
  explicit WriteInProgress(BTreeWriteState& ws) : ws_(ws) { ws_.write_in_progress = true; }
  ~WriteInProgress() { ws_.write_in_progress = false; }
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;

 private:
  BTreeWriteState& ws_;
};


Result<uint32_t> database_size(Pager& pager) {
  PageRef p = QTRY(block_on(*pager.io(), [&] { return pager.read_header_page(); }));
  return HeaderRef(p).borrow().database_size();
}

// Whether a write has peers to tell before it changes the tree, or a telling
// to finish: asked here, since most writes have neither and the call with its
// result cost more than the answer.
inline bool peer_work_pending(const BTreeWriteState* ws, const BTreeRegistration* reg) {
  return (ws && ws->pending_peer_save) || (reg && reg->has_peers_for_external_writes);
}

// Whether the page on top of the stack holds its bytes: only a read still
// under way needs the wait.
inline bool top_loaded(const PageRef& top) { return top->is_loaded() && top->has_buffer(); }

}  // namespace

Result<bool> fill_cell_payload(Pager& pager, uint8_t type, int64_t rowid, std::span<const uint8_t> payload,
                               size_t usable, std::vector<uint8_t>& out) {
  // Sized once and written in place: every insert builds a cell here, and
  // growing the buffer piece by piece cost more than the copy itself.
  const size_t local = local_payload_size(payload.size(), max_local_for(type, usable), payload_min_local(usable), usable);
  // The head's length is known before its bytes, so they go straight into
  // the cell: through a buffer of their own they cost a call to copy them.
  const size_t size_len = varint_len(payload.size());
  const size_t head_len = size_len + (type == kTableLeafType ? varint_len(static_cast<uint64_t>(rowid)) : 0);
  const size_t ptr_at = head_len + local;
  const size_t cell_len = ptr_at + (local < payload.size() ? 4 : 0);
  // Resized rather than cleared and refilled: every byte up to the cell's
  // length is written below (the chain head's slot once its first page is
  // known), and only a cell too short to be freed later is padded, with
  // zeros, up to the smallest free block.
  out.resize(std::max<size_t>(cell_len, 4));
  if (cell_len < 4) std::memset(out.data() + cell_len, 0, 4 - cell_len);
  (void)write_varint(std::span(out.data(), size_len), payload.size());
  if (type == kTableLeafType)
    (void)write_varint(std::span(out.data() + size_len, head_len - size_len), static_cast<uint64_t>(rowid));
  if (local) std::memcpy(out.data() + head_len, payload.data(), local);
  if (local < payload.size()) {
    PageRef prev;
    size_t pos = local;
    while (pos < payload.size()) {
      PageRef p = QTRY(block_on(*pager.io(), [&] { return pager.allocate_overflow_page(); }));
      QTRY_VOID(pager.add_dirty(p));
      const auto id = static_cast<uint32_t>(p->get_id());
      if (prev) write_be32(prev->get_contents().data(), id);
      else write_be32(out.data() + ptr_at, id);
      const size_t chunk = std::min(payload.size() - pos, usable - 4);
      std::span<uint8_t> dst = p->get_contents();
      write_be32(dst.data(), 0);
      std::memcpy(dst.data() + 4, payload.data() + pos, chunk);
      pos += chunk;
      // The head's entry names the page that will hold the cell, which
      // its writer maps; each later page's names the one before it.
      if (prev && PtrmapUpkeep::wanted(pager))
        QTRY_VOID(ptrmap_put_blocking(pager, id, PtrmapType::Overflow2, static_cast<uint32_t>(prev->get_id())));
      prev = std::move(p);
    }
  }
  return local < payload.size();
}

int64_t BTreeKey::to_rowid() const {
  // Its only caller asks is_table() first.
  if (!is_table()) invariant_broken("BTreeKey::to_rowid called on IndexKey");
  return std::get<TableRowId>(key).rowid;
}

const ImmutableRecord* BTreeKey::record() const {
  return is_table() ? std::get<TableRowId>(key).record : std::get<IndexKey>(key).record;
}

void BTreeCursor::WriteStateDeleter::operator()(BTreeWriteState* s) const { delete s; }

void BTreeCursor::unregister() {
  pager_->unregister_cursor(root_page_, registration_.get());
  registration_->cursor = nullptr;
  // Peers' registrations are held strongly for the wakes; two cursors that
  // list each other would otherwise keep both alive.
  registration_->wake_peers.clear();
}

void BTreeWriteState::Handle::invalidate_btree_cache(CursorPositions positions) {
  if (!cursor || parked.load()) return;
  // A cursor that cannot say where it stands (or would wait for a read to
  // say it) loses its place, as before.
  if (positions == CursorPositions::Keep) (void)cursor->try_save_position_for_external_balance();
  cursor->invalidate_btree_cache();
}

BTreeWriteState& BTreeCursor::write_state() {
  if (!write_) write_.reset(new BTreeWriteState());
  return *write_;
}

// ---------------------------------------------------------------- overflow chains

namespace {

// The bytes cell `idx` (a cell with a payload: not a table interior cell)
// takes on its page, from the cell just decoded there: its local payload
// ends the cell, or its overflow page number does. A delete or an overwrite
// then does not read the cell a second time to free it.
std::pair<size_t, size_t> payload_cell_region(const BTreePage& view, size_t idx, const BTreeCell& cell) {
  const size_t start = view.cell_get_raw_start_offset(idx);
  const size_t end = static_cast<size_t>(cell.payload.data() - view.as_ptr().data()) + cell.payload.size() +
                     (cell.first_overflow_page ? 4 : 0);
  return {start, std::max<size_t>(end - start, 4)};
}

// Frees the chain that starts at `first`; every page number is checked
// against the file, and a chain longer than the file is corrupt.
Result<void> free_overflow_chain(Pager& pager, uint32_t first) {
  const uint32_t db_size = QTRY(database_size(pager));
  uint32_t n = first;
  uint32_t steps = 0;
  while (n != 0) {
    if (n < 2 || n > db_size || ++steps > db_size) return Err(TolveError::corrupt("Invalid overflow page number"));
    PageRef p = QTRY(read_page_blocking(pager, n));
    const uint32_t next = read_be32(p->get_contents().data());
    QTRY(block_on(*pager.io(), [&] { return pager.free_page(p, n); }));
    n = next;
  }
  return {};
}

Result<void> clear_overflow_pages(Pager& pager, const BTreeCell& cell) {
  if (!cell.first_overflow_page) return {};
  return free_overflow_chain(pager, *cell.first_overflow_page);
}

// Whether the stored index entry equals the key under the index's column
// order and collations.
Result<bool> index_entry_equal(std::span<const uint8_t> stored, const ImmutableRecord& key, const IndexInfo& info,
                               BTreeWriteState& ws) {
  std::vector<ValueRef>& a = ws.stored_values;
  std::vector<ValueRef>& b = ws.key_values;
  QTRY_VOID(record::values_into(key.get_payload(), b));
  // The key columns decide; a table without rowid keeps further columns
  // that an overwrite replaces.
  const size_t n = info.key_info.size();
  if (b.size() < n) return false;
  // A new entry lands beside a neighbour that differs in some key column:
  // told from the stored bytes in place, without decoding them.
  if (const auto c = compare_small_record(stored, std::span<const ValueRef>(b).first(n), info.key_info,
                                          std::weak_ordering::equivalent);
      c && *c != 0)
    return false;
  QTRY_VOID(record::values_into(stored, a));
  if (a.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (compare_immutable_single(a[i], b[i], info.key_info[i].collation) != 0) return false;
  return true;
}

// Table leaf cell `idx` when its payload lies all on the page: its rowid
// and the bytes it takes (at least 4), as read_btree_cell and
// payload_cell_region would give them. Nothing for a cell with an overflow
// chain, and for one the page does not hold (the general reading reports
// that).
struct LocalRowCell {
  int64_t rowid;
  size_t len;
};
std::optional<LocalRowCell> local_row_cell(const BTreePage& view, size_t idx, size_t usable) {
  const uint8_t* base = view.as_ptr().data();
  const size_t limit = std::min(usable, view.len());
  const size_t start = view.cell_get_raw_start_offset(idx);
  if (start >= limit) return std::nullopt;
  const VarintRead size = decode_varint(base + start, limit - start);
  if (size.len == 0 || size.value > max_local_for(kTableLeafType, usable)) return std::nullopt;
  const VarintRead key = decode_varint(base + start + size.len, limit - start - size.len);
  if (key.len == 0 || size.value > limit - start - size.len - key.len) return std::nullopt;
  return LocalRowCell{static_cast<int64_t>(key.value), std::max<size_t>(size.len + key.len + size.value, 4)};
}

// Copies `payload` over the payload of table leaf cell `idx` when that cell
// holds `rowid` with a payload of the same size, all of it on the page: the
// cell's length fields and its place stay what they are, so the page comes
// out as a rebuild of the cell would leave it. False, touching nothing,
// otherwise (a cell shorter than the four bytes every cell takes included:
// a rebuild pads it).
bool overwrite_payload_in_place(const BTreePage& view, size_t idx, int64_t rowid, std::span<const uint8_t> payload,
                                size_t usable) {
  if (payload.size() > max_local_for(kTableLeafType, usable)) return false;
  uint8_t* base = view.as_ptr().data();
  const size_t limit = std::min(usable, view.len());
  const size_t start = view.cell_get_raw_start_offset(idx);
  if (start >= limit) return false;
  const VarintRead size = decode_varint(base + start, limit - start);
  if (size.len == 0 || size.value != payload.size()) return false;
  const VarintRead key = decode_varint(base + start + size.len, limit - start - size.len);
  if (key.len == 0 || static_cast<int64_t>(key.value) != rowid) return false;
  const size_t at = start + size.len + key.len;
  if (payload.size() > limit - at || size.len + key.len + payload.size() < 4) return false;
  std::memcpy(base + at, payload.data(), payload.size());
  return true;
}

}  // namespace

// ---------------------------------------------------------------- insert

void BTreeCursor::forget_before_write() {
  forget_seek_miss();
  max_pages_ = UINT32_MAX;
  size_pending_ = false;
  // The cursor ends on the written entry: a step held back by an earlier
  // delete no longer applies.
  skip_advance_ = false;
  if (write_) {
    write_->deleted_key.reset();
    write_->deleted_at_page = 0;
  }
  count_state_ = CountState::Start;
  count_ = 0;
  rightmost_leaf_.reset();
}

IOStep<Unit> BTreeCursor::insert(const BTreeKey& key) {
  const ImmutableRecord* rec = key.record();
  if (!rec) return Err(TolveError::invalid_argument("expected record present on insert"));
  if (key.is_table() != (index_info_ == nullptr)) return Err(TolveError::invalid_argument("insert: key kind does not match the tree"));
  // A position left to be found again (after a balance, or a peer's write)
  // is where this write goes when the caller did not seek since.
  if (position_saved()) QTRY_IO(restore_context());
  if (peer_work_pending(write_.get(), registration_.get())) QTRY_IO(drive_pending_peer_save());
  // Read before anything below moves the cursor.
  SeekMiss miss = seek_miss_;
  if (stack_.empty()) miss.page = 0;
  BTreeWriteState& ws = write_state();
  WriteInProgress guard(ws);
  // A write to the right-most leaf that needs no balance leaves it the
  // right-most leaf: the next new rowid of an append run reads its last
  // row without walking the path again.
  const bool on_rightmost_leaf = rightmost_leaf_ && !stack_.empty() && *rightmost_leaf_ == stack_.top()->get_id();
  forget_before_write();
  append_end_ = {};
  if (stack_.empty()) QTRY(block_on(*pager_->io(), [&] { return move_to_root(); }));
  if (!top_loaded(stack_.top())) QTRY(block_on(*pager_->io(), [&] { return ensure_top_loaded(); }));
  // The slot itself, not a copy (a pair of count changes per write): the
  // cursor stays on this page until the balancing, which no longer needs it.
  const PageRef& page = stack_.top();
  int32_t idx = stack_.cell_idx();
  if (idx < 0) idx = 0;
  const int64_t rowid = key.is_table() ? key.to_rowid() : 0;
  // Cell `i` of a view checked as top_view checks (its pointer array lies in
  // the page), `i` below its cell count: read without checking again.
  auto cell_at = [&](const BTreePage& v, int32_t i) {
    return read_btree_cell(v, v.cell_get_raw_start_offset(static_cast<size_t>(i)), usable_space_);
  };
  bool overwrite = false;
  // The index leaf as checked just below: marking the page dirty copies
  // nothing into it, so the view still holds when no overflow chain was
  // read in between.
  std::optional<BTreePage> checked_view;
  if (!key.is_table()) {
    // The neighbour the seek left the cursor on is read once for both
    // questions below, unless that seek found it differs from the key.
    // Every caller seeks an index by the entry's own values (or its
    // leading ones) before inserting it, so the seek's finding holds for
    // the entry.
    BTreePage v = BTreePage::for_reading({}, 0);
    if (!view_fast(*page, true, usable_space_, v)) [[unlikely]]
      v = QTRY(top_view());
    const bool differs = miss.page != 0 && miss.page == page->get_id() && miss.cell == stack_.cell_idx() &&
                         miss.cells == v.cell_count();
    checked_view = v;
    if (!differs && idx < v.cell_count()) {
      const BTreeCell cell = QTRY(cell_at(v, idx));
      // The entry is there already, byte for byte (a UNION meeting a row
      // again): an overwrite would write the same bytes, so nothing is
      // written and the page stays clean.
      const auto fresh = rec->get_payload();
      if (stack_.cell_idx() >= 0 && !cell.first_overflow_page && cell.payload.size() == fresh.size() &&
          std::equal(fresh.begin(), fresh.end(), cell.payload.begin())) {
        has_record_ = true;
        record_.invalidate();
        read_overflow_state_.reset();
        return done();
      }
      std::vector<uint8_t> full;
      std::span<const uint8_t> stored = cell.payload;
      if (cell.first_overflow_page) {
        checked_view.reset();
        has_record_ = true;
        const ImmutableRecord* cur = QTRY(block_on(*pager_->io(), [&] { return record(); }));
        full.assign(cur->get_payload().begin(), cur->get_payload().end());
        stored = full;
      }
      overwrite = QTRY(index_entry_equal(stored, *rec, *index_info_, ws));
    }
  }
  QTRY_VOID(pager_->add_dirty(page));
  // The cell goes in through a view of the bytes read_bytes gave, past
  // get_contents: the page's count of free bytes must go by hand.
  page->forget_free();
  BTreePage view = BTreePage::for_reading({}, 0);
  if (checked_view) view = *checked_view;
  else if (!view_fast(*page, index_info_ != nullptr, usable_space_, view)) [[unlikely]]
    view = QTRY(top_view());
  if (!view.is_leaf() && view.type_byte() == kTableInteriorType)
    return Err(TolveError::corrupt(fmt::format("unexpected cell type, expected TableLeaf or IndexLeaf, found: {}", view.type_byte())));
  // The table cell at the position, read once for the overwrite test and
  // the overwrite itself.
  std::optional<BTreeCell> table_cell;
  // An UPDATE that keeps the row's size writes its new bytes where the old
  // ones lie, without building the cell.
  bool in_place = false;
  if (idx < view.cell_count()) {
    if (key.is_table()) {
      in_place = view.type_byte() == kTableLeafType && overwrite_in_place_enabled.load(std::memory_order_relaxed) &&
                 overwrite_payload_in_place(view, static_cast<size_t>(idx), rowid, rec->get_payload(), usable_space_);
      if (in_place) {
        overwrite = true;
      } else {
        table_cell = QTRY(cell_at(view, idx));
        overwrite = table_cell->kind == BTreeCell::Kind::TableLeafCell && table_cell->rowid == rowid;
      }
    }
    if (!overwrite && view.type_byte() == kIndexInteriorType)
      return Err(TolveError::corrupt("we should not be inserting a new index interior cell. the only valid operation on an index interior cell is "
          "an overwrite!"));
  }
  std::vector<uint8_t>& cell_buf = ws.cell_buffer;
  const uint8_t type = view.type_byte();
  const uint8_t cell_type = type == kIndexInteriorType ? kIndexLeafType : type;
  const bool spilled =
      !in_place && QTRY(fill_cell_payload(*pager_, cell_type, rowid, rec->get_payload(), usable_space_, cell_buf));
  // A write that adds or replaces a cell balances only a page it made
  // overflow, as SQLite's does: a page left mostly free by an overwrite
  // that shrank a cell (or that was so before, as the right-most leaf of
  // a table filled in order is) stays as it is until a delete from it.
  bool needs_balance = false;
  if (in_place) {
    has_record_ = true;
    needs_balance = !page->get().overflow_cells.empty();
  } else if (overwrite) {
    QTRACE("found exact match with cell_idx={}, overwriting", idx);
    has_record_ = true;
    // Interior entries keep their child pointer in front of the payload.
    if (type == kIndexInteriorType) {
      const uint32_t child = QTRY(view.cell_left_child(static_cast<size_t>(idx), usable_space_));
      cell_buf.insert(cell_buf.begin(), 4, 0);
      write_be32(cell_buf.data(), child);
    }
    const BTreeCell old = table_cell ? *table_cell : QTRY(cell_at(view, idx));
    const auto [start, len] = payload_cell_region(view, static_cast<size_t>(idx), old);
    QTRY_VOID(clear_overflow_pages(*pager_, old));
    BTreePage v2(page->get_contents(), page->get_id());
    if (cell_buf.size() == len) {
      std::memcpy(v2.as_ptr().data() + start, cell_buf.data(), len);
    } else {
      QTRY_VOID(drop_cell(v2, static_cast<size_t>(idx), start, len, usable_space_));
      QTRY_VOID(insert_into_cell(v2, page->get().overflow_cells, cell_buf, static_cast<size_t>(idx), usable_space_));
    }
    needs_balance = !page->get().overflow_cells.empty();
  } else {
    QTRY_VOID(insert_into_cell(view, page->get().overflow_cells, cell_buf, static_cast<size_t>(idx), usable_space_));
    stack_.cell_idx() = idx;
    needs_balance = !page->get().overflow_cells.empty();
  }
  if (on_rightmost_leaf && !needs_balance) {
    rightmost_leaf_ = page->get_id();
    // A row written as the leaf's last: the next new rowid of the run is
    // its rowid plus one, told without reading the leaf.
    if (key.is_table() && type == kTableLeafType && idx + 1 == view.cell_count())
      rightmost_leaf_.know_last(idx + 1, rowid);
  }
  record_.invalidate();
  read_overflow_state_.reset();
  // The new cell's chain head names this page; a balance remaps whatever
  // it moves.
  if (spilled && PtrmapUpkeep::wanted(*pager_)) ws.ptrmap.touch(static_cast<uint32_t>(page->get_id()));
  if (needs_balance) {
    if (key.is_table()) save_context(CursorContext{rowid, SeekOp::ge(true)});
    else save_context(CursorContext{*rec, SeekOp::ge(true)});
    ws.balancing_new_key = !overwrite;
    ws.balancing_after_leaf = overwrite && key.is_table() ? ws.last_write_leaf : 0;
    QTRY(block_on(*pager_->io(), [&] { return balance(std::nullopt); }));
    // An index entry is found again only when the cursor is next read or
    // moved: every caller seeks before the next index insert, so a seek
    // here would mostly be thrown away. A row is found again at once: the
    // next overwrite's balance asks which leaf this write ended on.
    if (key.is_table()) QTRY(block_on(*pager_->io(), [&] { return restore_context(); }));
  }
  // The cursor stands on the written entry, or will once found again.
  has_record_ = true;
  if (key.is_table()) {
    ws.last_write_leaf = stack_.empty() ? 0 : static_cast<uint32_t>(stack_.top()->get_id());
  }
  if (!ws.ptrmap.empty()) QTRY_VOID(ws.ptrmap.flush(*pager_, usable_space_));
  return done();
}

// ---------------------------------------------------------------- delete

IOStep<Unit> BTreeCursor::delete_entry() {
  forget_seek_miss();
  append_end_ = {};
  if (peer_work_pending(write_.get(), registration_.get())) QTRY_IO(drive_pending_peer_save());
  BTreeWriteState& ws = write_state();
  count_state_ = CountState::Start;
  count_ = 0;
  rightmost_leaf_.reset();
  if (stack_.empty()) return done();
  if (!top_loaded(stack_.top())) QTRY_IO(ensure_top_loaded());
  // The key that finds the place again after balancing: an index entry's
  // bytes go to a reused buffer and become a record only when needed.
  int64_t deleted_rowid = 0;
  // An index entry whose bytes all lie in its cell is copied from the cell
  // read below, instead of being read as a record first; a row's rowid is
  // taken from that cell too.
  bool entry_from_cell = false;
  bool rowid_from_cell = false;
  auto keep_entry_record = [&]() -> IOStep<Unit> {
    const ImmutableRecord* cur = QTRY_IO(record());
    if (!cur) return Err(TolveError::internal("there should've been a record"));
    ws.deleted_entry.assign(cur->get_payload().begin(), cur->get_payload().end());
    return done();
  };
  if (!index_info_) {
    if (position_saved() || null_flag_) {
      auto r = QTRY_IO(rowid());
      if (!r) return done();
      deleted_rowid = *r;
    } else {
      if (!has_record_) return done();
      rowid_from_cell = true;
    }
  } else {
    if (!has_record_) return done();
    if (position_saved()) QTRY_IO(keep_entry_record());
    else entry_from_cell = true;
  }
  // The commonest entry, whole in its leaf cell (a payload of fewer than
  // 0x80 bytes), is copied off the cell here, before the cell leaves; it
  // becomes the write state's only for a delete that must find its place
  // again (a balance, a step before the leaf's first entry), which most
  // deletes never need.
  std::array<uint8_t, 0x80> local_entry;
  size_t local_entry_len = SIZE_MAX;
  auto seek_key = [&] {
    if (local_entry_len != SIZE_MAX) {
      ws.deleted_entry.assign(local_entry.data(), local_entry.data() + local_entry_len);
      local_entry_len = SIZE_MAX;
    }
    return index_info_ ? CursorContext{ImmutableRecord::from_payload(ws.deleted_entry), SeekOp::ge(true)}
                       : CursorContext{deleted_rowid, SeekOp::ge(true)};
  };
  WriteInProgress guard(ws);
  max_pages_ = UINT32_MAX;
  size_pending_ = false;
  skip_advance_ = false;
  ws.deleted_key.reset();
  ws.deleted_at_page = 0;
  // The slot itself, not a copy (a pair of count changes per delete):
  // nothing moves the cursor before the balancing, which no longer needs
  // it, but the walk to an interior entry's predecessor, which holds its
  // own copy.
  const PageRef& page = stack_.top();
  QTRY_VOID(pager_->add_dirty(page));
  BTreePage view = BTreePage::for_reading({}, 0);
  if (!view_fast(*page, index_info_ != nullptr, usable_space_, view)) [[unlikely]]
    view = QTRY(top_view());
  const int32_t idx = stack_.cell_idx();
  QTRACE("DeleteState::FindCell: page_id: {}, cell_idx: {}", page->get_id(), idx);
  if (idx < 0 || idx >= view.cell_count())
    return Err(TolveError::corrupt(fmt::format("Corrupted page: cell index {} is out of bounds for page with {} cells", idx,
                                               view.cell_count())));
  int32_t depth = stack_.current();
  bool replaced = false;
  // The page's free bytes before the cell leaves, when the deletes before
  // this one kept them, and after it: a freed cell returns its bytes and
  // its pointer's two.
  const std::optional<uint32_t> free_before = page->known_free(view.cell_count());
  std::optional<size_t> free_after;
  auto freed = [&](size_t len) {
    if (free_before) free_after = *free_before + len + 2;
  };
  // The commonest deletes, an index entry or a row held whole in its leaf
  // cell, take the cell off from its sizes alone: the general reading of
  // the cell finds no chain to free and the same bytes to drop.
  size_t local_len = 0;
  if (view.type_byte() == kIndexLeafType) {
    if (const auto local = local_index_payload(view, static_cast<size_t>(idx), usable_space_)) {
      if (entry_from_cell && local->size() <= local_entry.size()) {
        std::memcpy(local_entry.data(), local->data(), local->size());
        local_entry_len = local->size();
      } else if (entry_from_cell) {
        ws.deleted_entry.assign(local->begin(), local->end());
      }
      local_len = std::max<size_t>(local->size() + 1, 4);
    }
  } else if (view.type_byte() == kTableLeafType) {
    if (const auto row = local_row_cell(view, static_cast<size_t>(idx), usable_space_)) {
      if (rowid_from_cell) deleted_rowid = row->rowid;
      local_len = row->len;
    }
  }
  if (local_len) {
    record_.invalidate();
    read_overflow_state_.reset();
    const size_t start = view.cell_get_raw_start_offset(static_cast<size_t>(idx));
    QTRY_VOID(drop_cell(view, static_cast<size_t>(idx), start, local_len, usable_space_));
    freed(local_len);
  } else {
    // The pointer array was checked with the view, and the index is one of
    // its cells.
    BTreeCell cell = QTRY(read_btree_cell(view, view.cell_get_raw_start_offset(static_cast<size_t>(idx)), usable_space_));
    if (entry_from_cell) {
      if (cell.first_overflow_page) QTRY_IO(keep_entry_record());
      else ws.deleted_entry.assign(cell.payload.begin(), cell.payload.end());
    }
    if (rowid_from_cell) deleted_rowid = cell.rowid;
    QTRY_VOID(clear_overflow_pages(*pager_, cell));
    record_.invalidate();
    read_overflow_state_.reset();
    if (view.is_leaf()) {
      const auto [start, len] = payload_cell_region(view, static_cast<size_t>(idx), cell);
      QTRY_VOID(drop_cell(view, static_cast<size_t>(idx), start, len, usable_space_));
      freed(len);
    } else {
      // The in-order predecessor, the last entry of the left subtree, takes
      // the deleted entry's place and keeps its child pointer.
      const uint32_t child = cell.left_child_page;
      // A damaged tree could walk it off this slot.
      const PageRef interior = page;
      going_upwards_ = false;
      bool found = QTRY(block_on(*pager_->io(), [&] { return get_prev_record(); }));
      if (!found || stack_.current() <= depth) return Err(TolveError::corrupt("index interior entry without a left subtree"));
      PageRef leaf = stack_.top();
      BTreePage lv(leaf->get_contents(), leaf->get_id());
      QTRY_VOID(lv.check_cell_pointer_array(usable_space_));
      if (!lv.is_leaf() || lv.cell_count() == 0) return Err(TolveError::corrupt("predecessor of an interior entry is not on a leaf"));
      const size_t last = lv.cell_count() - 1;
      auto [start, len] = QTRY(lv.cell_get_raw_region(last, usable_space_));
      std::vector<uint8_t> repl(4);
      write_be32(repl.data(), child);
      repl.insert(repl.end(), lv.as_ptr().begin() + static_cast<std::ptrdiff_t>(start),
                  lv.as_ptr().begin() + static_cast<std::ptrdiff_t>(start + len));
      if (child == interior->get_id())
        return Err(TolveError::corrupt(fmt::format("corrupt: current page and left child page are the same | left_child_page={}, "
                                                   "parent_page_id={}",
                                                   child, interior->get_id())));
      QTRY_VOID(pager_->add_dirty(leaf));
      QTRY_VOID(drop_cell(view, static_cast<size_t>(idx), usable_space_));
      QTRY_VOID(insert_into_cell(view, interior->get().overflow_cells, repl, static_cast<size_t>(idx), usable_space_));
      QTRY_VOID(drop_cell(lv, last, usable_space_));
      page->forget_free();
      replaced = true;
      if (PtrmapUpkeep::wanted(*pager_)) ws.ptrmap.touch(static_cast<uint32_t>(interior->get_id()));
    }
  }
  // CheckNeedsBalancing
  auto mostly_free = [&](const PageRef& p) {
    return more_than_two_thirds_free(BTreePage(p->get_contents(), p->get_id()), usable_space_);
  };
  // Unless an interior entry was replaced, the top is the page the cell
  // left, whose bytes `view` shows already, and whose free bytes are
  // counted once and then kept by the deletes that follow.
  bool top_mostly_free;
  if (replaced) {
    top_mostly_free = QTRY(mostly_free(stack_.top()));
  } else {
    if (!free_after) free_after = QTRY(free_space_unless_full(view, usable_space_));
    if (free_after) {
      page->set_known_free(view.cell_count(), *free_after);
      top_mostly_free = 2 * usable_space_ < 3 * *free_after;
    } else {
      top_mostly_free = false;
    }
  }
  const PageRef& anc = stack_.at(depth);
  // A leaf entry's page is its own ancestor here: its free space is known.
  bool anc_needs = !anc->get().overflow_cells.empty();
  if (!anc_needs) anc_needs = stack_.current() == depth ? top_mostly_free : QTRY(mostly_free(anc));
  std::optional<size_t> ancestor;
  bool balance_now = false;
  if (top_mostly_free) {
    balance_now = true;
    if (anc_needs) ancestor = static_cast<size_t>(depth);
  } else if (anc_needs) {
    while (stack_.current() > depth) stack_.pop();
    balance_now = true;
  }
  if (!balance_now) {
    if (replaced) {
      going_upwards_ = false;
      QTRY(block_on(*pager_->io(), [&] { return get_next_record(); }));
      has_record_ = true;
    } else {
      stack_.cell_idx() -= 1;
      has_record_ = stack_.cell_idx() >= 0;
      ws.deleted_at_page = stack_.top()->get_id();
      ws.deleted_at_cell = stack_.cell_idx();
      if (!has_record_) {
        ws.deleted_key = seek_key();
        ws.deleted_key_page = stack_.top()->get_id();
      }
    }
    if (!ws.ptrmap.empty()) QTRY_VOID(ws.ptrmap.flush(*pager_, usable_space_));
    return done();
  }
  save_context(seek_key());
  QTRY(block_on(*pager_->io(), [&] { return balance(ancestor); }));
  QTRY(block_on(*pager_->io(), [&] { return restore_context(); }));
  skip_advance_ = true;
  ws.deleted_key = seek_key();
  if (!ws.ptrmap.empty()) QTRY_VOID(ws.ptrmap.flush(*pager_, usable_space_));
  return done();
}

// ---------------------------------------------------------------- whole trees

namespace {

// Frees every page below `root` (and the root unless kept) with every
// overflow chain of their cells. The walk keeps its own list instead of
// recursing, and a page met twice is corrupt rather than freed twice.
Result<void> destroy_contents(Pager& pager, uint32_t root, size_t usable, bool keep_root) {
  const uint32_t db_size = QTRY(database_size(pager));
  std::vector<uint32_t> todo{root};
  std::unordered_set<uint32_t> seen;
  uint8_t root_type = 0;
  while (!todo.empty()) {
    const uint32_t no = todo.back();
    todo.pop_back();
    if (no < 1 || no > db_size) return Err(TolveError::corrupt(fmt::format("invalid page number {} in tree {}", no, root)));
    if (!seen.insert(no).second)
      return Err(TolveError::corrupt(fmt::format("page {} is reached twice in tree {}", no, root)));
    PageRef p = QTRY(read_page_blocking(pager, no));
    BTreePage v(p->get_contents(), no);
    QTRY_VOID(page_type_from_u8(v.type_byte()));
    QTRY_VOID(v.check_cell_pointer_array(usable));
    if (no == root) root_type = v.type_byte();
    for (size_t i = 0; i < v.cell_count(); ++i) {
      BTreeCell c = QTRY(v.cell_get(i, usable));
      QTRY_VOID(clear_overflow_pages(pager, c));
      if (!v.is_leaf()) todo.push_back(c.left_child_page);
    }
    if (!v.is_leaf()) todo.push_back(*QTRY(v.rightmost_pointer()));
    if (no != root || !keep_root) QTRY(block_on(*pager.io(), [&] { return pager.free_page(p, no); }));
  }
  if (keep_root) {
    PageRef p = QTRY(read_page_blocking(pager, root));
    QTRY_VOID(pager.add_dirty(p));
    const bool index = root_type == kIndexInteriorType || root_type == kIndexLeafType;
    btree_init_page(p, index ? PageType::IndexLeaf : PageType::TableLeaf, btree_header_offset(root), usable);
    p->get().overflow_cells.clear();
  }
  return {};
}

// A tree that is one leaf whose cells keep their payload on the page (a
// window's buffer between peer groups) has nothing to free: the root is
// emptied in place. False when the tree is larger.
Result<bool> clear_single_leaf(Pager& pager, uint32_t root, size_t usable) {
  PageRef p = QTRY(read_page_blocking(pager, root));
  BTreePage v(p->get_contents(), root);
  const uint8_t type = v.type_byte();
  if (type != kTableLeafType && type != kIndexLeafType) return false;
  QTRY_VOID(v.check_cell_pointer_array(usable));
  for (size_t i = 0; i < v.cell_count(); ++i) {
    if (QTRY(v.cell_get(i, usable)).first_overflow_page) return false;
  }
  QTRY_VOID(pager.add_dirty(p));
  btree_init_page(p, type == kIndexLeafType ? PageType::IndexLeaf : PageType::TableLeaf, btree_header_offset(root), usable);
  p->get().overflow_cells.clear();
  return true;
}

}  // namespace

IOStep<Unit> BTreeCursor::clear_btree(bool own_tree) {
  if (registration_)
    for (const PeerCursor& peer : pager_->snapshot_peers_for_root(root_page_, registration_.get()))
      if (auto live = peer.lock()) live->invalidate_btree_cache(CursorPositions::Drop);
  count_state_ = CountState::Start;
  count_ = 0;
  rightmost_leaf_.reset();
  stack_.clear();
  if (!own_tree || !QTRY(clear_single_leaf(*pager_, static_cast<uint32_t>(root_page_), usable_space_))) {
    QTRY_VOID(destroy_contents(*pager_, static_cast<uint32_t>(root_page_), usable_space_, true));
  }
  invalidate_btree_cache();
  forget_saved_position();
  return done();
}

IOStep<Unit> BTreeCursor::btree_destroy() {
  if (registration_)
    for (const PeerCursor& peer : pager_->snapshot_peers_for_root(root_page_, registration_.get()))
      if (auto live = peer.lock()) live->invalidate_btree_cache(CursorPositions::Drop);
  stack_.clear();
  QTRY_VOID(destroy_contents(*pager_, static_cast<uint32_t>(root_page_), usable_space_, false));
  if (PtrmapUpkeep::wanted(*pager_)) QTRY_VOID(lower_largest_root(*pager_, static_cast<uint32_t>(root_page_), usable_space_));
  invalidate_btree_cache();
  forget_saved_position();
  return done();
}

// ---------------------------------------------------------------- saved positions

void BTreeCursor::save_context(CursorContext context) {
  forget_seek_miss();
  BTreeWriteState& ws = write_state();
  ws.context = std::move(context);
  ws.valid_state = CursorValidState::RequireSeek;
  maybe_saved_ = true;
}

void BTreeCursor::forget_saved_position() {
  forget_seek_miss();
  maybe_saved_ = false;
  if (!write_) return;
  write_->context.reset();
  write_->valid_state = CursorValidState::Valid;
}

IOStep<Unit> BTreeCursor::restore_context() {
  forget_seek_miss();
  if (!write_ || !write_->context || write_->valid_state == CursorValidState::Valid) return done();
  BTreeWriteState& ws = *write_;
  if (ws.valid_state == CursorValidState::RequireAdvanceForwards ||
      ws.valid_state == CursorValidState::RequireAdvanceBackwards) {
    const bool fwd = ws.valid_state == CursorValidState::RequireAdvanceForwards;
    bool has = QTRY_IO(fwd ? get_next_record() : get_prev_record());
    has_record_ = has;
    record_.invalidate();
    read_overflow_state_.reset();
    ws.context.reset();
    ws.valid_state = CursorValidState::Valid;
    maybe_saved_ = false;
    if (ws.skip_on_restore && has) skip_advance_ = true;
    ws.skip_on_restore = false;
    return done();
  }
  CursorContext ctx = std::move(*ws.context);
  const CursorValidState before = ws.valid_state;
  const bool keep_skip = ws.skip_on_restore;
  ws.context.reset();
  IOStep<SeekResult> r = std::holds_alternative<int64_t>(ctx.key)
                             ? seek(SeekKey::table_rowid(std::get<int64_t>(ctx.key)), ctx.seek_op)
                             : seek(SeekKey::index_key(std::get<ImmutableRecord>(ctx.key)), ctx.seek_op);
  if (!r) return std::unexpected(std::move(r).error());
  if (r->is_io()) {
    // Still to be found: the seek forgot the position it was asked for.
    ws.context = std::move(ctx);
    ws.valid_state = before;
    maybe_saved_ = true;
    ws.skip_on_restore = keep_skip;
    return std::move(r->completions());
  }
  max_pages_ = UINT32_MAX;
  size_pending_ = false;
  if (ws.skip_on_restore && r->value() == SeekResult::Found) skip_advance_ = true;
  ws.skip_on_restore = false;
  switch (r->value()) {
    case SeekResult::Found:
      ws.valid_state = CursorValidState::Valid;
      maybe_saved_ = false;
      break;
    case SeekResult::NotFound:
      skip_advance_ = true;
      ws.valid_state = CursorValidState::Valid;
      maybe_saved_ = false;
      break;
    case SeekResult::TryAdvance: {
      const bool back = ctx.seek_op.kind == SeekOp::Kind::LE || ctx.seek_op.kind == SeekOp::Kind::LT;
      ws.valid_state = back ? CursorValidState::RequireAdvanceBackwards : CursorValidState::RequireAdvanceForwards;
      ws.context = std::move(ctx);
      maybe_saved_ = true;
      ws.skip_on_restore = keep_skip;
      return restore_context();
    }
  }
  return done();
}

bool BTreeCursor::park() {
  if (!valid_) return false;
  if (write_ && (write_->write_in_progress || write_->pending_peer_save || !write_->ptrmap.empty())) return false;
  if (registration_) {
    // It stays registered, marked parked: peers' writes and lookups pass it
    // by as if it were gone, and waking it edits no list.
    registration_->parked.store(true);
    // Found again when it wakes, from the peers awake then.
    registration_->has_peers_for_external_writes = false;
  }
  if (write_) {
    BTreeWriteState& ws = *write_;
    ws.context.reset();
    ws.valid_state = CursorValidState::Valid;
    maybe_saved_ = false;
    ws.skip_on_restore = false;
    ws.deleted_key.reset();
    ws.deleted_key_page = 0;
    ws.deleted_at_page = 0;
  }
  // The pages stay, unpinned, with the cells the path took: the next run's
  // descent takes back those the cache still holds, a walk to the last
  // entry the whole path while nothing changed it.
  stack_.park_levels();
  reset_walk_state();
  null_flag_ = skip_advance_ = going_upwards_ = false;
  root_kept_ = false;
  walk_descents_ = 0;
  walk_dir_ = 0;
  defer_database_size();
  return true;
}

namespace {
// Registrations of B-tree cursors with any pager so far, each counted after
// its entry is in the registry. A cursor found alone on its tree when the
// count stood at c is alone still while the count is c: whoever joined its
// list since counted itself after joining.
std::atomic<uint64_t> registrations_so_far{0};
}  // namespace

// Registering and waking both end by reading the other side's mark after
// their own step, all sequentially consistent: a cursor registering counts
// itself and then reads the parked marks of the list it joined, a cursor
// waking clears its mark and then reads the count. Of two doing so at once,
// at least one sees the other, and both are then told of each other.
void BTreeCursor::register_with_pager() {
  const bool registered = registration_ != nullptr;
  if (!registered) {
    registration_ = std::make_shared<BTreeRegistration>();
    registration_->cursor = this;
    registration_->self = registration_;
  }
  BTreeRegistration& self = *registration_;
  // An awake peer and this cursor are each told the other may write.
  bool any = false;
  auto tell = [&](RegisteredCursor& p) {
    if (!BTreeWriteState::Handle::awake(&p)) return;
    any = true;
    if (auto* h = BTreeWriteState::Handle::of(&p); h && h->cursor)
      h->cursor->set_has_peers_for_external_writes(true);
  };
  if (!registered) {
    const uint64_t before = registrations_so_far.load();
    const std::vector<PeerCursor> peers = pager_->register_cursor_with_peers(root_page_, registration_);
    registrations_so_far.fetch_add(1);
    // Its own count is the one step the count took, unless another
    // cursor counted itself meanwhile (then the next wake looks).
    self.alone_at = peers.empty() ? before + 1 : UINT64_MAX;
    for (const PeerCursor& p : peers) {
      if (auto live = p.lock()) tell(*live);
    }
  } else if (self.parked.load(std::memory_order_relaxed)) {
    self.parked.store(false);
    const uint64_t now = registrations_so_far.load();
    if (self.alone_at == now) return;
    // The peers the last look found are the tree's still while nothing has
    // joined or left any registry since: a joiner counted itself before it
    // read the marks (as for `alone_at`), a foreign kind and a removal are
    // counted by the registry.
    const std::array<uint64_t, 3> counts{now, cursor_registry_additions(), cursor_registry_removals()};
    if (self.wake_peers_at == counts) {
      for (const std::shared_ptr<BTreeRegistration>& p : self.wake_peers) tell(*p);
    } else {
      // Looked over in place: any peer on the tree, parked or awake (the
      // other cursors of the same statement on it among them), keeps this
      // one from counting as alone, and a copy of the list at every such
      // wake cost an allocation per statement run.
      self.wake_peers.clear();
      bool other_kind = false;
      const bool peers = pager_->visit_peers_for_root(root_page_, &self, [&](RegisteredCursor& p) {
        tell(p);
        std::shared_ptr<RegisteredCursor> live;
        if (auto* h = BTreeWriteState::Handle::of(&p)) live = h->self.lock();
        if (live) self.wake_peers.push_back(std::static_pointer_cast<BTreeRegistration>(std::move(live)));
        else other_kind = true;
      });
      if (!peers) self.alone_at = now;
      if (other_kind) self.wake_peers.clear();
      self.wake_peers_at = other_kind ? std::array<uint64_t, 3>{UINT64_MAX, UINT64_MAX, UINT64_MAX} : counts;
    }
  } else {
    return;
  }
  if (any) set_has_peers_for_external_writes(true);
}

void BTreeCursor::set_has_peers_for_external_writes(bool v) {
  if (registration_) registration_->has_peers_for_external_writes = v;
}

IOStep<bool> BTreeCursor::try_save_position_for_external_balance() {
  rightmost_leaf_.reset();
  append_end_ = {};
  count_state_ = CountState::Start;
  count_ = 0;
  // The tree grows under this cursor: its page bound no longer holds.
  max_pages_ = UINT32_MAX;
  size_pending_ = false;
  // A reader has no write state until a position is saved here.
  BTreeWriteState* ws = write_.get();
  if (ws && ws->valid_state != CursorValidState::Valid) return IOResult<bool>(false);
  if (!has_record_) {
    // Still where its own delete left it: the deleted key finds the entry
    // that followed, which the next step must not pass.
    if (ws && ws->deleted_key && !stack_.empty() && stack_.top()->get_id() == ws->deleted_key_page &&
        stack_.cell_idx() == -1) {
      save_context(std::move(*ws->deleted_key));
      ws->deleted_key.reset();
    }
    return IOResult<bool>(false);
  }
  if (!(ws && ws->write_in_progress) && !stack_.empty() && stack_.top()->is_loaded()) {
    BTreePage page = QTRY(top_view());
    const int32_t i = stack_.cell_idx();
    if (i >= 0 && i < page.cell_count()) {
      if (skip_advance_ && ws && ws->deleted_key) {
        // Held back on the entry after its own delete: entries may now come
        // between the deleted one and this one, so the deleted key is the
        // place to find again.
        save_context(std::move(*ws->deleted_key));
        ws->deleted_key.reset();
        return IOResult<bool>(false);
      }
      if (index_info_) {
        const ImmutableRecord* r = QTRY_IO(record());
        if (!r) return Err(TolveError::internal("has_record=true but record() returned None"));
        save_context(CursorContext{ImmutableRecord::from_payload(
                                       std::vector<uint8_t>(r->get_payload().begin(), r->get_payload().end())),
                                   SeekOp::ge(true)});
      } else {
        BTreeCell c = QTRY(page.cell_get(static_cast<size_t>(i), usable_space_));
        save_context(CursorContext{c.rowid, SeekOp::ge(true)});
      }
      write_->skip_on_restore = skip_advance_;
      return IOResult<bool>(false);
    }
  }
  return IOResult<bool>(true);
}

IOStep<Unit> BTreeCursor::drive_pending_peer_save() {
  BTreeWriteState& ws = write_state();
  if (!ws.pending_peer_save) {
    if (!registration_ || !registration_->has_peers_for_external_writes) return done();
    // The list of the last write still names every peer while nothing has
    // joined any registry since (one closed since is skipped below): a
    // statement's writes go on beside the same cursors, often many parked
    // ones, and listing them again under the registry's lock cost more than
    // telling them.
    const uint64_t now = cursor_registry_additions();
    if (ws.peer_list_at != now) {
      // Filled in place from the registry: a copy of its list cost an
      // allocation on every write of a statement whose other cursors read
      // the same tree. Parked peers are listed too, since one may wake while
      // this write waits for I/O. A peer of another kind has no reference of
      // its own to list, and then the registry's list is copied.
      ws.peer_list.clear();
      bool other_kind = false;
      pager_->visit_peers_for_root(root_page_, registration_.get(), [&](RegisteredCursor& p) {
        if (const auto* h = BTreeWriteState::Handle::of(&p)) ws.peer_list.push_back(h->self);
        else other_kind = true;
      });
      if (other_kind) ws.peer_list = pager_->snapshot_peers_for_root(root_page_, registration_.get());
      ws.peer_list_at = now;
    }
    if (ws.peer_list.empty()) return done();
    ws.pending_peer_save = true;
    ws.next_peer = 0;
  }
  while (ws.next_peer < ws.peer_list.size()) {
    // A peer closed while this write waited for I/O is gone from here too.
    CursorRegistration p = ws.peer_list[ws.next_peer].lock();
    auto* h = BTreeWriteState::Handle::of(p.get());
    if (h && h->parked.load()) {
      // Parked: no position to save, nothing pinned.
    } else if (h && h->cursor) {
      bool invalidate = QTRY_IO(h->cursor->try_save_position_for_external_balance());
      if (invalidate) h->cursor->invalidate_btree_cache();
    } else if (p) {
      p->invalidate_btree_cache(CursorPositions::Drop);
    }
    ++ws.next_peer;
  }
  ws.pending_peer_save = false;
  ws.next_peer = 0;
  return done();
}

}  // namespace quarn_core::storage
