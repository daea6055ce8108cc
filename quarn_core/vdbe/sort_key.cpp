/*
 * Decodes the leading columns of a serialized record into values and orders two such keys.
 * parse_record_header has to accept the payload first, since decode_sort_key relies on the checked
 * header size for its bounds while it walks types and values side by side. Decoded texts borrow
 * the payload's bytes, so the payload must outlive the key. SortKeyOrder works out its shortcuts
 * once, when built; the inline compare() settles what it can on the first column and leaves the
 * rest to compare_columns.
 */
#include "quarn_core/vdbe/sort_key.h"

#include <algorithm>

#include "quarn_core/coding.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {
using Ord = std::weak_ordering;

TolveError invalid_varint() { return TolveError::corrupt("Invalid varint"); }
}  // namespace

SortKeyOrder::SortKeyOrder(std::vector<KeyInfo> key_info, std::vector<SortComparator> comparators, size_t key_len)
    : key_info_(std::move(key_info)), comparators_(std::move(comparators)), key_len_(key_len) {
  compared_ = std::min(key_len_, key_info_.size());
  // Pads a short list with null pointers, so that comparators_[i] can be read for every compared
  // column. With key_len 3 and two KeyInfos, three values are decoded but only two compared.
  comparators_.resize(compared_);
  for (size_t i = 0; i < compared_; ++i) {
    const KeyInfo& k = key_info_[i];
    const bool binary = k.collation.kind == CollationSeq::Kind::Binary || k.collation.kind == CollationSeq::Kind::Unset;
    if (comparators_[i] || k.sort_order != SortOrder::Asc || k.nulls_order || !binary) simple_ = false;
  }
  plain_first_ = compared_ > 0 && !comparators_[0];
  desc_first_ = compared_ > 0 && key_info_[0].sort_order == SortOrder::Desc;
  binary_first_ = plain_first_ && (key_info_[0].collation.kind == CollationSeq::Kind::Binary ||
                                   key_info_[0].collation.kind == CollationSeq::Kind::Unset);
}

Ord SortKeyOrder::compare_column(size_t i, const ValueRef& a, const ValueRef& b) const {
  Ord c = Ord::equivalent;
  if (const SortComparator& f = comparators_[i]) {
    auto r = (*f)(a, b);
    if (!r) {
      // Only the first failure is kept; later ones in the same sort do not replace it.
      if (!error_) error_ = std::move(r).error();
      return Ord::equivalent;
    }
    c = *r;
  } else {
    c = compare_immutable_single(a, b, key_info_[i].collation);
  }
  if (c == 0) return c;
  const KeyInfo& k = key_info_[i];
  if ((a.is_null() || b.is_null()) && k.nulls_order) {
    // c has NULL below other values, so NULLS FIRST keeps it and NULLS LAST flips it, whatever the
    // direction: NULL against 5 under DESC NULLS FIRST stays less.
    return *k.nulls_order == NullsOrder::First ? c : 0 <=> c;
  }
  return k.sort_order == SortOrder::Desc ? 0 <=> c : c;
}

Ord SortKeyOrder::compare_columns(const ValueRef* a, const ValueRef* b) const {
  // Starts at column 0 again even when compare() has just found it tied.
  if (simple_) {
    for (size_t i = 0; i < compared_; ++i) {
      const ValueRef& x = a[i];
      const ValueRef& y = b[i];
      Ord c = (x.is_integer() && y.is_integer()) ? x.as_integer() <=> y.as_integer() : x <=> y;
      if (c != 0) return c;
    }
    return Ord::equivalent;
  }
  for (size_t i = 0; i < compared_; ++i) {
    Ord c = Ord::equivalent;
    if (a[i].is_integer() && b[i].is_integer() && !comparators_[i]) {
      // Two integers, the usual key, whatever the column's collation or
      // NULL placement: only the direction applies.
      c = a[i].as_integer() <=> b[i].as_integer();
      if (key_info_[i].sort_order == SortOrder::Desc) c = 0 <=> c;
    } else {
      c = compare_column(i, a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return Ord::equivalent;
}

Result<RecordHeader> parse_record_header(std::span<const uint8_t> payload) {
  VarintRead hs = decode_varint(payload.data(), payload.size());
  if (hs.len == 0) return Err(invalid_varint());
  if (hs.len > hs.value || hs.value > payload.size()) {
    return Err(TolveError::corrupt("Payload too small for indicated header size"));
  }
  // A payload starting with the byte 3 gives {1, 3}: types in bytes 1 and 2, values from byte 3.
  return RecordHeader{hs.len, static_cast<size_t>(hs.value)};
}

Result<void> decode_sort_key(std::span<const uint8_t> payload, const RecordHeader& h, size_t n, ValueRef* out) {
  size_t hp = h.types_start;
  size_t body = h.header_size;
  for (size_t i = 0; i < n; ++i) {
    // Also keeps payload[hp] in bounds, as the header is no longer than the payload.
    if (hp >= h.header_size) return Err(TolveError::corrupt("Not enough columns in record"));
    // Integers, the usual sort keys, read in place; anything else, and an
    // integer or a text that would run past the payload, takes the general
    // decoder.
    const uint8_t t = payload[hp];
    // Types 8 and 9 are the constants 0 and 1 and have no value bytes, so body stays put.
    if (t == 8 || t == 9) {
      out[i] = ValueRef::integer(t - 8);
      hp += 1;
      continue;
    }
    if (t >= 1 && t <= 6 && body <= payload.size() && kIntSerialTypeSize[t] <= payload.size() - body) {
      out[i] = ValueRef::integer(read_be_int(payload.data() + body, kIntSerialTypeSize[t]));
      hp += 1;
      body += kIntSerialTypeSize[t];
      continue;
    }
    // A short text, the other usual key, borrows its bytes in place too.
    if (t >= 13 && t < 0x80 && (t & 1) && body <= payload.size() && size_t{(t - 12u) / 2} <= payload.size() - body) {
      // Odd types from 13 to 127 give lengths 0 to 57: 23 gives 11 / 2 = 5.
      const size_t len = (t - 12u) / 2;
      out[i] = ValueRef::text(std::string_view(reinterpret_cast<const char*>(payload.data() + body), len));
      hp += 1;
      body += len;
      continue;
    }
    // Bounded by the header's end, so that a type varint cannot run on into the values.
    VarintRead st = decode_varint(payload.data() + hp, h.header_size - hp);
    if (st.len == 0) return Err(invalid_varint());
    hp += st.len;
    auto [v, used] = QTRY(read_value_serial_type(payload.subspan(body), st.value));
    out[i] = v;
    body += used;
  }
  return {};
}

}  // namespace quarn_core::vdbe
