#pragma once
// Comparing values, value lists and stored records with unpacked keys under
// a key description; the record strategies with their first-column fast
// paths. Records are decoded in place; nothing is allocated unless a
// comparison fails.
#include <compare>
#include <cstdint>
#include <cstring>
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
inline RecordCompare find_compare(std::span<const ValueRef> key, const IndexInfo& index) {
  if (key.empty() || index.num_cols > 13) return RecordCompare::Generic;
  if (key[0].is_integer()) return RecordCompare::Int;
  if (key[0].is_text() && !index.key_info.empty() && index.key_info[0].collation.kind == CollationSeq::Kind::Binary) {
    return RecordCompare::String;
  }
  return RecordCompare::Generic;
}

// The commonest probes, answered without a call: a record with a one-byte
// header whose serial types are one byte each, against a key of integers
// and texts, where every column compared is an integer against an integer
// or a text against a text under BINARY. Nothing when the general
// comparison must answer (damage included); otherwise what compare_record
// answers.
inline std::optional<std::weak_ordering> compare_small_record(std::span<const uint8_t> payload,
                                                              std::span<const ValueRef> key,
                                                              std::span<const KeyInfo> key_info,
                                                              std::weak_ordering tie_breaker) {
  const size_t len = payload.size();
  if (len < 2) return std::nullopt;
  const uint8_t* p = payload.data();
  const size_t header = p[0];
  if (header < 2 || header >= 0x80 || header > len) return std::nullopt;
  const size_t n = std::min(key.size(), key_info.size());
  const uint8_t* body = p + header;
  const size_t body_len = len - header;
  size_t offset = 0;
  for (size_t i = 0; i < n && i + 1 < header; ++i) {
    const uint8_t st = p[1 + i];
    const ValueRef& k = key[i];
    std::weak_ordering c = std::weak_ordering::equivalent;
    if (st >= 1 && st <= 6) {
      if (!k.is_integer()) return std::nullopt;
      const size_t sz = kIntSerialTypeSize[st];
      if (sz > body_len - offset) return std::nullopt;
      const int64_t v = read_be_int(body + offset, sz), kv = k.as_integer();
      offset += sz;
      if (v != kv) c = v < kv ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (st == 8 || st == 9) {
      if (!k.is_integer()) return std::nullopt;
      const int64_t v = st - 8, kv = k.as_integer();
      if (v != kv) c = v < kv ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (st >= 13 && st < 0x80 && (st & 1)) {
      if (!k.is_text() || key_info[i].collation.kind != CollationSeq::Kind::Binary) return std::nullopt;
      const size_t sz = (st - 13) / 2;
      if (sz > body_len - offset) return std::nullopt;
      const std::string_view kt = k.as_text();
      const size_t m = sz < kt.size() ? sz : kt.size();
      const int r = m == 0 ? 0 : std::memcmp(body + offset, kt.data(), m);
      offset += sz;
      if (r != 0) c = r < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
      else if (sz != kt.size()) c = sz < kt.size() ? std::weak_ordering::less : std::weak_ordering::greater;
    } else {
      return std::nullopt;
    }
    if (c != 0) return key_info[i].sort_order == SortOrder::Desc ? 0 <=> c : c;
  }
  return tie_breaker;
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);
Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);

}  // namespace quarn_core
