#include "quarn_core/record_compare.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn_core/immutable_record.h"
#include "quarn_core/storage/serial_type.h"
#include "quarn_core/storage/varint.h"

namespace quarn_core {

using storage::decode_varint;
using storage::read_be_int;
using storage::serial_type_content_size;

std::weak_ordering compare_immutable_single(ValueRef a, ValueRef b, CollationSeq collation) {
  if (a.is_text() && b.is_text()) return collate_text(collation, a.as_text(), b.as_text());
  return a <=> b;
}

namespace {
inline std::weak_ordering apply_order(std::weak_ordering c, SortOrder o) {
  return o == SortOrder::Desc ? 0 <=> c : c;
}

TolveError invalid_varint() { return TolveError::corrupt("Invalid varint"); }

TolveError payload_too_short(uint64_t header, size_t len) {
  return TolveError::corrupt("Record payload too short: claimed header size " + std::to_string(header) +
                             " but payload only " + std::to_string(len) + " bytes");
}

// Decodes one value for comparison; the messages name the stored width.
Result<ValueRef> decode_for_compare(const uint8_t* p, size_t avail, uint64_t st) {
  static const char* const kShort[8] = {nullptr,
                                        "Invalid UInt8 value",
                                        "Invalid BEInt16 value",
                                        "Invalid BEInt24 value",
                                        "Invalid BEInt32 value",
                                        "Invalid BEInt48 value",
                                        "Invalid BEInt64 value",
                                        "Invalid BEFloat64 value"};
  switch (st) {
    case 0: return ValueRef::null();
    case 8: return ValueRef::integer(0);
    case 9: return ValueRef::integer(1);
    case 10:
    case 11: return Err(TolveError::corrupt("Invalid serial type: " + std::to_string(st)));
    default: break;
  }
  uint64_t need = serial_type_content_size(st);
  if (st <= 7) {
    if (avail < need) return Err(TolveError::corrupt(kShort[st]));
    if (st == 7) return ValueRef::real(std::bit_cast<double>(static_cast<uint64_t>(read_be_int(p, 8))));
    return ValueRef::integer(read_be_int(p, need));
  }
  if (avail < need) {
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
    if (c != 0) return apply_order(c, key_info[i].sort_order);
  }
  if (n == key_info.size() || left.size() == right.size()) return std::weak_ordering::equivalent;
  return left.size() < right.size() ? std::weak_ordering::less : std::weak_ordering::greater;
}

Result<std::weak_ordering> compare_records_generic(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                   std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker,
                                                   size_t first_col) {
  if (payload.empty()) return std::weak_ordering::less;
  Head head = QTRY(read_head(payload));
  const uint8_t* h = payload.data() + head.hs_len;
  // A header size below its own varint leaves no serial types.
  const uint8_t* h_end = payload.data() + std::max<uint64_t>(head.header_size, head.hs_len);
  const uint8_t* body = payload.data() + std::max<uint64_t>(head.header_size, head.hs_len);
  const size_t body_len = static_cast<size_t>(payload.data() + payload.size() - body);
  const size_t n = std::min(key.size(), key_info.size());
  uint64_t offset = 0;
  for (size_t i = 0;; ++i) {
    if (i >= n || h >= h_end) return tie_breaker;
    auto st = decode_varint(h, static_cast<size_t>(h_end - h));
    if (st.len == 0) return Err(invalid_varint());
    h += st.len;
    if (i < first_col) {
      uint64_t sz = serial_type_content_size(st.value);
      offset = offset + sz < offset ? UINT64_MAX : offset + sz;
      continue;
    }
    size_t avail = offset <= body_len ? body_len - static_cast<size_t>(offset) : 0;
    const uint8_t* at = body + (offset <= body_len ? offset : body_len);
    ValueRef v = QTRY(decode_for_compare(at, avail, st.value));
    offset += serial_type_content_size(st.value);
    auto c = compare_immutable_single(v, key[i], key_info[i].collation);
    if (c != 0) return apply_order(c, key_info[i].sort_order);
  }
}

const char* debug(RecordCompare c) {
  switch (c) {
    case RecordCompare::Int: return "Int";
    case RecordCompare::String: return "String";
    case RecordCompare::Generic: return "Generic";
  }
  return "";
}

RecordCompare find_compare(std::span<const ValueRef> key, const IndexInfo& index) {
  if (key.empty() || index.num_cols > 13) return RecordCompare::Generic;
  if (key[0].is_integer()) return RecordCompare::Int;
  if (key[0].is_text() && !index.key_info.empty() && index.key_info[0].collation.kind == CollationSeq::Kind::Binary) {
    return RecordCompare::String;
  }
  return RecordCompare::Generic;
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, std::span<const uint8_t> payload,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker) {
  if (strategy == RecordCompare::Generic || payload.size() < 2) {
    return compare_records_generic(payload, key, key_info, tie_breaker);
  }
  // The fast paths read the first key value; without one the generic path answers.
  if (key.empty() || key_info.empty()) return compare_records_generic(payload, key, key_info, tie_breaker);
  Head head = QTRY(read_head(payload));
  if (head.header_size <= head.hs_len) return compare_records_generic(payload, key, key_info, tie_breaker);
  auto st = decode_varint(payload.data() + head.hs_len, static_cast<size_t>(head.header_size - head.hs_len));
  if (st.len == 0) return Err(invalid_varint());
  const uint8_t* body = payload.data() + head.header_size;
  const size_t body_len = payload.size() - static_cast<size_t>(head.header_size);
  std::weak_ordering c = std::weak_ordering::equivalent;
  if (strategy == RecordCompare::Int) {
    if (!storage::serial_type_is_int(st.value) || !key[0].is_integer()) {
      return compare_records_generic(payload, key, key_info, tie_breaker);
    }
    int64_t v;
    if (st.value == 8 || st.value == 9) {
      v = st.value == 9 ? 1 : 0;
    } else {
      static const char* const kShort[7] = {nullptr,
                                            "Invalid 1-byte int",
                                            "Invalid 2-byte int",
                                            "Invalid 3-byte int",
                                            "Invalid 4-byte int",
                                            "Invalid 6-byte int",
                                            "Invalid 8-byte int"};
      size_t need = serial_type_content_size(st.value);
      if (body_len < need) return Err(TolveError::corrupt(kShort[st.value]));
      v = read_be_int(body, need);
    }
    int64_t k = key[0].as_integer();
    c = v < k ? std::weak_ordering::less : (v > k ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  } else {
    if (!storage::serial_type_is_text(st.value) || !key[0].is_text()) {
      return compare_records_generic(payload, key, key_info, tie_breaker);
    }
    uint64_t need = serial_type_content_size(st.value);
    if (body_len < need) {
      return Err(TolveError::corrupt("Invalid String value, length " + std::to_string(body_len) +
                                     " < expected length " + std::to_string(need)));
    }
    c = types::compare_bytes(std::string_view(reinterpret_cast<const char*>(body), need), key[0].as_text());
  }
  if (c != 0) return apply_order(c, key_info[0].sort_order);
  if (key.size() == 1) return tie_breaker;
  return compare_records_generic(payload, key, key_info, tie_breaker, 1);
}

Result<std::weak_ordering> compare_record(RecordCompare strategy, const ImmutableRecord& record,
                                          std::span<const ValueRef> key, std::span<const KeyInfo> key_info,
                                          std::weak_ordering tie_breaker) {
  return compare_record(strategy, record.get_payload(), key, key_info, tie_breaker);
}

}  // namespace quarn_core
