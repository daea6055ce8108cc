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

#include "quarn_core/mvcc/database/chain_lock.h"
#include "quarn_core/mvcc/database/packed_ts.h"
#include "quarn_core/mvcc/database/sortable_index_key.h"
#include "quarn_core/mvcc/database/version_list.h"
#include "quarn_core/result.h"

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
class SharedRecord {
 public:
  // The bytes, as a contiguous range: std::span<const uint8_t>(*record)
  // views them.
  class Bytes {
   public:
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    uint8_t operator[](size_t i) const { return data()[i]; }

   private:
    friend class SharedRecord;
    explicit Bytes(uint32_t size) : size_(size) {}
    mutable std::atomic<uint32_t> refs_{1};
    uint32_t size_;
  };

  SharedRecord() = default;
  SharedRecord(std::nullptr_t) {}  // NOLINT: null converts, as for a shared pointer
  SharedRecord(const SharedRecord& o) noexcept : bytes_(o.bytes_) {
    if (bytes_) bytes_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRecord(SharedRecord&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)) {}
  SharedRecord& operator=(SharedRecord o) noexcept {
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~SharedRecord() { release(); }

  // A copy of `bytes`; OutOfMemory when it cannot be had, TooBig past
  // four gigabytes.
  static Result<SharedRecord> copy_of(std::span<const uint8_t> bytes);

  explicit operator bool() const { return bytes_ != nullptr; }
  const Bytes& operator*() const { return *bytes_; }
  const Bytes* operator->() const { return bytes_; }
  friend bool operator==(const SharedRecord& a, std::nullptr_t) { return a.bytes_ == nullptr; }

 private:
  explicit SharedRecord(Bytes* b) : bytes_(b) {}
  // Inline for the empty handle (a moved-from one, a row without a
  // record), which most releases on a commit's path are.
  void release() noexcept {
    if (bytes_ != nullptr) drop();
  }
  void drop() noexcept;
  Bytes* bytes_ = nullptr;
};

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
// entry's key, and the column count. The table and a table row's rowid are
// its chain's (the map entry's, the write set's), so the version does not
// hold them again: every row written since the last checkpoint keeps a
// version, and a RowID took thirty-two of its bytes. An index entry keeps
// its own key: keys equal under a collation share one chain, and each
// version's key is the bytes its statement wrote. A table row has no key
// and an index entry no record, so the two share their bytes: eight more
// in every version put every chain a size class up.
class VersionRow {
 public:
  VersionRow() noexcept : record_() {}
  VersionRow(Row row) noexcept  // NOLINT: the rest of the RowID is the chain's
      : column_count(row.column_count), is_key_(row.id.row_id.index() == 1) {
    if (is_key_) {
      ::new (static_cast<void*>(&key_)) SharedIndexKey(std::get<1>(std::move(row.id.row_id)));
    } else {
      ::new (static_cast<void*>(&record_)) SharedRecord(std::move(row.data));
    }
  }
  VersionRow(const VersionRow& o) noexcept : column_count(o.column_count), is_key_(o.is_key_) {
    if (is_key_) {
      ::new (static_cast<void*>(&key_)) SharedIndexKey(o.key_);
    } else {
      ::new (static_cast<void*>(&record_)) SharedRecord(o.record_);
    }
  }
  VersionRow(VersionRow&& o) noexcept : column_count(o.column_count), is_key_(o.is_key_) {
    if (is_key_) {
      ::new (static_cast<void*>(&key_)) SharedIndexKey(std::move(o.key_));
    } else {
      ::new (static_cast<void*>(&record_)) SharedRecord(std::move(o.record_));
    }
  }
  VersionRow& operator=(const VersionRow& o) noexcept {
    if (this != &o) *this = VersionRow(o);
    return *this;
  }
  VersionRow& operator=(VersionRow&& o) noexcept {
    if (this != &o) {
      destroy();
      column_count = o.column_count;
      is_key_ = o.is_key_;
      if (is_key_) {
        ::new (static_cast<void*>(&key_)) SharedIndexKey(std::move(o.key_));
      } else {
        ::new (static_cast<void*>(&record_)) SharedRecord(std::move(o.record_));
      }
    }
    return *this;
  }
  ~VersionRow() { destroy(); }

  // The table row's record; none for an index entry.
  const SharedRecord& data() const noexcept { return is_key_ ? kNoRecord : record_; }
  // The index entry's own key; none for a table row.
  const SharedIndexKey& key() const noexcept { return is_key_ ? key_ : kNoKey; }
  // Makes this a table row's with `record`.
  void set_data(SharedRecord record) noexcept {
    destroy();
    ::new (static_cast<void*>(&record_)) SharedRecord(std::move(record));
    is_key_ = false;
  }
  // Makes this an index entry's with `key`.
  void set_key(SharedIndexKey key) noexcept {
    destroy();
    ::new (static_cast<void*>(&key_)) SharedIndexKey(std::move(key));
    is_key_ = true;
  }

  // The row again, under its chain's key `id` (a table row's; an index
  // entry's own key replaces the key of `id`).
  Row with_id(RowID id) const {
    if (is_key_) {
      if (key_) id.row_id = key_;
      return Row{std::move(id), nullptr, column_count};
    }
    return Row{std::move(id), record_, column_count};
  }
  // The index entry's key record, or the table row's record.
  Result<std::span<const uint8_t>> payload() const;

 private:
  static const SharedRecord kNoRecord;
  static const SharedIndexKey kNoKey;
  void destroy() noexcept {
    if (is_key_) {
      key_.~SharedIndexKey();
    } else {
      record_.~SharedRecord();
    }
  }
  union {
    SharedRecord record_;
    SharedIndexKey key_;
  };

 public:
  uint32_t column_count = 0;

 private:
  bool is_key_ = false;
};
inline const SharedRecord VersionRow::kNoRecord{};
inline const SharedIndexKey VersionRow::kNoKey{};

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
  uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  // The flag after it takes the row's tail padding: a chain holds one
  // version inline, and eight bytes less put the chain a size class down.
  [[no_unique_address]] VersionRow row;
  bool btree_resident = false;
  VersionWalPos materialized_at;
};
static_assert(sizeof(void*) != 8 || sizeof(RowVersion) == 56, "a version fills no more than its fields");

// One version in the chain's block: between transactions a row holds its
// current version alone (collection takes the ones before it at the
// commit that ended them), and a transaction's new version borrows the
// block that collection gives back, which the allocator's cache hands to
// the next transaction again.
using VersionList = InlineFirstList<RowVersion, 1>;

// The versions of one row, oldest first, under their own lock, counted by
// the SharedVersionChain handles that hold it (the map's entry, a write
// set, a cursor). The count sits beside the lock instead of in a
// separate control block: every row written since the last checkpoint has a
// chain, and a shared pointer's block (its two counts and deleter) made
// each one a size class larger.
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
  static constexpr uint32_t kUnderneath = uint32_t{1} << 31;
  static constexpr uint32_t kCountMask = kUnderneath - 1;
  mutable std::atomic<uint32_t> refs_{0};

 public:
  VersionList versions;
};
static_assert(sizeof(void*) != 8 || sizeof(VersionChain) == 72, "a chain fills no more than its fields");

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

  // A new empty chain; throws std::bad_alloc as std::make_shared does.
  static SharedVersionChain make() {
    auto* c = new VersionChain();
    c->refs_.store(1, std::memory_order_relaxed);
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
    if (chain_ && (chain_->refs_.fetch_sub(1, std::memory_order_acq_rel) & VersionChain::kCountMask) == 1) delete chain_;
  }
  VersionChain* chain_ = nullptr;
};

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
