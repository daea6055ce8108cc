#pragma once
// Table ids, row ids and their order, rows, row versions and version chains.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_common/counted_ref.h"
#include "quarn_core/mvcc/database/chain_lock.h"
#include "quarn_core/mvcc/database/packed_ts.h"
#include "quarn_core/mvcc/database/sortable_index_key.h"
#include "quarn_core/mvcc/database/version_list.h"
#include "quarn_core/result.h"
#include "quarn_core/skiplist/base.h"

namespace quarn_core::mvcc::database {

// A table or index: -root page for one with a B-tree, a value handed out
// from next_table_id (-2 downwards) for one created in this mode.
struct MVTableId {
  int64_t value = 0;
  friend auto operator<=>(const MVTableId&, const MVTableId&) = default;
  // MVTableId(-3)
  std::string debug() const;
};

// A table row's rowid or an index entry's full key.
using RowKey = std::variant<int64_t, SharedIndexKey>;

struct RowID {
  MVTableId table_id;
  RowKey row_id;

  // Table id, then integer keys before record keys, integers by value,
  // records by the index-key order.
  friend std::weak_ordering operator<=>(const RowID& a, const RowID& b);
  // Same table, same kind, equal integers or equivalent keys.
  friend bool operator==(const RowID& a, const RowID& b);
  std::string debug() const;
};

// A table row's key in the rows map: the map holds only integer keys, and
// every row written since the last checkpoint keeps an entry, so the entry
// holds sixteen bytes instead of a RowID's thirty-two (whose variant has
// room for an index key). Converts back to the RowID it stands for.
struct TableRowKey {
  MVTableId table_id;
  int64_t rowid = 0;
  operator RowID() const { return RowID{table_id, rowid}; }  // NOLINT: the same key, widened
  friend auto operator<=>(const TableRowKey&, const TableRowKey&) = default;
};

// A write-ahead-log position, ordered by checkpoint sequence, then frame.
struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t frame = 0;
  friend auto operator<=>(const WalPos&, const WalPos&) = default;
};

// A table row's record: immutable bytes shared by reference count, held in
// one allocation together with their length and the count. Every row a
// statement writes gets a version with its own record, so a shared vector
// (a block for the count and the vector, another for the bytes) would cost
// two allocations and forty bytes more on each. Count and length take four
// bytes each: a record of a few columns then fits the allocator's smaller
// size class, and a row holds its current record until a checkpoint.
// std::span<const uint8_t>(*record) views the bytes.
class RecordBytes : public quarn_common::RefCount {
 public:
  // Frees a block copy_of made.
  struct Free {
    void operator()(const RecordBytes* bytes) const noexcept;
  };
  // A copy of `bytes`; OutOfMemory when it cannot be had, TooBig past
  // four gigabytes.
  static Result<quarn_common::CountedRef<RecordBytes, Free>> copy_of(std::span<const uint8_t> bytes);

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t operator[](size_t i) const { return data()[i]; }

 private:
  explicit RecordBytes(uint32_t size) : size_(size) {}
  ~RecordBytes() = default;
  uint32_t size_;
};
static_assert(sizeof(RecordBytes) == 8, "the count and the length, then the bytes");

using SharedRecord = quarn_common::CountedRef<RecordBytes, RecordBytes::Free>;

struct Row {
  RowID id;
  // The table row's record; index entries carry none (their key is the content).
  SharedRecord data;
  // Four bytes (a table has at most a few thousand columns): the version
  // holding the row puts its flag in the rest of the word.
  uint32_t column_count = 0;

  // A table row with a fresh copy of `record`; OutOfMemory when it cannot be had.
  static Result<Row> new_table_row_in(RowID id, std::span<const uint8_t> record, size_t column_count);
  // The index entry's key record, or the table row's record.
  Result<std::span<const uint8_t>> payload() const;
};

