#pragma once
// The order of sorter records: the leading key columns of each record,
// decoded once, compared column by column under each column's custom order
// or collation, NULL placement and direction.
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"
#include "quarn_core/vdbe/sort_comparator.h"

namespace quarn_core::vdbe {

// Orders two texts under the binary collation, their bytes and then their
// lengths, when their first `from` bytes are known to be equal (of the
// shorter one's, at most): eight bytes at a time, in line, the last eight
// read back from the shorter text's end so that no byte past it is read.
inline int compare_text_from(std::string_view x, std::string_view y, size_t from) {
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  const auto* a = reinterpret_cast<const uint8_t*>(x.data());
  const auto* b = reinterpret_cast<const uint8_t*>(y.data());
  size_t i = from < n ? from : n;
  if (n - i > 64) {
    // A long text: the library's compare goes faster than eight bytes a step.
    if (const int m = std::memcmp(a + i, b + i, n - i); m != 0) return m < 0 ? -1 : 1;
    i = n;
  }
  for (; i + 8 <= n; i += 8) {
    const uint64_t u = read_be64(a + i), v = read_be64(b + i);
    if (u != v) return u < v ? -1 : 1;
  }
  if (i < n) {
    if (n >= 8) {
      const uint64_t u = read_be64(a + n - 8), v = read_be64(b + n - 8);
      if (u != v) return u < v ? -1 : 1;
    } else {
      for (; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      }
    }
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

class SortKeyOrder {
 public:
  // `comparators` may be shorter than the key; missing entries have none.
  SortKeyOrder(std::vector<KeyInfo> key_info, std::vector<SortComparator> comparators, size_t key_len);

  // The number of leading columns decoded per record.
  size_t key_len() const { return key_len_; }
  const std::vector<KeyInfo>& key_info() const { return key_info_; }
  // Every compared column ascending, binary, without NULL placement or a
  // custom order: plain value order decides.
  bool simple() const { return simple_; }
  size_t compared() const { return compared_; }

  // Orders two decoded keys of key_len() values each. For each column: its
  // custom order, else texts under the collation, else the value order;
  // an unequal pair with a NULL follows NULLS FIRST / NULLS LAST when set,
  // else the direction. A custom order that fails counts as equal here and
  // its error is kept for take_error(): the sort then fails with it.
  // Two integers in the first column, the usual key, are told apart here.
  std::weak_ordering compare(const ValueRef* a, const ValueRef* b) const {
    if (plain_first_ && a[0].is_integer() && b[0].is_integer()) [[likely]] {
      const int64_t x = a[0].as_integer(), y = b[0].as_integer();
      if (x != y) return (x < y) != desc_first_ ? std::weak_ordering::less : std::weak_ordering::greater;
      if (compared_ == 1) return std::weak_ordering::equivalent;
    } else if (binary_first_ && a[0].is_text() && b[0].is_text()) {
      // Two texts under the binary collation, the other usual key: their
      // bytes, then their lengths.
      const int m = compare_text_from(a[0].as_text(), b[0].as_text(), 0);
      if (m != 0) return (m < 0) != desc_first_ ? std::weak_ordering::less : std::weak_ordering::greater;
      if (compared_ == 1) return std::weak_ordering::equivalent;
    }
    return compare_columns(a, b);
  }

  bool has_error() const { return error_.has_value(); }
  std::optional<TolveError> take_error() {
    auto e = std::move(error_);
    error_.reset();
    return e;
  }

 private:
  std::weak_ordering compare_column(size_t i, const ValueRef& a, const ValueRef& b) const;
  std::weak_ordering compare_columns(const ValueRef* a, const ValueRef* b) const;

  std::vector<KeyInfo> key_info_;
  std::vector<SortComparator> comparators_;  // one per compared column, null for none
  size_t key_len_;
  size_t compared_;  // columns compared: min(key_len, key_info.size())
  bool simple_ = true;  // ascending, binary, no NULL placement, no custom order
  // The first column is compared and has no custom order (two integers
  // there then compare by value in its direction alone).
  bool plain_first_ = false;
  bool desc_first_ = false;
  // plain_first_, and the first column's collation is the binary one.
  bool binary_first_ = false;
  mutable std::optional<TolveError> error_;
};

// A text's first eight bytes as a big-endian number, zeros past its end:
// two texts whose numbers differ are ordered as the numbers are under the
// binary collation (a shorter text's zeros sort like its end); equal
// numbers say nothing.
inline uint64_t text_prefix(std::string_view t) {
  uint8_t b[8] = {};
  std::memcpy(b, t.data(), t.size() < 8 ? t.size() : 8);
  uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return __builtin_bswap64(v);
}

// The record header's extent: where the serial types start and end.
struct RecordHeader {
  size_t types_start;  // after the header-size varint
  size_t header_size;  // also where the values start
};

// Checks the header-size varint: Corrupt "Invalid varint" for an empty
// payload or a varint that runs past it, "Payload too small for indicated
// header size" for a header longer than the payload or shorter than its
// own size varint.
Result<RecordHeader> parse_record_header(std::span<const uint8_t> payload);

// Decodes the first `n` values into out[0..n), viewing into `payload`:
// Corrupt "Not enough columns in record" when the header lists fewer,
// "Invalid varint" for a malformed serial type, and the value decoder's
// errors for values that run past the payload.
Result<void> decode_sort_key(std::span<const uint8_t> payload, const RecordHeader& h, size_t n, ValueRef* out);

}  // namespace quarn_core::vdbe
