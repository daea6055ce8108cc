#pragma once
// Comparing values, value lists and stored records with unpacked keys under
// a key description; the record strategies with their first-column fast
// paths. Records are decoded in place; nothing is allocated unless a
// comparison fails.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "quarn_core/coding.h"
#include "quarn_core/collation.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {

class ImmutableRecord;

// Two values: texts under the collation, anything else by the value order.
std::weak_ordering compare_immutable_single(ValueRef a, ValueRef b, CollationSeq collation);
// Two value lists over the key columns; both lists must hold at least
// key_info.size() values.
std::weak_ordering compare_immutable(std::span<const ValueRef> left, std::span<const ValueRef> right,
                                     std::span<const KeyInfo> key_info);

// A stored record (its payload) against an unpacked key. `first_col` is 1
// when the caller has already found column 0 equal.
Result<std::weak_ordering> compare_records_generic(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                   std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker,
                                                   size_t first_col = 0);

enum class RecordCompare : uint8_t { Int, String, Generic };
const char* debug(RecordCompare c);

// The strategy for a key against an index, chosen once per seek.
RecordCompare find_compare(std::span<const ValueRef> key, const IndexInfo& index);

// The commonest probe, answered without a call: a key that starts with an
// integer against a record whose one-byte header starts with an integer
// column, when the first columns decide (or the key has no other). Nothing
// when the general comparison must answer (damage included); otherwise
// what compare_record answers.
inline std::optional<std::weak_ordering> compare_int_key(std::span<const uint8_t> payload,
                                                         std::span<const ValueRef> key,
                                                         std::span<const KeyInfo> key_info,
                                                         std::weak_ordering tie_breaker) {
  if (key.empty() || key_info.empty() || !key[0].is_integer() || payload.size() < 2) return std::nullopt;
  const uint8_t* p = payload.data();
  const uint8_t header = p[0], st = p[1];
  if (header < 2 || header >= 0x80 || header > payload.size()) return std::nullopt;
  int64_t v;
  if (st >= 1 && st <= 6) {
    constexpr uint8_t kSize[7] = {0, 1, 2, 3, 4, 6, 8};
    if (kSize[st] > payload.size() - header) return std::nullopt;
    v = read_be_int(p + header, kSize[st]);
  } else if (st == 8 || st == 9) {
    v = st - 8;
  } else {
    return std::nullopt;
  }
  const int64_t k = key[0].as_integer();
  if (v == k) return key.size() == 1 ? std::optional<std::weak_ordering>(tie_breaker) : std::nullopt;
  const std::weak_ordering c = v < k ? std::weak_ordering::less : std::weak_ordering::greater;
  return key_info[0].sort_order == SortOrder::Desc ? 0 <=> c : c;
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);
Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);

}  // namespace quarn_core
