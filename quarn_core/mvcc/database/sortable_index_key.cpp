/*
 * Checks, compares and prints index keys by decoding their records column by column, without
 * building a decoded copy. A key is validated once when it is created; comparisons then walk two
 * records in step and stop at the first column that differs. The map comparator builds on that
 * comparison and turns its errors into an answer, since a map lookup cannot report one, while
 * range iteration passes them on.
 */
#include "quarn_core/mvcc/database/sortable_index_key.h"

#include <algorithm>
#include <cstring>

#include "quarn_core/record_compare.h"

namespace quarn_core::mvcc::database {

namespace {

// Opens a key record for reading; an empty payload has no header-size
// varint.
Result<ValueIterator> open(std::span<const uint8_t> payload) {
  if (payload.empty()) return Err(TolveError::corrupt("Invalid varint"));
  auto it = ValueIterator::create(payload);
  if (!it) {
    // A header size below its own varint is as much a lie as one past the end.
    return Err(std::move(it).error());
  }
  return std::move(*it);
}

// The next column, or an error: damage as the decoder names it, a record
// that ends early as `short_message` (an internal error).
Result<ValueRef> next_column(ValueIterator& it, const char* short_message) {
  // Two layers come back: an empty optional means the record has no more columns, a held error
  // means the column is damaged. Only the first becomes the internal error.
  auto v = it.next();
  if (!v) return Err(TolveError::internal(short_message));
  return std::move(*v);
}

// Comparing 0 with the ordering swaps less and greater and leaves equivalent alone.
std::weak_ordering apply_order(std::weak_ordering c, SortOrder order) { return order == SortOrder::Desc ? 0 <=> c : c; }

}  // namespace

Result<SharedIndexKey> SortableIndexKey::create(ImmutableRecord key, std::shared_ptr<const IndexInfo> metadata) {
  if (!metadata) return Err(TolveError::internal("index key without a key description"));
  if (metadata->key_info.size() < metadata->num_cols)
    return Err(TolveError::internal("index key description shorter than its compared columns"));
  ValueIterator it = QTRY(open(key.get_payload()));
  // The values are thrown away; decoding them is the check. It has to come before the key is moved
  // into the shared object below, because the iterator reads the key's own payload.
  for (size_t i = 0; i < metadata->num_cols; ++i) (void)QTRY(next_column(it, "index key record shorter than its key"));
  try {
    return SharedIndexKey::make(std::move(key), std::move(metadata));
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
}

Result<std::weak_ordering> SortableIndexKey::compare(const SortableIndexKey& other) const {
  // A seek key (5) with one compared column against an entry (5, 'a') with two gives n = 1, so the
  // two are equivalent.
  const size_t n = std::min(metadata_->num_cols, other.metadata_->num_cols);
  // Keys built by the plain constructor skip the check in create(), so the description's length is
  // tested before it is indexed.
  if (metadata_->key_info.size() < n) return Err(TolveError::internal("index out of range: key_info"));
  ValueIterator a = QTRY(open(payload()));
  ValueIterator b = QTRY(open(other.payload()));
  for (size_t i = 0; i < n; ++i) {
    ValueRef av = QTRY(next_column(a, "we already checked length"));
    ValueRef bv = QTRY(next_column(b, "we already checked length"));
    const KeyInfo& ki = metadata_->key_info[i];
    std::weak_ordering c = compare_immutable_single(av, bv, ki.collation);
    // The first unequal column decides. For 3 against 7 the result is less in an ascending column
    // and greater in a descending one.
    if (c != 0) return apply_order(c, ki.sort_order);
  }
  return std::weak_ordering::equivalent;
}

// Goes by prefix_len alone, not num_cols, so it may reach columns the description does not cover;
// those compare as binary. Sort order plays no part in equality.
Result<bool> SortableIndexKey::matches_prefix(const SortableIndexKey& other, size_t prefix_len) const {
  ValueIterator a = QTRY(open(payload()));
  ValueIterator b = QTRY(open(other.payload()));
  for (size_t i = 0; i < prefix_len; ++i) {
    auto av = a.next();
    auto bv = b.next();
    if (!av || !bv) return false;
    ValueRef x = QTRY(std::move(*av));
    ValueRef y = QTRY(std::move(*bv));
    CollationSeq coll = i < metadata_->key_info.size() ? metadata_->key_info[i].collation : CollationSeq::binary();
    if (compare_immutable_single(x, y, coll) != 0) return false;
  }
  return true;
}

Result<bool> SortableIndexKey::contains_null(size_t num_cols) const {
  if (num_cols == 0) return false;
  ValueIterator it = QTRY(open(payload()));
  for (size_t i = 0; i < num_cols; ++i) {
    auto v = it.next();
    if (!v) return false;
    // Stops at the first NULL, so damage in a later column goes unreported.
    if (QTRY(std::move(*v)).is_null()) return true;
  }
  return false;
}

std::string SortableIndexKey::debug() const {
  std::string out = "SortableIndexKey { key: [";
  auto it = ValueIterator::create(payload());
  if (it) {
    bool first = true;
    // Prints each column the record holds, also those past num_cols, up to the first damaged one.
    while (auto v = it->next()) {
      if (!first) out += ", ";
      first = false;
      out += *v ? (*v)->debug() : std::string("<damaged>");
      if (!*v) break;
    }
  } else {
    out += "<damaged>";
  }
  out += "], num_cols: " + std::to_string(metadata_->num_cols) + " }";
  return out;
}

std::weak_ordering IndexKeyComparator::order(const SortableIndexKey& a, const SortableIndexKey& b) {
  // The condition tests whether the comparison succeeded, not how it came out; equivalent keys
  // return here too.
  if (auto c = a.compare(b)) return *c;
  auto pa = a.payload();
  auto pb = b.payload();
  return std::lexicographical_compare_three_way(pa.begin(), pa.end(), pb.begin(), pb.end());
}

bool IndexKeyComparator::same(const SortableIndexKey& a, const SortableIndexKey& b) {
  if (&a == &b) return true;
  auto pa = a.payload();
  auto pb = b.payload();
  // Equal bytes settle it without decoding. Unequal bytes do not: texts that differ only in case
  // are equal under a case-insensitive collation, so the full comparison follows.
  if (pa.size() == pb.size() && (pa.empty() || std::memcmp(pa.data(), pb.data(), pa.size()) == 0)) return true;
  auto c = a.compare(b);
  return c && *c == 0;
}

// Unless the kind is Unbounded, `bound` must not be null. The candidate's collations and sort
// orders apply. With bound (5) on one column, candidate (5, 'a') passes as Included and fails as
// Excluded, because the two compare as equivalent.
Result<bool> below_upper_bound(IndexBoundKind kind, const SortableIndexKey* bound, const SortableIndexKey& candidate) {
  if (kind == IndexBoundKind::Unbounded) return true;
  auto c = candidate.compare(*bound);
  if (!c) return Err(TolveError::internal("Failed to compare IndexKeys"));
  return kind == IndexBoundKind::Included ? *c <= 0 : *c < 0;
}

}  // namespace quarn_core::mvcc::database
