#pragma once
// The one buffer behind the records of a read: their hash and namespace
// texts, their field entries, the texts of their string fields and their
// array and object values. Filled by bump allocation in blocks that grow to
// a megabyte, so that a read of a hundred thousand grains makes a few dozen
// allocations where a record of owned strings made eight per grain, and
// frees them at once when the last record lets go of the buffer.
//
// Keys are interned: a read of many grains of one kind holds each field
// name once rather than once per grain. What the buffer hands out stays
// where it is until the buffer is destroyed.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessor/src/field_map.h"
#include "tessor/src/field_value.h"
#include "tessor/src/json_value.h"

namespace tessor {

class RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer();

  // A copy of `s` kept by the buffer.
  std::string_view text(std::string_view s);
  // `n` bytes of text for the caller to fill.
  char* chars(size_t n);
  // A field value: scalars inline, texts copied, arrays and objects kept.
  FieldValue value(const Json& v);
  FieldValue value(Json&& v);

  // The members of a JSON object (already in key order) as fields.
  FieldMap fields(const JsonMap& members);
  // Entries in any order (a decoder's list in blob order): sorted by key,
  // a repeated key keeping its last value, as a decoder assigning member
  // after member would. The values are moved from.
  FieldMap fields(std::vector<std::pair<std::string, Json>>&& entries);

  // Fields built in place, for a reader that decodes straight into the
  // buffer: `n` values to fill with the value makers, in key order, made
  // the record's fields with their keys by fields(keys, values).
  FieldValue* values(size_t n);
  // Room for one record built in place: `n` values (null) and `text_bytes`
  // bytes of text for the caller to fill, in one piece.
  struct RecordSpace {
    FieldValue* values;
    char* texts;
  };
  RecordSpace record_space(size_t n, size_t text_bytes);
  // `keys` sorted bytewise, each once, one per value; their texts kept by
  // this buffer (key()) or living as long as it does. The list is kept
  // once for the records of one shape (as far as its cache of lists holds).
  FieldMap fields(std::span<const std::string_view> keys, const FieldValue* values);
  // A field name kept once per buffer (as far as its cache of names holds).
  std::string_view key(std::string_view k);
  // A string value, its text copied.
  FieldValue string(std::string_view s);

  // Bytes handed out so far (blocks' unused tails not counted).
  size_t used() const { return used_; }

 private:
  void* allocate(size_t n, size_t align);
  FieldValue keep(Json&& v);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t block_size_ = 0;
  size_t used_ = 0;
  std::vector<Json*> composites_;  // placed in the blocks; destroyed with the buffer
  std::array<std::string_view, 64> keys_{};  // a direct-mapped cache of interned keys
  std::array<const FieldKeys*, 16> shapes_{};  // a direct-mapped cache of key lists
};

}  // namespace tessor
