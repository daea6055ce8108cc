/*
 * Builds a grain's map payload in key order from values put in any order. Values are appended to
 * one buffer, while entries sorted by key mark their byte ranges. Each put is followed by writing
 * one value through the returned writer; payload_size must run before write_payload, since it
 * closes the last range. Non-finite numbers and too deep nesting set a flag and do not stop the
 * writing.
 */
#include "orrindb-core/grain_map.h"

#include <cmath>

#include "orrindb-core/field_map.h"
#include "orrindb-core/nfc.h"

namespace orrindb_core {

void ValueWriter::f64(double v) {
  if (!std::isfinite(v)) non_finite_ = true;
  w_.f64(v);
}

void ValueWriter::text(std::string_view s) {
  // Different spellings of the same text must give the same bytes: e followed by U+0301 is stored
  // as U+00E9.
  if (is_nfc(s)) {
    w_.str(s);
  } else {
    w_.str(to_nfc(s));
  }
}

void ValueWriter::text_list(std::span<const std::string> items) {
  w_.array_header(items.size());
  for (const auto& s : items) text(s);
}

namespace {

// The NFC form of an object key: a view of the key itself when it is NFC
// already, else of `owned`.
std::string_view nfc_key(const std::string& key, std::string& owned) {
  if (is_nfc(key)) return key;
  owned = to_nfc(key);
  return owned;
}

}  // namespace

void ValueWriter::json_at(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: w_.nil(); return;
    case Json::value_t::boolean: w_.boolean(*v.get_ptr<const Json::boolean_t*>()); return;
    case Json::value_t::number_integer: w_.sint(*v.get_ptr<const Json::number_integer_t*>()); return;
    case Json::value_t::number_unsigned: w_.uint(*v.get_ptr<const Json::number_unsigned_t*>()); return;
    case Json::value_t::number_float: f64(*v.get_ptr<const Json::number_float_t*>()); return;
    case Json::value_t::string: text(*v.get_ptr<const Json::string_t*>()); return;
    case Json::value_t::binary: {
      const auto& b = *v.get_ptr<const Json::binary_t*>();
      w_.bin(std::span<const uint8_t>(b.data(), b.size()));
      return;
    }
    case Json::value_t::array: {
      // An enclosing array or map has already counted this element, so a nil takes its place and
      // keeps the output well formed; the flag records the loss.
      if (depth >= kMaxJsonDepth) {
        too_deep_ = true;
        w_.nil();
        return;
      }
      const auto& a = *v.get_ptr<const Json::array_t*>();
      w_.array_header(a.size());
      for (const auto& e : a) json_at(e, depth + 1);
      return;
    }
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) {
        too_deep_ = true;
        w_.nil();
        return;
      }
      const auto& o = *v.get_ptr<const Json::object_t*>();
      // The object iterates in the order of its raw keys. Normalizing can change that order, so it
      // is relied on only when every key is NFC already.
      bool in_order = std::all_of(o.begin(), o.end(), [](const auto& kv) { return is_nfc(kv.first); });
      sorted_map(
          o, o.size(), in_order, [](const auto& kv, std::string& owned) { return nfc_key(kv.first, owned); },
          [&](const auto& kv) { json_at(kv.second, depth + 1); });
      return;
    }
  }
}

void ValueWriter::context(const Json& v) {
  if (!v.is_object()) return json_at(v, 0);
  const auto& o = *v.get_ptr<const Json::object_t*>();
  // Compacting can reorder keys: category sorts before confidence, but their compact keys cat and
  // c sort the other way. Values start at depth 1 because the object itself is depth 0.
  sorted_map(
      o, o.size(), false,
      [](const auto& kv, std::string& owned) { return compact_field(nfc_key(kv.first, owned)); },
      [&](const auto& kv) { json_at(kv.second, 1); });
}

void GrainMap::close_open() {
  if (open_ != SIZE_MAX) entries_[open_].end = values_.size();
  open_ = SIZE_MAX;
}

ValueWriter& GrainMap::put(std::string_view key) {
  // Must come first: an insertion shifts the entries, and open_ is an index into them.
  close_open();
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // Putting o after s inserts it at index 0, though its bytes follow those of s in the buffer. A
  // key put again gets a new range, and its old bytes stay out of the payload.
  if (it == entries_.end() || it->key != key) it = entries_.insert(it, Entry{key, 0, 0});
  it->begin = values_.size();
  open_ = static_cast<size_t>(it - entries_.begin());
  return vw_;
}

ValueWriter& GrainMap::put_owned(std::string key) {
  // Entries hold views of their keys, so the string is stored in the map before put sees it.
  return put(owned_keys_.emplace_front(std::move(key)));
}

bool GrainMap::contains(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key;
}

size_t GrainMap::payload_size() {
  close_open();
  size_t n = MsgpackWriter::map_header_size(entries_.size());
  for (const auto& e : entries_) n += MsgpackWriter::str_header_size(e.key.size()) + e.key.size() + (e.end - e.begin);
  return n;
}

void GrainMap::write_payload(uint8_t* p) const {
  p = MsgpackWriter::put_map_header(p, entries_.size());
  for (const auto& e : entries_) {
    p = MsgpackWriter::put_str_header(p, e.key.size());
    p = std::copy(e.key.begin(), e.key.end(), p);
    p = std::copy(values_.begin() + static_cast<ptrdiff_t>(e.begin), values_.begin() + static_cast<ptrdiff_t>(e.end), p);
  }
}

}  // namespace orrindb_core
