#pragma once
// One row or index key in the SQLite record format: a header-size varint,
// one serial-type varint per column, then the column contents. Readers
// decode in place and hand out ValueRef views into the payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {

// Functions over bare payload bytes (B-tree cells, multi-version rows).
namespace record {
using Bytes = std::span<const uint8_t>;

Result<ValueRef> value(Bytes payload, size_t idx);
std::optional<ValueRef> value_opt(Bytes payload, size_t idx);
Result<std::vector<ValueRef>> values(Bytes payload);
Result<std::vector<Value>> values_owned(Bytes payload);
Result<std::pair<ValueRef, ValueRef>> two_values(Bytes payload, size_t i, size_t j);
Result<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(Bytes payload, size_t i, size_t j, size_t k);
// Nothing for a record with no columns.
Result<std::optional<ValueRef>> last_value(Bytes payload);
Result<std::vector<ValueRef>> values_range(Bytes payload, size_t start, size_t end);
size_t column_count(Bytes payload);
Result<bool> contains_null(Bytes payload);

// Writes a record; the payload is allocated once, exactly sized.
Result<std::vector<uint8_t>> serialize(std::span<const ValueRef> values);
Result<std::vector<uint8_t>> serialize(std::span<const Value> values);
// Any other source of values (interpreter registers): `get(ctx, i)` gives
// value i and is called twice per value, once to size and once to write.
Result<std::vector<uint8_t>> serialize_from(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx);
}  // namespace record

// Walks the columns of a payload one by one.
class ValueIterator {
 public:
  // Validates the header size ("Payload too small for indicated header size").
  static Result<ValueIterator> create(std::span<const uint8_t> payload);
  // Nothing at the end, and after an error has been yielded.
  std::optional<Result<ValueRef>> next();
  // Skips n values without decoding them, then yields the next one.
  std::optional<Result<ValueRef>> nth(size_t n);
  // The number of serial types left in the header.
  size_t size_hint() const;
  size_t count() const { return size_hint(); }

 private:
  ValueIterator(const uint8_t* h, const uint8_t* he, const uint8_t* b, const uint8_t* be)
      : hdr_(h), hdr_end_(he), body_(b), body_end_(be) {}
  const uint8_t* hdr_;
  const uint8_t* hdr_end_;
  const uint8_t* body_;
  const uint8_t* body_end_;
  bool failed_ = false;
};

class ImmutableRecord {
 public:
  ImmutableRecord() = default;
  // An empty (invalidated) record with exactly that capacity.
  static Result<ImmutableRecord> create(size_t capacity);
  static Result<ImmutableRecord> from_values(std::span<const Value> values);
  static Result<ImmutableRecord> from_value_refs(std::span<const ValueRef> values);
  // From the interpreter's registers, or any other indexed source:
  // `get(ctx, i)` gives value i and is called twice per value.
  static Result<ImmutableRecord> from_registers(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx);
  static ImmutableRecord from_payload(std::vector<uint8_t> payload) {
    ImmutableRecord r;
    r.payload_ = std::move(payload);
    return r;
  }

  // Appends bytes (a cell's payload into an emptied reusable record).
  Result<void> start_serialization(std::span<const uint8_t> bytes);
  // Empties the payload, keeping its capacity; the record is invalidated.
  void invalidate() { payload_.clear(); }

  std::span<const uint8_t> get_payload() const { return payload_; }
  std::vector<uint8_t> into_payload() && { return std::move(payload_); }
  bool is_invalidated() const { return payload_.empty(); }
  size_t capacity() const { return payload_.capacity(); }
  // The payload as a blob value (what a register holding a record shows).
  ValueRef as_blob_ref() const { return ValueRef::blob(payload_); }

  Result<ValueRef> get_value(size_t idx) const { return record::value(payload_, idx); }
  std::optional<ValueRef> get_value_opt(size_t idx) const { return record::value_opt(payload_, idx); }
  Result<std::vector<ValueRef>> get_values() const { return record::values(payload_); }
  Result<std::pair<ValueRef, ValueRef>> get_two_values(size_t i, size_t j) const {
    return record::two_values(payload_, i, j);
  }
  Result<std::vector<ValueRef>> get_values_range(size_t start, size_t end) const {
    return record::values_range(payload_, start, end);
  }
  size_t column_count() const { return record::column_count(payload_); }
  Result<ValueIterator> iter() const { return ValueIterator::create(payload_); }

  // "ImmutableRecord { payload: [1, 2, ...] }", at most 20 bytes shown.
  std::string debug() const;

  friend bool operator==(const ImmutableRecord&, const ImmutableRecord&) = default;

 private:
  std::vector<uint8_t> payload_;
};

}  // namespace quarn_core
