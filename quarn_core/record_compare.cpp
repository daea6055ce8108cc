/*
 * Orders a stored record against a list of key values, column by column, straight from the
 * record's bytes. The record entry points all end in compare_loop, which walks the header's serial
 * types and the body offset together and hands each column to compare_column. That settles
 * integers and texts in place and sends the remaining kinds through decode_for_compare and
 * compare_immutable_single. Results are told from the record's side: less means the record sorts
 * before the key. Damage comes back as an error, but only when the walk reaches it.
 * compare_immutable orders two lists of decoded values instead and has its own rule for short
 * ones.
 */
#include "quarn_core/record_compare.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn_core/immutable_record.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"

namespace quarn_core {


std::weak_ordering compare_immutable_single(ValueRef a, ValueRef b, CollationSeq collation) {
  if (a.is_text() && b.is_text()) return collate_text(collation, a.as_text(), b.as_text());
  // Values of different kinds also land here, so the collation matters only when both sides are
  // texts.
  return a <=> b;
}

namespace {
inline std::weak_ordering apply_order(std::weak_ordering c, SortOrder o) {
  // `0 <=> c` swaps less and greater and leaves equivalent alone, which is how a descending column
  // is reversed.
  return o == SortOrder::Desc ? 0 <=> c : c;
}

TolveError invalid_varint() { return TolveError::corrupt("Invalid varint"); }

TolveError payload_too_short(uint64_t header, size_t len) {
  return TolveError::corrupt("Record payload too short: claimed header size " + std::to_string(header) +
                             " but payload only " + std::to_string(len) + " bytes");
}

// The messages a too-short stored number gives, by serial type, naming the
// stored width.
constexpr const char* kGenericShort[8] = {nullptr,
                                          "Invalid UInt8 value",
                                          "Invalid BEInt16 value",
                                          "Invalid BEInt24 value",
                                          "Invalid BEInt32 value",
                                          "Invalid BEInt48 value",
                                          "Invalid BEInt64 value",
                                          "Invalid BEFloat64 value"};

// Decodes one value for comparison; the messages name the stored width.
Result<ValueRef> decode_for_compare(const uint8_t* p, size_t avail, uint64_t st) {
  switch (st) {
    case 0: return ValueRef::null();
    case 8: return ValueRef::integer(0);
    case 9: return ValueRef::integer(1);
    case 10:
    // These two types have no value to compare, so they are refused before any size is asked for.
    case 11: return Err(TolveError::corrupt("Invalid serial type: " + std::to_string(st)));
    default: break;
  }
  uint64_t need = serial_type_content_size(st);
  if (st <= 7) {
    // Type 0 has already returned, so st is 1 to 7 here and the table's null first entry is never
    // used.
    if (avail < need) return Err(TolveError::corrupt(kGenericShort[st]));
    // The eight big-endian bytes are read as an integer and their bits reinterpreted, not
    // converted, as a double.
    if (st == 7) return ValueRef::real(std::bit_cast<double>(static_cast<uint64_t>(read_be_int(p, 8))));
    return ValueRef::integer(read_be_int(p, need));
  }
  if (avail < need) {
    // From 12 up, odd types are texts and even ones blobs.
    if (st & 1) {
      return Err(TolveError::corrupt("Invalid String value, length " + std::to_string(avail) +
                                     " < expected length " + std::to_string(need)));
    }
    return Err(TolveError::corrupt("Invalid Blob value"));
  }
  if (st & 1) return ValueRef::text(std::string_view(reinterpret_cast<const char*>(p), need));
  return ValueRef::blob(std::span<const uint8_t>(p, need));
}

struct Head {
  size_t hs_len;
  uint64_t header_size;
};

// Reads the header size when it may take several bytes. A size beyond the payload is refused here,
// so the caller can form pointers from it.
Result<Head> read_head(std::span<const uint8_t> payload) {
  auto hs = decode_varint(payload.data(), payload.size());
  if (hs.len == 0) return Err(invalid_varint());
  if (hs.value > payload.size()) return Err(payload_too_short(hs.value, payload.size()));
  return Head{hs.len, hs.value};
}
}  // namespace

std::weak_ordering compare_immutable(std::span<const ValueRef> left, std::span<const ValueRef> right,
                                     std::span<const KeyInfo> key_info) {
  // A side with fewer values than key columns (a short key, a damaged
  // record) is compared as a prefix: equal so far, the shorter comes first.
  const size_t n = std::min(std::min(left.size(), right.size()), key_info.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = compare_immutable_single(left[i], right[i], key_info[i].collation);
    // The first differing column decides, and only its own sort order is applied.
    if (c != 0) return apply_order(c, key_info[i].sort_order);
  }
  // With three key columns, two values on the left and three on the right, n is 2 and the left
  // comes first. When every key column was compared, or both sides are equally short, they are
  // equal. The prefix rule ignores sort order, so a descending column does not turn it round.
  if (n == key_info.size() || left.size() == right.size()) return std::weak_ordering::equivalent;
  return left.size() < right.size() ? std::weak_ordering::less : std::weak_ordering::greater;
}

namespace {

inline std::weak_ordering order_of(int64_t a, int64_t b) {
  // Compares instead of subtracting, since the difference of two 64-bit integers can overflow.
  return a < b ? std::weak_ordering::less : (a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

inline std::weak_ordering order_of_bytes(const uint8_t* a, size_t an, std::string_view b) {
  const size_t n = an < b.size() ? an : b.size();
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  const int c = n == 0 ? 0 : std::memcmp(a, b.data(), n);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  // The shared bytes are equal, so length decides: "ab" sorts before "abc".
  return order_of(static_cast<int64_t>(an), static_cast<int64_t>(b.size()));
}

// The messages a too-short stored integer gives, by serial type: the
// integer strategy names its bytes.
constexpr const char* kIntShort[8] = {nullptr,
                                      "Invalid 1-byte int",
                                      "Invalid 2-byte int",
                                      "Invalid 3-byte int",
                                      "Invalid 4-byte int",
                                      "Invalid 6-byte int",
                                      "Invalid 8-byte int",
                                      "Invalid BEFloat64 value"};

// Kept out of line so that building the message does not weigh on the inlined comparison.
[[gnu::cold, gnu::noinline]] TolveError short_text(size_t avail, uint64_t need) {
  return TolveError::corrupt("Invalid String value, length " + std::to_string(avail) + " < expected length " +
                             std::to_string(need));
}
[[gnu::cold, gnu::noinline]] TolveError short_value(const char* what) { return TolveError::corrupt(what); }

// One stored column (serial type `st`, `avail` bytes left at `at`) against
// a key value, without building the stored value for the common kinds:
// integers and texts compare in place.
inline Result<std::weak_ordering> compare_column(const uint8_t* at, size_t avail, uint64_t st, const ValueRef& k,
                                                 CollationSeq coll, const char* const* short_msgs) {
  if (st >= 13 && (st & 1)) {
    // Type 19 is a text of (19 - 13) / 2 = 3 bytes.
    const uint64_t need = (st - 13) / 2;
    // Tested before the key's kind is looked at, so a truncated text is an error even against a
    // NULL or a blob, where its bytes would not matter.
    if (avail < need) [[unlikely]] return Err(short_text(avail, need));
    if (k.is_text()) {
      if (coll.kind == CollationSeq::Kind::Binary) return order_of_bytes(at, static_cast<size_t>(need), k.as_text());
      return collate_text(coll, std::string_view(reinterpret_cast<const char*>(at), need), k.as_text());
    }
    // NULL and numbers sort before texts, blobs after.
    return k.is_blob() ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (st >= 1 && st <= 6) {
    const size_t need = static_cast<size_t>(serial_type_content_size(st));
    if (avail < need) [[unlikely]] return Err(short_value(short_msgs[st]));
    const int64_t v = read_be_int(at, need);
    if (k.is_integer()) return order_of(v, k.as_integer());
    // A key that is no integer, such as a real, is left to the value order.
    return ValueRef::integer(v) <=> k;
  }
  // These types carry the value in the type itself and take no body bytes, so there is no length
  // to check.
  if (st == 8 || st == 9) {
    const int64_t v = st == 9 ? 1 : 0;
    if (k.is_integer()) return order_of(v, k.as_integer());
    return ValueRef::integer(v) <=> k;
  }
  // What remains is NULL, reals, blobs and the refused types 10 and 11.
  ValueRef v = QTRY(decode_for_compare(at, avail, st));
  return compare_immutable_single(v, k, coll);
}

// The comparison loop behind every strategy; `int_first` gives column 0's
// short integers the integer strategy's messages.
Result<std::weak_ordering> compare_loop(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                        std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker,
                                        size_t first_col, bool int_first) {
  // An empty payload has no header to read; it sorts before the key whatever the tie breaker or
  // sort order.
  if (payload.empty()) return std::weak_ordering::less;
  const uint8_t* p = payload.data();
  const size_t len = payload.size();
  uint64_t header_size;
  size_t hs_len;
  // A varint byte below 0x80 is complete and is its own value, which spares the general decoder.
  if (p[0] < 0x80) {
    header_size = p[0];
    hs_len = 1;
  } else {
    Head head = QTRY(read_head(payload));
    header_size = head.header_size;
    hs_len = head.hs_len;
  }
  // Needed for the one-byte case; read_head has already checked the longer one.
  if (header_size > len) [[unlikely]] return Err(payload_too_short(header_size, len));
  const uint8_t* h = p + hs_len;
  // A header size below its own varint leaves no serial types.
  const uint8_t* h_end = p + std::max<uint64_t>(header_size, hs_len);
  const uint8_t* body = h_end;
  const size_t body_len = static_cast<size_t>(p + len - body);
  const size_t n = std::min(key.size(), key_info.size());
  uint64_t offset = 0;
  for (size_t i = 0;; ++i) {
    // Nothing differed before the key, the key description or the record's header ran out, so the
    // caller's tie breaker answers. It is returned as given, without any sort order. A two-value
    // key against a five-column record thus stops after two equal columns.
    if (i >= n || h >= h_end) return tie_breaker;
    uint64_t st;
    if (*h < 0x80) {
      st = *h++;
    } else {
      // Bounded by the header's end, so a varint cut off there is an error and never runs on into
      // the body.
      auto r = decode_varint(h, static_cast<size_t>(h_end - h));
      if (r.len == 0) [[unlikely]] return Err(invalid_varint());
      h += r.len;
      st = r.value;
    }
    // Taken for skipped columns too: with first_col 1, column 0 is not compared, but its size is
    // still needed to find column 1.
    const uint64_t sz = serial_type_content_size(st);
    if (i >= first_col) {
      // An offset past the body gives zero bytes at the body's end. The pointer stays within the
      // payload, and a column that needs bytes then fails its length check, while one of zero
      // width still compares.
      const size_t avail = offset <= body_len ? body_len - static_cast<size_t>(offset) : 0;
      const uint8_t* at = body + (offset <= body_len ? offset : body_len);
      const std::weak_ordering c = QTRY(compare_column(at, avail, st, key[i], key_info[i].collation,
                                                        i == 0 && int_first ? kIntShort : kGenericShort));
      // Returning here leaves later columns unread, so damage in them goes unreported.
      if (c != 0) return apply_order(c, key_info[i].sort_order);
    }
    // Huge claimed sizes pin the offset at UINT64_MAX instead of wrapping round to a small offset
    // that would look valid.
    offset = offset + sz < offset ? UINT64_MAX : offset + sz;
  }
}

}  // namespace

Result<std::weak_ordering> compare_records_generic(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                   std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker,
                                                   size_t first_col) {
  // Passing false keeps the general messages for a short first integer, even when the key starts
  // with one.
  return compare_loop(payload, key, key_info, tie_breaker, first_col, false);
}

const char* debug(RecordCompare c) {
  switch (c) {
    case RecordCompare::Int: return "Int";
    case RecordCompare::String: return "String";
    case RecordCompare::Generic: return "Generic";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker) {
  // Every strategy runs the same in-place loop; the strategy only decides
  // how a damaged first integer is reported.
  const bool int_first = strategy == RecordCompare::Int && !key.empty() && key[0].is_integer();
  // Starts at column 0, so nothing is assumed to have been compared before.
  return compare_loop(payload, key, key_info, tie_breaker, 0, int_first);
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker) {
  return compare_record(strategy, record.get_payload(), key, key_info, tie_breaker);
}

}  // namespace quarn_core
