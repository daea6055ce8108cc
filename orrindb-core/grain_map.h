#pragma once
// The working map of one grain being written: root entries kept in ascending
// byte order of their keys, each value already encoded. Inserting a key that
// is present replaces its value. Values are written through a ValueWriter,
// which brings texts to NFC, converts JSON and notes (rather than stops at) a
// non-finite float or JSON nested too deep, so that the caller can report the
// failures in a fixed order once the map is complete.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/msgpack_writer.h"

namespace orrindb_core {

// Containers one JSON value may open below the place it is written at; more is
// refused before the walk goes deeper, so no input can exhaust the stack.
inline constexpr int kMaxJsonDepth = 255;

class ValueWriter {
 public:
  explicit ValueWriter(std::vector<uint8_t>& out) : w_(out) {}

  void nil() { w_.nil(); }
  void boolean(bool b) { w_.boolean(b); }
  void uint(uint64_t v) { w_.uint(v); }
  void sint(int64_t v) { w_.sint(v); }
  void f64(double v);
  // A text in NFC.
  void text(std::string_view s);
  // A key or text known to be ASCII and in NFC already.
  void ascii(std::string_view s) { w_.str(s); }
  // The key of the next entry of a map being written; returns the writer for
  // its value.
  ValueWriter& key(std::string_view k) {
    w_.str(k);
    return *this;
  }
  void bin(std::span<const uint8_t> b) { w_.bin(b); }
  void array(size_t n) { w_.array_header(n); }
  void map(size_t n) { w_.map_header(n); }
  void text_list(std::span<const std::string> items);
  // A JSON value: object keys in NFC (not compacted), entries ascending.
  void json(const Json& v) { json_at(v, 0); }
  // A grain context: an object's entry names are also compacted.
  void context(const Json& v);

  // Writes a map from (key, value) entries whose keys are taken through
  // `key_of(entry, owned)` (which may return a view into `owned`). Entries are
  // written in ascending key order; of entries whose keys end up equal the
  // later one wins. When `in_order` is set the caller promises the keys come
  // already ascending, unique and unchanged, and they are streamed.
  template <class Entries, class KeyOf, class WriteValue>
  void sorted_map(const Entries& entries, size_t n, bool in_order, KeyOf key_of, WriteValue write_value);

  bool non_finite() const { return non_finite_; }
  bool too_deep() const { return too_deep_; }

 private:
  void json_at(const Json& v, int depth);

  MsgpackWriter w_;
  bool non_finite_ = false;
  bool too_deep_ = false;
};

class GrainMap {
 public:
  // Encodes values into `values` (cleared first), a buffer the caller may reuse.
  // Room for the fields of any grain type at once: grown from empty, the
  // entries took four allocations a grain.
  explicit GrainMap(std::vector<uint8_t>& values) : values_(values), vw_(values) {
    values_.clear();
    entries_.reserve(kUsualFields);
  }
  GrainMap(const GrainMap&) = delete;
  GrainMap& operator=(const GrainMap&) = delete;

  // Starts the value stored under `key` (a static text, or one that outlives
  // the map); write exactly one value through the returned writer.
  ValueWriter& put(std::string_view key);
  // As put, for a key the map must keep.
  ValueWriter& put_owned(std::string key);
  bool contains(std::string_view key) const;

  // The root map's encoded size, and its bytes written into `dst`.
  size_t payload_size();
  void write_payload(uint8_t* dst) const;

  const ValueWriter& values() const { return vw_; }

 private:
  struct Entry {
    std::string_view key;
    size_t begin, end;
  };
  void close_open();

  std::vector<uint8_t>& values_;
  ValueWriter vw_;
  static constexpr size_t kUsualFields = 24;
  std::vector<Entry> entries_;
  // Node-based for the keys' stable addresses; unlike a deque it allocates
  // nothing while empty, as it is for every grain without a context map.
  std::forward_list<std::string> owned_keys_;
  size_t open_ = SIZE_MAX;
};

template <class Entries, class KeyOf, class WriteValue>
void ValueWriter::sorted_map(const Entries& entries, size_t n, bool in_order, KeyOf key_of,
                             WriteValue write_value) {
  if (in_order) {
    std::string unused;
    w_.map_header(n);
    for (const auto& e : entries) {
      w_.str(key_of(e, unused));
      write_value(e);
    }
    return;
  }
  struct Item {
    std::string_view key;
    const typename Entries::value_type* entry;
  };
  std::deque<std::string> owned;  // stable addresses for the views below
  std::vector<Item> items;
  items.reserve(n);
  for (const auto& e : entries) {
    owned.emplace_back();
    items.push_back({key_of(e, owned.back()), &e});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].key == items[i].key) continue;  // a later one wins
    items[kept++] = items[i];
  }
  w_.map_header(kept);
  for (size_t i = 0; i < kept; ++i) {
    w_.str(items[i].key);
    write_value(*items[i].entry);
  }
}

}  // namespace orrindb_core
