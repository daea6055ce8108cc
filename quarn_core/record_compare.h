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
#include "quarn_core/serial_type.h"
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

// A walk over a record's columns that are integers of one to four bytes or
// the constants 0 and 1, each under a one-byte serial type: the columns
// that tell apart the entries of an integer index (a term, a small count,
// a sequence number, the rowid) once they are equal on the first one.
class ShortIntColumns {
 public:
  // The record at `p` (a one-byte header, checked by the caller: 2 to
  // 0x7f bytes, no longer than the record's `len`), from its column `i`
  // on, whose value starts at `value`; the serial types before it took one
  // byte each. `i` is past the first column, or the first where four bytes
  // ending at its value's end lie in memory the caller may read (header +
  // width >= 4, or the byte before the record readable).
  [[gnu::always_inline]] ShortIntColumns(const uint8_t* p, size_t len, size_t i, const uint8_t* value)
      : p_(p), i_(i), value_(value), end_(p + len) {}
  // The column the walk stands on, and where its value starts.
  [[gnu::always_inline]] size_t column() const { return i_; }
  [[gnu::always_inline]] const uint8_t* value() const { return value_; }
  // The integer of the column the walk stands on (whose serial type the
  // header holds) into `v`, and the bytes it takes; -1 for another kind or
  // one the record does not hold whole.
  [[gnu::always_inline]] int peek(int64_t& v) const {
    const unsigned st = p_[1 + i_];
    if (st - 1u < 4u) {
      const uint8_t* const past = value_ + st;
      if (past > end_) return -1;
      v = read_small_serial_integer(past, st);
      return static_cast<int>(st);
    }
    if (st - 8u < 2u) {
      v = static_cast<int64_t>(st) - 8;
      return 0;
    }
    return -1;
  }
  // Past the column it stands on, whose value takes `width` bytes.
  [[gnu::always_inline]] void pass(int width) {
    ++i_;
    value_ += width;
  }

 private:
  const uint8_t* p_;
  size_t i_;
  const uint8_t* value_;
  const uint8_t* end_;
};

// What compare_short_int_columns answers where a column stops the walk.
inline constexpr int kShortIntStop = 2;

// The columns of `cols` from where it stands up to column `n` (whose serial
// types its header holds), compared in line with the other side's:
// `other(i, v)` tells how the walk's value `v` of column i sorts against
// the other side's (-1, 0 or 1, the column's order applied), or answers
// kShortIntStop when that side cannot tell in line. The first column that
// differs answers; 0 when all are equal; kShortIntStop when a column is no
// short integer on either side, the walk then standing on it for the
// general comparison to go on from there.
template <class Other>
[[gnu::always_inline]] inline int compare_short_int_columns(ShortIntColumns& cols, size_t n, Other&& other) {
  while (cols.column() < n) {
    int64_t v;
    const int width = cols.peek(v);
    if (width < 0) return kShortIntStop;
    const int c = other(cols.column(), v);
    if (c != 0) return c;
    cols.pass(width);
  }
  return 0;
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);
Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker);

}  // namespace quarn_core