// What a version holds of its row: a table row's record, or an index
// entry's key, in one word: the handle's pointer, with a flag telling the
// two apart and the holding version's own flag in its low bits (both kinds
// of block are aligned to at least four). The table and a table row's rowid
// are its chain's (the map entry's, the write set's), so the version does
// not hold them again; an index entry keeps its own key (keys equal under a
// collation share one chain, and each version's key is the bytes its
// statement wrote). The column count is the record's or the key's own (its
// header says it), read from it when asked. Every row written since the
// last checkpoint keeps a version, held inline in its chain, and the chain
// fits the allocator's 64-byte class only with the version in 40 bytes.
class VersionRow {
 public:
  VersionRow() noexcept = default;
  VersionRow(Row row) noexcept {  // NOLINT: the rest of the RowID is the chain's
    if (row.id.row_id.index() == 1) {
      word_ = raw(std::get<1>(row.id.row_id).release_to_raw()) | kKey;
    } else {
      word_ = raw(row.data.release_to_raw());
    }
  }
  // Copies and moves carry the version's flag; assignments leave the
  // destination's as it was (it is the version's, not the row's).
  VersionRow(const VersionRow& o) noexcept : word_(o.word_) { hold(word_); }
  VersionRow(VersionRow&& o) noexcept : word_(o.word_) { o.word_ &= kFlags; }
  VersionRow& operator=(const VersionRow& o) noexcept {
    if (this != &o) {
      hold(o.word_);
      drop(word_);
      word_ = (o.word_ & ~kVersionFlag) | (word_ & kVersionFlag);
    }
    return *this;
  }
  VersionRow& operator=(VersionRow&& o) noexcept {
    if (this != &o) {
      drop(word_);
      word_ = (o.word_ & ~kVersionFlag) | (word_ & kVersionFlag);
      o.word_ &= kFlags;
    }
    return *this;
  }
  ~VersionRow() { drop(word_); }

  // The table row's record; none for an index entry.
  SharedRecord data() const noexcept { return SharedRecord::share_raw(data_view()); }
  // The index entry's own key; none for a table row.
  SharedIndexKey key() const noexcept { return SharedIndexKey::share_raw(key_view()); }
  // The same without a handle, for a reader that keeps nothing past the
  // version: a handle costs an atomic increment and decrement, on a count
  // the committing writers' threads touch too.
  const RecordBytes* data_view() const noexcept { return is_key() ? nullptr : record_ptr(); }
  const SortableIndexKey* key_view() const noexcept { return is_key() ? key_ptr() : nullptr; }
  // Makes this a table row's with `record`.
  void set_data(SharedRecord record) noexcept {
    drop(word_);
    word_ = raw(record.release_to_raw()) | (word_ & kVersionFlag);
  }
  // Makes this an index entry's with `key`.
  void set_key(SharedIndexKey key) noexcept {
    drop(word_);
    word_ = raw(key.release_to_raw()) | kKey | (word_ & kVersionFlag);
  }
  // The columns of the record or the key (0 for none).
  size_t column_count() const;

  // The row again, under its chain's key `id` (a table row's; an index
  // entry's own key replaces the key of `id`).
  Row with_id(RowID id) const {
    const auto columns = static_cast<uint32_t>(column_count());
    if (is_key()) {
      if (key_ptr() != nullptr) id.row_id = key();
      return Row{std::move(id), nullptr, columns};
    }
    return Row{std::move(id), data(), columns};
  }
  // The index entry's key record, or the table row's record.
  Result<std::span<const uint8_t>> payload() const;

  // The holding version's flag (RowVersion's btree_resident).
  bool version_flag() const noexcept { return (word_ & kVersionFlag) != 0; }
  void set_version_flag(bool on) noexcept { word_ = on ? (word_ | kVersionFlag) : (word_ & ~kVersionFlag); }

 private:
  static constexpr uintptr_t kKey = 1;
  static constexpr uintptr_t kVersionFlag = 2;
  static constexpr uintptr_t kFlags = kKey | kVersionFlag;
  static_assert(alignof(SortableIndexKey) >= 4 && alignof(RecordBytes) >= 4);
  static uintptr_t raw(const void* p) noexcept { return reinterpret_cast<uintptr_t>(p); }
  bool is_key() const noexcept { return (word_ & kKey) != 0; }
  const SortableIndexKey* key_ptr() const noexcept { return reinterpret_cast<const SortableIndexKey*>(word_ & ~kFlags); }
  const RecordBytes* record_ptr() const noexcept {
    return reinterpret_cast<const RecordBytes*>(word_ & ~kFlags);
  }
  // One reference more, or one less, to what `w` points to.
  static void hold(uintptr_t w) noexcept {
    if ((w & ~kFlags) == 0) return;
    if ((w & kKey) != 0) {
      (void)SharedIndexKey::share_raw(reinterpret_cast<const SortableIndexKey*>(w & ~kFlags)).release_to_raw();
    } else {
      (void)SharedRecord::share_raw(reinterpret_cast<const RecordBytes*>(w & ~kFlags)).release_to_raw();
    }
  }
  static void drop(uintptr_t w) noexcept {
    if ((w & ~kFlags) == 0) return;
    if ((w & kKey) != 0) {
      (void)SharedIndexKey::adopt_raw(reinterpret_cast<const SortableIndexKey*>(w & ~kFlags));
    } else {
      (void)SharedRecord::adopt_raw(reinterpret_cast<const RecordBytes*>(w & ~kFlags));
    }
  }
  uintptr_t word_ = 0;
};

