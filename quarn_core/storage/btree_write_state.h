#pragma once
// What a B-tree cursor keeps for writing: its entry in the pager's registry
// of cursors per root, its saved position, the peers still to be told
// before it changes the tree, and the buffer in which new cells are built.
// Only the write side's own files include this.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "quarn_common/boxed_optional.h"

#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/btree_ptrmap.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {

// How the pager's registry reaches a cursor: owned by the cursor, weakly
// held by the registry and by peers' lists; its cursor is cleared when the
// cursor closes. Made when the cursor registers, which every cursor of a
// statement does, readers too: what a registered cursor that never writes
// needs is here, the rest of the write state is made by the first write.
struct BTreeRegistration final : RegisteredCursor {
  BTreeCursor* cursor = nullptr;
  // Set while the cursor is parked between two runs of its statement. It
  // then holds no position and pins no page, so peers' writes, lookups
  // and invalidations pass it by as if it were not registered; it stays
  // in the registry so that parking and waking edit no list. Stored and
  // read sequentially consistent (see BTreeCursor::register_with_pager).
  std::atomic<bool> parked{false};
  // Whether another awake cursor on the tree may write: then this one's
  // writes tell its peers first.
  bool has_peers_for_external_writes = false;
  // The count of registrations (registrations_so_far in btree_write.cpp)
  // up to which the cursor was found alone on its tree: while the count
  // has not moved, waking finds no peer without the registry's lock.
  // Touched by the cursor's own thread only.
  uint64_t alone_at = UINT64_MAX;
  // The registry's own weak reference, for a writer's list of peers that
  // it fills from the registry without copying the registry's list.
  std::weak_ptr<RegisteredCursor> self;
  // The other cursors on the tree as the registry listed them at the last
  // wake that looked there, when the counts of registrations and removals
  // stood at wake_peers_at (see BTreeCursor::register_with_pager): while
  // none has moved the same cursors are on the tree, and a wake tells the
  // awake ones without the registry's lock or a count taken of each, as a
  // statement run once per row wakes every cursor every row. Held strongly,
  // so a peer closed on another thread meanwhile leaves a handle to read.
  // Only B-tree cursors are kept: a tree with a peer of another kind has no
  // list, and its wakes look at the registry.
  std::vector<std::shared_ptr<BTreeRegistration>> wake_peers;
  std::array<uint64_t, 3> wake_peers_at{UINT64_MAX, UINT64_MAX, UINT64_MAX};
  void invalidate_btree_cache(CursorPositions positions) override;
  // The entry as a B-tree cursor's handle, or null for another kind of
  // cursor. The class is final, so its exact type answers: cheaper than a
  // cast that walks the hierarchy, on a path every write and wake takes.
  static BTreeRegistration* of(RegisteredCursor* p) {
    return p && typeid(*p) == typeid(BTreeRegistration) ? static_cast<BTreeRegistration*>(p) : nullptr;
  }
  static const BTreeRegistration* of(const RegisteredCursor* p) {
    return p && typeid(*p) == typeid(BTreeRegistration) ? static_cast<const BTreeRegistration*>(p) : nullptr;
  }
  // Whether the cursor behind a registry entry is awake.
  static bool awake(const RegisteredCursor* p) {
    const BTreeRegistration* h = of(p);
    return !h || !h->parked.load();
  }
};

// Saved positions are rare for most write cursors, and a cursor parked
// between runs would otherwise carry room for one inline (with its inline
// record) on every prepared statement: they are boxed.
using quarn_common::BoxedOptional;

// What a cursor that writes keeps besides: made by its first write or
// saved position.
struct BTreeWriteState {
  using Handle = BTreeRegistration;

  BoxedOptional<CursorContext> context;
  CursorValidState valid_state = CursorValidState::Valid;
  bool write_in_progress = false;
  // The tree's other registered cursors, weakly (one closed since is
  // skipped), as the registry listed them when its count of additions stood
  // at peer_list_at: kept from one write to the next while the count stays.
  std::vector<PeerCursor> peer_list;
  uint64_t peer_list_at = UINT64_MAX;
  bool pending_peer_save = false;
  size_t next_peer = 0;
  std::vector<uint8_t> cell_buffer;
  // Set by an insert of a new key right before it balances, read (and
  // cleared) by that balance: only a new key appended after a leaf's last
  // cell starts a leaf of its own; an overwritten last cell that grew does
  // not, or every update of a page's last row would leave a page of one.
  bool balancing_new_key = false;
  // The table leaf the cursor's last write left it on, and for the balance
  // an overwrite starts, the leaf of the write before it. Rows rewritten in
  // key order (an UPDATE over a range, the checkpoint's sweep) find the
  // previous row on the same leaf or on the one to its left; scattered
  // overwrites find it elsewhere. 0 for none.
  uint32_t last_write_leaf = 0;
  uint32_t balancing_after_leaf = 0;
  // The values of a stored entry and of the key an insert compares.
  std::vector<ValueRef> stored_values, key_values;
  // The index entry a delete removes, kept for finding the place again;
  // reused so that a delete that needs neither allocates nothing.
  std::vector<uint8_t> deleted_entry;
  // A step held back when the position was saved is held back again once
  // the position is restored.
  bool skip_on_restore = false;
  // After a delete that stepped back before the first cell of its leaf the
  // cursor is on no entry; the deleted key still tells where it is, as long
  // as the cursor has not moved (same leaf, still before its first cell).
  BoxedOptional<CursorContext> deleted_key;
  size_t deleted_key_page = 0;
  // Where the last delete_entry() left the cursor when it took an entry off
  // a leaf without balancing (the leaf, and the cell before the deleted
  // one): the entry an UPDATE writes next often goes right there
  // (place_before_next). Cleared by the next insert or delete.
  size_t deleted_at_page = 0;
  int32_t deleted_at_cell = -1;
  // The looks there in a row that placed nothing, up to a bound past which
  // place_before_next looks only now and then; kept across runs.
  uint8_t placement_misses = 0;
  // Pages whose children or chain heads this write moved (auto-vacuum).
  PtrmapUpkeep ptrmap;
};

using io::block_on;

// Entries added to and taken from any pager's cursor registry so far
// (pager.cpp counts them).
uint64_t cursor_registry_additions();
uint64_t cursor_registry_removals();

// Shared by the writer and the balancer. Blocks: waits for the read.
Result<PageRef> read_page_blocking(Pager& pager, uint32_t page_no);
// Builds the cell for `payload` on a page of `type`, writing the part that
// does not stay on the page to newly allocated overflow pages; says whether
// it wrote any. Blocks.
Result<bool> fill_cell_payload(Pager& pager, uint8_t type, int64_t rowid, std::span<const uint8_t> payload,
                               size_t usable, std::vector<uint8_t>& out);
// Free space after defragmentation, counting the pointer of a new cell.
Result<size_t> page_free_space(const PageRef& page, size_t usable);

}  // namespace quarn_core::storage
