#pragma once
// Comparing values, value lists and stored records with unpacked keys under
// a key description; the record strategies with their first-column fast
// paths. Records are decoded in place; nothing is allocated unless a
// comparison fails.
#include <compare>
#include <cstdint>
#include <span>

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

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);
Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);

}  // namespace quarn_core
