#pragma once
// A grain record's fields: text keys to field values, iterated in ascending
// byte order of the keys, each key once. A view over entries a
// RecordBuffer holds (one sorted array per record, built once, read many
// times); it owns nothing and is valid while that buffer lives.
#include <cstddef>
#include <string_view>
#include <utility>

#include "tessor/src/field_value.h"
#include "tessor/src/json_value.h"

namespace tessor {

class FieldMap {
 public:
  using value_type = std::pair<std::string_view, FieldValue>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  FieldMap() = default;
  // Entries already sorted by key, each key once (RecordBuffer makes them).
  FieldMap(const value_type* entries, size_t n) : entries_(entries), size_(n) {}

  const_iterator begin() const { return entries_; }
  const_iterator end() const { return entries_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value under `key`; std::out_of_range when there is none, as the
  // map's `at` (callers look up keys they know are there).
  const FieldValue& at(std::string_view key) const;

  JsonMap to_map() const;

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  const value_type* entries_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessor
