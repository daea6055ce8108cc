#pragma once
// A grain record's fields: text keys to field values, iterated in ascending
// byte order of the keys, each key once. A view over what a RecordBuffer
// holds, owning nothing and valid while that buffer lives.
//
// The keys and the values are kept apart: a record holds only its values
// (16 bytes each), and its keys are a key list the buffer keeps once for
// every record of the same shape (a read of many grains of one kind holds
// one list, where a list per record doubled each record's fields).
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "tessor/src/field_value.h"
#include "tessor/src/json_value.h"

namespace tessor {

// The keys of one or more records, sorted, each once.
struct FieldKeys {
  const std::string_view* names = nullptr;
  size_t size = 0;
};

class FieldMap {
 public:
  // A key and its value as the map's entries read: the value is the
  // record's own, so a pointer to it stays valid with the record.
  using value_type = std::pair<std::string_view, const FieldValue&>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    const_iterator(const std::string_view* key, const FieldValue* value) : key_(key), value_(value) {}

    value_type operator*() const { return {*key_, *value_}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++key_;
      ++value_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.value_ == b.value_; }

   private:
    const std::string_view* key_ = nullptr;
    const FieldValue* value_ = nullptr;
  };
  using iterator = const_iterator;

  FieldMap() = default;
  // `keys` sorted, each once, and one value per key (RecordBuffer makes
  // them); `keys` must outlive the map, as the values must.
  FieldMap(const FieldKeys* keys, const FieldValue* values) : keys_(keys), values_(values) {}

  const_iterator begin() const { return {keys_ ? keys_->names : nullptr, values_}; }
  const_iterator end() const { return {keys_ ? keys_->names + keys_->size : nullptr, values_ + size()}; }
  size_t size() const { return keys_ ? keys_->size : 0; }
  bool empty() const { return size() == 0; }

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value under `key`; std::out_of_range when there is none, as the
  // map's `at` (callers look up keys they know are there).
  const FieldValue& at(std::string_view key) const;

  // The key list, shared with the records of the same shape.
  const FieldKeys* keys() const { return keys_; }

  JsonMap to_map() const;

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  const FieldKeys* keys_ = nullptr;
  const FieldValue* values_ = nullptr;
};

}  // namespace tessor
