/*
 * Reads fields out of stored records and packs or unpacks tagged unions. Both readers open a
 * record header, step through its serial types and hand the matching body bytes to decode_column.
 * A wrong shape or variant gives NULL, while damage found in a record is passed up as an error
 * through QTRY.
 */
#include "quarn_core/functions/struct_union.h"

#include "quarn_core/functions/array_value.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/serial_type.h"

namespace quarn_core::functions {

namespace {

// One column of serial type `st` whose body starts at bytes[0].
Result<Value> decode_column(std::span<const uint8_t> bytes, uint64_t st) {
  if (serial_type_is_reserved(st)) return Err(TolveError::corrupt("Reserved serial type: " + std::to_string(st)));
  if (serial_type_is_text(st) && bytes.size() < serial_type_content_size(st)) {
    return Err(TolveError::corrupt("Invalid Text value"));
  }
  auto [v, n] = QTRY(read_value_serial_type(bytes, st));
  (void)n;
  // The result gets its own copy of the text, so it does not depend on the record's bytes staying
  // alive.
  if (v.is_text()) return Value::text(std::string(v.as_text()));
  return v.to_owned();
}

}  // namespace

Result<Value> struct_field(const ValueRef& src, uint64_t field_index) {
  if (!src.is_blob()) return Value();
  std::span<const uint8_t> rec = src.as_blob();
  RecordHeader h = QTRY(RecordHeader::open(rec));
  uint64_t skip = 0;
  // Each pass consumes one header entry, so the next h.next() yields the wanted field's type. With
  // earlier columns of 1 and 8 bytes, field 2 starts 9 bytes into the body.
  for (uint64_t i = 0; i < field_index; ++i) {
    auto st = QTRY(h.next());
    if (!st) return Value();
    if (serial_type_is_reserved(*st)) {
      return Err(TolveError::corrupt("Invalid serial type: " + std::to_string(*st)));
    }
    uint64_t n = serial_type_content_size(*st);
    // Saturates instead of wrapping, so huge sizes in a damaged header still fail the body check
    // below.
    skip = n > UINT64_MAX - skip ? UINT64_MAX : skip + n;
  }
  const uint64_t body = rec.size() - h.body_start();
  if (skip > body) return Err(TolveError::corrupt("Data section too small for indicated serial type size"));
  auto st = QTRY(h.next());
  if (!st) return Value();
  return decode_column(rec.subspan(h.body_start() + static_cast<size_t>(skip)), *st);
}

Result<Value> union_pack(uint8_t tag, const ValueRef& v) {
  auto bytes = QTRY(record::serialize(std::span<const ValueRef>(&v, 1)));
  Value::Blob out;
  out.reserve(bytes.size() + 1);
  out.push_back(tag);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return Value::blob(std::move(out));
}

Value union_tag(const ValueRef& src, std::span<const std::string> names) {
  if (!src.is_blob() || src.as_blob().empty()) return Value();
  uint8_t t = src.as_blob()[0];
  if (t >= names.size()) return Value();
  return Value::text(names[t]);
}

Result<Value> union_extract(const ValueRef& src, uint8_t expected_tag) {
  if (!src.is_blob()) return Value();
  std::span<const uint8_t> b = src.as_blob();
  // A tag byte alone leaves nothing to open as a record.
  if (b.size() < 2 || b[0] != expected_tag) return Value();
  std::span<const uint8_t> rec = b.subspan(1);
  RecordHeader h = QTRY(RecordHeader::open(rec));
  auto st = QTRY(h.next());
  if (!st) return Value();
  return decode_column(rec.subspan(h.body_start()), *st);
}

}  // namespace quarn_core::functions
