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
#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "quarn_common/counted_ref.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

class SortableIndexKey;
// A counted reference to a key. The count sits in the key instead of a
// separate control block, and the handle is one pointer: a version of an
// index entry holds its key in a word of its own, beside the table rows'
// record handle.
using SharedIndexKey = quarn_common::CountedRef<SortableIndexKey>;

class SortableIndexKey : public quarn_common::RefCount {
 public:
  // No check: compare() reports damage as it meets it.
  SortableIndexKey(ImmutableRecord key, std::shared_ptr<const IndexInfo> metadata)
      : key_(std::move(key)), metadata_(std::move(metadata)) {}
  // A copy or a moved-to key is a key of its own, counted apart.
  SortableIndexKey(const SortableIndexKey& o) : RefCount(), key_(o.key_), metadata_(o.metadata_) {}
  SortableIndexKey(SortableIndexKey&& o) noexcept
      : RefCount(), key_(std::move(o.key_)), metadata_(std::move(o.metadata_)) {}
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
  ImmutableRecord key_;
  std::shared_ptr<const IndexInfo> metadata_;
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