// A log position in eight bytes, as a version keeps the one its state was
// materialized at: the frame in four. A frame past that range reads back
// as the last position of its checkpoint sequence, later than it was, which
// only holds the version longer (collection waits for the readers' floor
// to pass it).
struct VersionWalPos {
  uint32_t checkpoint_seq = 0;
  uint32_t frame = 0;
  VersionWalPos() = default;
  VersionWalPos(WalPos p) noexcept  // NOLINT: the same position, narrowed
      : checkpoint_seq(p.checkpoint_seq), frame(p.frame >= kLast ? kLast : static_cast<uint32_t>(p.frame)) {}
  operator WalPos() const noexcept {  // NOLINT: the same position, widened
    return WalPos{checkpoint_seq, frame == kLast ? ~uint64_t{0} : frame};
  }

 private:
  static constexpr uint32_t kLast = ~uint32_t{0};
};

struct RowVersion {
  RowVersion() = default;
  RowVersion(const RowVersion&) = default;
  RowVersion(RowVersion&&) noexcept = default;
  // Whole versions, their flag with them (a row assigned alone leaves it).
  RowVersion& operator=(const RowVersion& o) noexcept {
    id = o.id;
    begin = o.begin;
    end = o.end;
    row = o.row;
    row.set_version_flag(o.row.version_flag());
    materialized_at = o.materialized_at;
    return *this;
  }
  RowVersion& operator=(RowVersion&& o) noexcept {
    id = o.id;
    begin = o.begin;
    end = o.end;
    const bool resident = o.row.version_flag();
    row = std::move(o.row);
    row.set_version_flag(resident);
    materialized_at = o.materialized_at;
    return *this;
  }

  // The row also exists in the B-tree, which the version shadows (or, as a
  // tombstone, deletes); kept in the row's word.
  bool btree_resident() const noexcept { return row.version_flag(); }
  void set_btree_resident(bool on) noexcept { row.set_version_flag(on); }

  uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  VersionRow row;
  VersionWalPos materialized_at;
};
static_assert(sizeof(void*) != 8 || sizeof(RowVersion) == 40, "a version fills no more than its fields");

// One version in the chain's block: between transactions a row holds its
// current version alone (collection takes the ones before it at the
// commit that ended them), and a transaction's new version borrows the
// block that collection gives back, which the allocator's cache hands to
// the next transaction again.
using VersionList = InlineFirstList<RowVersion, 1>;

class SharedVersionChain;
class ChainSlot;

// The versions of one row, oldest first, under their own lock, counted by
// the SharedVersionChain handles that hold it (a write set, a cursor) and
// by the map's node it lives in (a ChainSlot). The count sits beside the
// lock instead of in a separate control block: every row written since the
// last checkpoint has a chain, and a shared pointer's block (its two counts
// and deleter) made each one a size class larger.
struct VersionChain {
  VersionChain() = default;
  VersionChain(const VersionChain&) = delete;
  VersionChain& operator=(const VersionChain&) = delete;

  mutable ChainLock lock;

  // The B-tree (as the last checkpoint left it) holds this key under the
  // oldest version left: collection dropped the one made over it. Keeping
  // that version instead would hold its slot and its record until the next
  // checkpoint only so that a later deletion still reaches the B-tree.
  // Read and set under the chain's lock; it shares the count's word (a
  // byte of its own, padded, put every chain a size class up), so it is set
  // by one atomic step that leaves the count as handles move it.
  bool btree_row_underneath() const noexcept { return (refs_.load(std::memory_order_relaxed) & kUnderneath) != 0; }
  void set_btree_row_underneath(bool on) noexcept {
    if (on) {
      refs_.fetch_or(kUnderneath, std::memory_order_relaxed);
    } else {
      refs_.fetch_and(~kUnderneath, std::memory_order_relaxed);
    }
  }

 private:
  friend class SharedVersionChain;
  friend class ChainSlot;
  static constexpr uint32_t kUnderneath = uint32_t{1} << 31;
  // Lives in a map's node block (a ChainSlot), which its last count frees.
  static constexpr uint32_t kInNode = uint32_t{1} << 30;
  static constexpr uint32_t kCountMask = kInNode - 1;
  mutable std::atomic<uint32_t> refs_{0};
  // Frees a chain whose last count went.
  static void destroy(VersionChain* c) noexcept;

 public:
  VersionList versions;
};
static_assert(sizeof(void*) != 8 || sizeof(VersionChain) == 56, "a chain fills no more than its fields");

