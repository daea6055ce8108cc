// A connection's spare B-tree cursors (btree_cursor_spares.h), and what a
// cursor does to become one and to leave the list for another tree.
#include "quarn_core/storage/btree_cursor_spares.h"

#include <new>
#include <utility>

#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_write_state.h"

namespace quarn_core::storage {

namespace {

// A spare keeps a buffer for the next cursor unless it grew past this.
constexpr size_t kMaxSpareBytes = 4096;

template <class T>
void trim(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kMaxSpareBytes) [[unlikely]] std::vector<T>().swap(v);
}

}  // namespace

BTreeCursorSpares::Ticket BTreeCursorSpares::give(BTreeCursor* c) noexcept {
  if (closed_) [[unlikely]] {
    delete c;
    return 0;
  }
  size_t slot;
  if (used_ == kFull) [[unlikely]] {
    slot = oldest();
    delete entries_[slot].cursor;
  } else {
    slot = static_cast<size_t>(__builtin_ctzll(~used_));
  }
  c->trim_for_spares();
  const uint64_t serial = next_serial_++;
  entries_[slot] = Entry{c, c->get_pager().get(), c->root_page(), serial, static_cast<uint32_t>(c->usable_space()),
                         c->get_index_info_or_null() != nullptr};
  used_ |= uint64_t{1} << slot;
  orphans_ &= ~(uint64_t{1} << slot);
  return serial << kSlotBits | slot;
}

void BTreeCursorSpares::drop(Ticket t) noexcept {
  if (BTreeCursor* c = peek(t)) {
    remove(t);
    delete c;
  }
}

BTreeCursor* BTreeCursorSpares::take_for(const Pager* pager, int64_t root, size_t usable, bool index, bool or_any,
                                         bool disowned_only) {
  size_t best = kCapacity;
  uint64_t best_serial = 0;
  for (uint64_t m = disowned_only ? used_ & orphans_ : used_; m; m &= m - 1) {
    const size_t i = static_cast<size_t>(__builtin_ctzll(m));
    const Entry& e = entries_[i];
    if (e.root == root && e.pager == pager && e.usable == usable && e.index == index && e.serial > best_serial) {
      best = i;
      best_serial = e.serial;
    }
  }
  if (best == kCapacity) {
    if (!or_any || used_ != kFull) return nullptr;
    best = oldest();
  }
  return take_at(best);
}

BTreeCursor* BTreeCursorSpares::take_at(size_t slot) {
  // The entry's other fields stay: an empty one is told by its bit, and a
  // ticket by the serial.
  entries_[slot].serial = 0;
  used_ &= ~(uint64_t{1} << slot);
  orphans_ &= ~(uint64_t{1} << slot);
  return entries_[slot].cursor;
}

size_t BTreeCursorSpares::oldest() const {
  size_t best = 0;
  uint64_t best_serial = UINT64_MAX;
  for (uint64_t m = used_; m; m &= m - 1) {
    const size_t i = static_cast<size_t>(__builtin_ctzll(m));
    if (entries_[i].serial < best_serial) {
      best = i;
      best_serial = entries_[i].serial;
    }
  }
  return best;
}

void BTreeCursorSpares::close() {
  closed_ = true;
  free_all();
}

void BTreeCursorSpares::free_all() noexcept {
  for (uint64_t m = used_; m; m &= m - 1) delete entries_[static_cast<size_t>(__builtin_ctzll(m))].cursor;
  for (Entry& e : entries_) e.serial = 0;
  used_ = 0;
  orphans_ = 0;
}

// ---- the cursor's side

// The write state's buffers stay: they hold a cell or a key, not a row read
// whole across its overflow pages as the record may.
void BTreeCursor::trim_for_spares() {
  if (record_.capacity() > kMaxSpareBytes) [[unlikely]] record_ = ImmutableRecord();
  if (scratch_) [[unlikely]] {
    trim(scratch_->count_children);
    trim(scratch_->seek_key);
  }
}

void BTreeCursor::adopt_index_info(std::shared_ptr<const IndexInfo> index_info) { index_info_ = std::move(index_info); }

void BTreeCursor::rebuild_for(std::shared_ptr<Pager> pager, int64_t root, size_t usable_space,
                              std::shared_ptr<const IndexInfo> index_info) {
  // The buffers leave, the cursor is ended (out of its registry, its kept
  // pages let go) and built again in place, and the buffers come back
  // empty: whatever state a cursor has, the rebuilt one has a new
  // cursor's, with nothing to forget.
  ImmutableRecord record = std::move(record_);
  std::unique_ptr<Scratch> scratch = std::move(scratch_);
  std::unique_ptr<BTreeWriteState, WriteStateDeleter> write = std::move(write_);
  std::vector<uint8_t> cell_buffer, deleted_entry;
  std::vector<ValueRef> stored_values, key_values;
  std::vector<PeerCursor> peer_list;
  if (write) {
    cell_buffer = std::move(write->cell_buffer);
    deleted_entry = std::move(write->deleted_entry);
    stored_values = std::move(write->stored_values);
    key_values = std::move(write->key_values);
    peer_list = std::move(write->peer_list);
  }
  this->~BTreeCursor();
  ::new (this) BTreeCursor(std::move(pager), root, usable_space, std::move(index_info));
  defer_database_size();
  record.invalidate();
  record_ = std::move(record);
  if (scratch) {
    scratch->count_children.clear();
    scratch->seek_key.clear();
    scratch_ = std::move(scratch);
  }
  if (write) {
    BTreeWriteState& ws = *write;
    ws.~BTreeWriteState();
    ::new (&ws) BTreeWriteState();
    cell_buffer.clear();
    deleted_entry.clear();
    stored_values.clear();
    key_values.clear();
    peer_list.clear();
    ws.cell_buffer = std::move(cell_buffer);
    ws.deleted_entry = std::move(deleted_entry);
    ws.stored_values = std::move(stored_values);
    ws.key_values = std::move(key_values);
    ws.peer_list = std::move(peer_list);
    write_ = std::move(write);
  }
}

}  // namespace quarn_core::storage
