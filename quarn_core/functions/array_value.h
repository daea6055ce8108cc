#pragma once
// Array values. A stored array is a blob holding one record in the SQLite
// record format, one column per element (the empty array is the blob 01);
// nested arrays are blob elements. The text form is a one-level brace list
// such as {1,"a b",NULL}. Stored arrays are untrusted bytes: every reader
// checks the header and the bodies and reports Corrupt, never reads past
// the blob.
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// Walks the serial types of a record header. Opening checks the header
// length ("Invalid varint", "Payload too small for indicated header size").
class RecordHeader {
 public:
  static Result<RecordHeader> open(std::span<const uint8_t> record);
  // The next serial type; nothing after the last; Corrupt "Invalid varint"
  // for a serial type cut off by the end of the header.
  Result<std::optional<uint64_t>> next();
  // Where the bodies begin.
  size_t body_start() const { return header_end_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  size_t header_end_ = 0;
};

// Calls `visit` with each element of a stored array in order until it
// returns true. False when the array does not decode as far as the walk
// went.
bool visit_stored_elements(std::span<const uint8_t> blob, const std::function<bool(const ValueRef&)>& visit);

// Encodes the values as one record blob; fails only with OutOfMemory.
Result<Value> values_to_record_blob(std::span<const Value> values);
Result<std::vector<Value>> array_values_from_blob(std::span<const uint8_t> blob);
// Nothing when the text is not an array in the text form.
std::optional<std::vector<Value>> parse_text_array(std::string_view text);
// The text form of a stored array (the ArrayDecode instruction).
Result<std::string> format_text_array(std::span<const uint8_t> blob);
// A value read as an array: a blob that decodes, or a text in the text
// form. Nothing for anything else (NULL, numbers, unreadable values).
std::optional<std::vector<Value>> read_array(const ValueRef& v);

// Element `index` (from 1) of a stored array, the others skipped by their
// serial types; NULL for an index outside the array and for any damage on
// the way. A text element that is not valid UTF-8 comes back as a blob.
Value array_element(std::span<const uint8_t> blob, int64_t index);

// The element count; nothing when the value is not an array. A stored
// array's header alone is read.
std::optional<int64_t> compute_array_length(const ValueRef& v);
// The length of a dimension, measured through the first element of each
// level; nothing for a dimension below 1.
std::optional<int64_t> compute_array_length_at_dim(const ValueRef& v, int64_t dim);

// The order of two stored arrays: element by element under the value
// order, then the shorter first.
Result<std::weak_ordering> compare_arrays(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quarn_core::functions