// A counted reference to a chain, used as a shared pointer is (copies share
// the chain; the last one to go frees it).
class SharedVersionChain {
 public:
  SharedVersionChain() = default;
  SharedVersionChain(std::nullptr_t) {}  // NOLINT: null converts, as for a shared pointer
  SharedVersionChain(const SharedVersionChain& o) noexcept : chain_(o.chain_) {
    if (chain_) chain_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedVersionChain(SharedVersionChain&& o) noexcept : chain_(std::exchange(o.chain_, nullptr)) {}
  SharedVersionChain& operator=(SharedVersionChain o) noexcept {
    std::swap(chain_, o.chain_);
    return *this;
  }
  ~SharedVersionChain() { release(); }

  // One more count of a chain another count holds (a map's node).
  static SharedVersionChain share(VersionChain* c) noexcept {
    c->refs_.fetch_add(1, std::memory_order_relaxed);
    return SharedVersionChain(c);
  }

  VersionChain* get() const noexcept { return chain_; }
  VersionChain& operator*() const noexcept { return *chain_; }
  VersionChain* operator->() const noexcept { return chain_; }
  explicit operator bool() const noexcept { return chain_ != nullptr; }
  void reset() noexcept {
    release();
    chain_ = nullptr;
  }
  friend bool operator==(const SharedVersionChain& a, const SharedVersionChain& b) { return a.chain_ == b.chain_; }
  friend bool operator==(const SharedVersionChain& a, std::nullptr_t) { return a.chain_ == nullptr; }
  // By address, as shared pointers order.
  friend std::strong_ordering operator<=>(const SharedVersionChain& a, const SharedVersionChain& b) {
    return std::compare_three_way{}(a.chain_, b.chain_);
  }

 private:
  explicit SharedVersionChain(VersionChain* c) noexcept : chain_(c) {}
  // The release drop and the acquire before the free in one step, as a
  // shared pointer does.
  void release() noexcept {
    if (chain_ && (chain_->refs_.fetch_sub(1, std::memory_order_acq_rel) & VersionChain::kCountMask) == 1)
      VersionChain::destroy(chain_);
  }
  VersionChain* chain_ = nullptr;
};

// A chain as the rows map's (or an index map's) value: in the node's own
// block, so that a row's first version costs one block for its entry and
// chain instead of two (one allocator call less, and the two blocks'
// headers and roundings, some 16 bytes a row). The node holds one count;
// when the map lets the node go, the block waits for the chain's last
// handle, keeping in the node's dead bytes (its key, count and tower) what
// frees it. Used as the shared handle that the map's value was before.
class ChainSlot : public VersionChain {
 public:
  // What the node's dead bytes must hold past the chain.
  static constexpr size_t kKeptBytes = sizeof(skiplist::NodeAllocator) + sizeof(size_t);

  ChainSlot() noexcept { refs_.store(1 | kInNode, std::memory_order_relaxed); }
  ChainSlot(const ChainSlot&) = delete;
  ChainSlot& operator=(const ChainSlot&) = delete;

  VersionChain* get() const noexcept { return const_cast<ChainSlot*>(this); }
  VersionChain* operator->() const noexcept { return get(); }
  VersionChain& operator*() const noexcept { return *get(); }
  operator SharedVersionChain() const noexcept { return SharedVersionChain::share(get()); }  // NOLINT: a count of it
  friend bool operator==(const ChainSlot& a, const SharedVersionChain& b) noexcept { return a.get() == b.get(); }

  // The node's last release: the block is the chain's from now on.
  void adopt_node_block(const skiplist::NodeAllocator& alloc, void* block, size_t size) noexcept;

 private:
  friend struct VersionChain;
  struct Kept {
    skiplist::NodeAllocator alloc;
    size_t size;
  };
  static_assert(sizeof(Kept) == kKeptBytes);
  Kept* kept() noexcept { return std::launder(reinterpret_cast<Kept*>(reinterpret_cast<char*>(this) + sizeof(ChainSlot))); }
  void free_kept_block() noexcept;
};
static_assert(sizeof(ChainSlot) == sizeof(VersionChain));

// The order of the rows map, RowID's: its keys against each other or
// against a RowID query (an index key in one sorts after every integer of
// its table and equals none).
struct RowIdComparator {
  std::weak_ordering compare(const RowID& key, const RowID& query) const { return key <=> query; }
  bool equivalent(const RowID& key, const RowID& query) const { return key == query; }
  std::weak_ordering compare(const TableRowKey& key, const TableRowKey& query) const { return key <=> query; }
  bool equivalent(const TableRowKey& key, const TableRowKey& query) const { return key == query; }
  std::weak_ordering compare(const TableRowKey& key, const RowID& query) const {
    if (auto c = key.table_id <=> query.table_id; c != 0) return c;
    const auto* rowid = std::get_if<int64_t>(&query.row_id);
    return rowid == nullptr ? std::weak_ordering::less : key.rowid <=> *rowid;
  }
  bool equivalent(const TableRowKey& key, const RowID& query) const {
    const auto* rowid = std::get_if<int64_t>(&query.row_id);
    return rowid != nullptr && key.table_id == query.table_id && key.rowid == *rowid;
  }
};

}  // namespace quarn_core::mvcc::database
