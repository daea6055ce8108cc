/*
 * Walks the source cursor once and hands its entries to one of two writers. step() drives this: it
 * prepares the target through start(), rewinds the source, then loops over the entries. If start()
 * made a builder, cells that fit go to it as raw bytes and the rest go through append(); without a
 * builder, append() inserts through the target cursor. Both routes pass check_order() before they
 * write, and it keeps the last key or rowid for the next comparison. Progress flags in the object
 * let a call that stopped on a wait continue without adding an entry twice.
 */
#include "quarn_core/storage/btree_copy.h"

#include <fmt/format.h>

#include <cstring>

#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/storage/btree_build.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/coding.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

namespace {

// 0 NULL, 1 number, 2 text, 3 blob; 4 for the reserved serial types.
int type_class(uint64_t st) {
  if (st == 0) return 0;
  if (st <= 9) return 1;
  if (st < 12) return 4;
  // The classes are numbered in sort order, so plainly_before can compare them directly. Type 13
  // (empty text) gives 2 and type 12 (empty blob) gives 3.
  return (st & 1) ? 2 : 3;
}

// Whether the record `a` certainly sorts before `b`, told from the bytes
// where that is plain: integers, and texts and blobs compared byte by byte
// (the binary collation). False whenever the bytes alone cannot tell; the
// full comparison then decides.
bool plainly_before(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const KeyInfo> key_info) {
  if (a.empty() || b.empty() || a[0] >= 0x80 || b[0] >= 0x80 || a[0] > a.size() || b[0] > b.size()) return false;
  size_t ha = 1, hb = 1;
  size_t da = a[0], db = b[0];
  for (const KeyInfo& k : key_info) {
    if (ha >= a[0] || hb >= b[0]) return false;
    const VarintRead va = decode_varint(a.data() + ha, a[0] - ha);
    const VarintRead vb = decode_varint(b.data() + hb, b[0] - hb);
    if (va.len == 0 || vb.len == 0) return false;
    ha += va.len;
    hb += vb.len;
    const uint64_t sa = va.value, sb = vb.value;
    const uint64_t la = serial_type_content_size(sa), lb = serial_type_content_size(sb);
    // da and db never pass the record's end, so these subtractions cannot wrap; adding first could
    // overflow on a huge size.
    if (la > a.size() - da || lb > b.size() - db) return false;
    const uint8_t* pa = a.data() + da;
    const uint8_t* pb = b.data() + db;
    da += la;
    db += lb;
    const int ca = type_class(sa), cb = type_class(sb);
    if (ca == 4 || cb == 4) return false;
    std::weak_ordering order = std::weak_ordering::equivalent;
    if (ca != cb) {
      order = ca <=> cb;
    } else if (ca == 1) {
      if (sa == 7 || sb == 7) {
        // The type test comes first, so the 8-byte compare runs only when both fields are floats.
        if (sa != sb || std::memcmp(pa, pb, 8) != 0) return false;
        continue;
      }
      // Types 8 and 9 store no content bytes: the type itself gives 0 or 1.
      const int64_t ia = sa >= 8 ? static_cast<int64_t>(sa - 8) : read_be_int(pa, la);
      const int64_t ib = sb >= 8 ? static_cast<int64_t>(sb - 8) : read_be_int(pb, lb);
      order = ia <=> ib;
    } else if (ca >= 2) {
      if (ca == 2 && k.collation.kind != CollationSeq::Kind::Binary && k.collation.kind != CollationSeq::Kind::Unset) {
        if (la != lb || std::memcmp(pa, pb, la) != 0) return false;
        continue;
      }
      const int c = std::memcmp(pa, pb, std::min(la, lb));
      // With a common prefix the shorter value sorts first: "ab" against "abc" compares equal over
      // 2 bytes, then 2 < 3 decides.
      order = c != 0 ? c <=> 0 : la <=> lb;
    }
    if (order == 0) continue;
    // Swapping the operands reverses the result: 5 followed by 3 is "greater", which becomes
    // "less" and so in order.
    if (k.sort_order == SortOrder::Desc) order = 0 <=> order;
    return order < 0;
  }
  return false;
}

}  // namespace

BTreeCopy::BTreeCopy(std::unique_ptr<BTreeCursor> from, std::unique_ptr<BTreeCursor> to)
    : from_(std::move(from)), to_(std::move(to)) {}

// Defined here because deleting the members needs the full cursor and builder types, which the
// header only declares.
BTreeCopy::~BTreeCopy() = default;

