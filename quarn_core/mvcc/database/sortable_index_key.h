#pragma once
// SortableIndexKey: an index entry's full key record in the version store,
// with the key description it compares under. Its order is the order in
// which the B-tree of the same index keeps its cells: column by column,
// values by the record value order (texts under the column's collation),
// each column reversed when it sorts descending, only the first
// min(num_cols) columns compared, so a shorter seek key equals every key it
// is a prefix of.
//
// Key records come from the file (B-tree cells) as well as from statements:
// every reader treats them as hostile. A damaged record gives Corrupt
// "Invalid varint" or "Payload too small for indicated header size" (or the
// value decoder's own message), never a read past the payload. create()
// checks a key once, so that the keys a map holds compare without failing.
#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

class SharedIndexKey;

class SortableIndexKey {
 public:
  // No check: compare() reports damage as it meets it.
  SortableIndexKey(ImmutableRecord key, std::shared_ptr<const IndexInfo> metadata)
      : key_(std::move(key)), metadata_(std::move(metadata)) {}
  // A copy or a moved-to key is a key of its own, counted apart.
  SortableIndexKey(const SortableIndexKey& o) : key_(o.key_), metadata_(o.metadata_) {}
  SortableIndexKey(SortableIndexKey&& o) noexcept : key_(std::move(o.key_)), metadata_(std::move(o.metadata_)) {}
  SortableIndexKey& operator=(const SortableIndexKey&) = delete;

  // A shared key whose first num_cols columns decode and whose description
  // covers them: Corrupt for a damaged record, InternalError when the record
  // or the description is too short.
  static Result<SharedIndexKey> create(ImmutableRecord key, std::shared_ptr<const IndexInfo> metadata);

  const ImmutableRecord& key() const { return key_; }
  std::span<const uint8_t> payload() const { return key_.get_payload(); }
  const IndexInfo& metadata() const { return *metadata_; }
  const std::shared_ptr<const IndexInfo>& metadata_ptr() const { return metadata_; }

  // Under this key's collations and sort orders.
  Result<std::weak_ordering> compare(const SortableIndexKey& other) const;
  // The first prefix_len columns of both keys are equal under this key's
  // collations; false when either key has fewer columns.
  Result<bool> matches_prefix(const SortableIndexKey& other, size_t prefix_len) const;
  // One of the first num_cols columns is NULL.
  Result<bool> contains_null(size_t num_cols) const;

  // SortableIndexKey { key: [values], num_cols: n }
  std::string debug() const;

 private:
  friend class SharedIndexKey;
  ImmutableRecord key_;
  std::shared_ptr<const IndexInfo> metadata_;
  // The SharedIndexKey handles that hold it.
  mutable std::atomic<uint32_t> refs_{0};
};

// A counted reference to a key, used as a shared pointer is (copies share
// the key; the last one to go frees it). The count sits in the key instead
// of a separate control block, and the handle is one pointer: a version of
// an index entry holds its key in a word of its own, beside the table rows'
// record handle.
class SharedIndexKey {
 public:
  SharedIndexKey() = default;
  SharedIndexKey(std::nullptr_t) {}  // NOLINT: null converts, as for a shared pointer
  SharedIndexKey(const SharedIndexKey& o) noexcept : key_(o.key_) { hold(); }
  SharedIndexKey(SharedIndexKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  SharedIndexKey& operator=(SharedIndexKey o) noexcept {
    std::swap(key_, o.key_);
    return *this;
  }
  ~SharedIndexKey() { release(); }

  // A new key; throws std::bad_alloc as std::make_shared does.
  static SharedIndexKey make(ImmutableRecord key, std::shared_ptr<const IndexInfo> metadata) {
    return SharedIndexKey(new SortableIndexKey(std::move(key), std::move(metadata)));
  }
  // The handle that takes over a reference given up by release_to_raw.
  static SharedIndexKey adopt_raw(const SortableIndexKey* key) noexcept {
    SharedIndexKey k;
    k.key_ = key;
    return k;
  }
  // A handle sharing `key` (one reference more).
  static SharedIndexKey share_raw(const SortableIndexKey* key) noexcept { return SharedIndexKey(key); }
  // Gives up this handle's reference without dropping it (adopt_raw takes
  // it back); the handle is empty afterwards.
  const SortableIndexKey* release_to_raw() noexcept { return std::exchange(key_, nullptr); }

  const SortableIndexKey* get() const noexcept { return key_; }
  const SortableIndexKey& operator*() const noexcept { return *key_; }
  const SortableIndexKey* operator->() const noexcept { return key_; }
  explicit operator bool() const noexcept { return key_ != nullptr; }
  void reset() noexcept {
    release();
    key_ = nullptr;
  }
  // The handles holding the key (0 for none).
  long use_count() const noexcept { return key_ ? static_cast<long>(key_->refs_.load(std::memory_order_relaxed)) : 0; }
  friend bool operator==(const SharedIndexKey& a, const SharedIndexKey& b) { return a.key_ == b.key_; }
  friend bool operator==(const SharedIndexKey& a, std::nullptr_t) { return a.key_ == nullptr; }
  // By address, as shared pointers order.
  friend std::strong_ordering operator<=>(const SharedIndexKey& a, const SharedIndexKey& b) {
    return std::compare_three_way{}(a.key_, b.key_);
  }

 private:
  explicit SharedIndexKey(const SortableIndexKey* k) noexcept : key_(k) { hold(); }
  void hold() const noexcept {
    if (key_) key_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  // The release drop and the acquire before the free in one step, as a
  // shared pointer does.
  void release() noexcept {
    if (key_ && key_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete key_;
  }
  const SortableIndexKey* key_ = nullptr;
};

// The order of the index maps: shared keys against shared or plain keys,
// through the key they point to. A comparison that fails (a key that did
// not come through create()) falls back to the payload bytes, so the map
// keeps a total order instead of stopping the process.
struct IndexKeyComparator {
  static std::weak_ordering order(const SortableIndexKey& a, const SortableIndexKey& b);
  static bool same(const SortableIndexKey& a, const SortableIndexKey& b);

  std::weak_ordering compare(const SharedIndexKey& key, const SharedIndexKey& query) const { return order(*key, *query); }
  std::weak_ordering compare(const SharedIndexKey& key, const SortableIndexKey& query) const { return order(*key, query); }
  bool equivalent(const SharedIndexKey& key, const SharedIndexKey& query) const {
    return key == query || same(*key, *query);
  }
  bool equivalent(const SharedIndexKey& key, const SortableIndexKey& query) const { return same(*key, query); }
};

// Upper-bound test of range iteration over an index map: Included k:
// candidate <= k; Excluded k: candidate < k; no bound: true.
enum class IndexBoundKind : uint8_t { Included, Excluded, Unbounded };
Result<bool> below_upper_bound(IndexBoundKind kind, const SortableIndexKey* bound, const SortableIndexKey& candidate);

}  // namespace quarn_core::mvcc::database
