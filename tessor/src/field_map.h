#pragma once
// A grain record's fields: text keys to JSON values, iterated in ascending
// byte order of the keys, each key once. Kept as one sorted array rather
// than a tree: a read of a hundred thousand grains then allocates one block
// per record instead of one node per field, and a record is a third smaller.
// Lookups are binary searches; an insert shifts the entries after it, which
// suits records that are built once and read many times.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessor/src/json_value.h"

namespace tessor {

class FieldMap {
 public:
  using value_type = std::pair<std::string, Json>;
  using Entries = std::vector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  FieldMap() = default;
  // From a JSON object's members (already in key order).
  FieldMap(const JsonMap& members);  // NOLINT(google-explicit-constructor): a record's fields are an object
  FieldMap(JsonMap&& members);       // NOLINT(google-explicit-constructor)
  // As a map would take the list: a repeated key keeps its first value.
  FieldMap(std::initializer_list<value_type> entries);
  // Entries in any order; a repeated key keeps its last value, as a decoder
  // assigning member after member would.
  static FieldMap from_entries(Entries entries);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value under `key`; std::out_of_range when there is none, as the
  // map's `at` (callers look up keys they know are there).
  const Json& at(std::string_view key) const;
  // The value under `key`, a null value inserted when there is none.
  Json& operator[](std::string_view key);
  void insert_or_assign(std::string_view key, Json value);

  JsonMap to_map() const;

  bool operator==(const FieldMap&) const = default;

 private:
  Entries entries_;
};

}  // namespace tessor