Result<void> BTreeCopy::start() {
  const bool index = to_->get_index_info_or_null() != nullptr;
  if (index != (from_->get_index_info_or_null() != nullptr)) {
    return Err(TolveError::internal("B-tree copy: source and target are trees of different kinds"));
  }
  Pager& pager = *to_->get_pager();
  const size_t usable = QTRY(pager.usable_space());
  to_max_local_ = max_local_for(index ? kIndexLeafType : kTableLeafType, usable);
  // Otherwise build_ stays null, which is what sends step() and append() to the cursor inserts.
  if (pager.get_auto_vacuum_mode() == AutoVacuumMode::None && to_->root_page() >= 2) {
    build_ = QTRY(BTreeBuild::start(to_->get_pager(), static_cast<uint32_t>(to_->root_page()), index));
  }
  return {};
}

Result<void> BTreeCopy::check_order(std::span<const uint8_t> payload, int64_t rowid) {
  const IndexInfo* info = from_->get_index_info_or_null();
  bool in_order = true;
  if (info) {
    // Equal keys also answer false here; the full comparison then finds them equal, and the copy
    // stops.
    if (copied_ > 0 && !plainly_before(last_key_, payload, info->key_info)) {
      QTRY_VOID(record::values_into(payload, key_values_));
      const auto order = QTRY(compare_record(find_compare(key_values_, *info), std::span<const uint8_t>(last_key_),
                                             key_values_, info->key_info, std::weak_ordering::equivalent));
      in_order = order < 0;
    }
    // Copied, since the payload may lie in a source page that the cursor is about to leave.
    last_key_.assign(payload.begin(), payload.end());
  } else {
    in_order = !last_rowid_ || rowid > *last_rowid_;
    last_rowid_ = rowid;
  }
  if (!in_order) {
    return Err(TolveError::corrupt(fmt::format("B-tree {}: entry {} is out of order", from_->root_page(), copied_ + 1)));
  }
  return {};
}

Result<void> BTreeCopy::append(const ImmutableRecord& rec, int64_t rowid) {
  QTRY_VOID(check_order(rec.get_payload(), rowid));
  if (build_) {
    QTRY_VOID(build_->add_payload(rec.get_payload(), rowid));
  } else {
    // Past the last entry of the right-most leaf; the cursor's stack still
    // stands there after the previous append, so this does not descend.
    QTRY(block_on(*to_->get_pager()->io(), [&] { return to_->seek_end(); }));
    const BTreeKey key = to_->get_index_info_or_null() ? BTreeKey::index(rec) : BTreeKey::table(rowid, rec);
    QTRY(block_on(*to_->get_pager()->io(), [&] { return to_->insert(key); }));
  }
  ++copied_;
  return {};
}

io::IOStep<io::Unit> BTreeCopy::step() {
  if (!started_) {
    QTRY_VOID(start());
    started_ = true;
  }
  if (!rewound_) {
    QTRY_IO(from_->rewind());
    rewound_ = true;
  }
  while (from_->has_record()) {
    if (!written_) {
      if (build_) {
        // The limit is the target's: a cell held whole in the source may still be too large for a
        // target page.
        if (const auto cell = from_->stored_cell(); cell && cell->payload.size() <= to_max_local_) {
          QTRY_VOID(check_order(cell->payload, cell->rowid));
          // For an index interior cell these bytes start after the child pointer, so it goes in
          // like a leaf entry.
          QTRY_VOID(build_->add_cell(cell->bytes, cell->rowid));
          ++copied_;
          written_ = true;
        }
      }
      if (!written_) {
        int64_t rowid = 0;
        if (!from_->get_index_info_or_null()) {
          const std::optional<int64_t> r = QTRY_IO(from_->rowid());
          if (!r) return Err(TolveError::internal("B-tree copy: table entry without a rowid"));
          rowid = *r;
        }
        const ImmutableRecord* rec = QTRY_IO(from_->record());
        if (!rec) return Err(TolveError::internal("B-tree copy: cursor stands on no entry"));
        // Nothing may wait between the order check and setting written_: a second check would
        // compare the entry with itself and report Corrupt.
        QTRY_VOID(append(*rec, rowid));
        written_ = true;
      }
    }
    // If this waits, written_ is still true, so the next call comes straight back here.
    QTRY_IO(from_->next());
    written_ = false;
  }
  if (build_) {
    QTRY_VOID(build_->finish());
    // Dropped so that a further step() call after the end does not finish the build again.
    build_.reset();
  }
  return io::io_done();
}

}  // namespace quarn_core::storage
