#include "tessor/src/field_map.h"

#include <algorithm>
#include <stdexcept>

namespace tessor {

namespace {

bool key_less(const FieldMap::value_type& e, std::string_view key) { return std::string_view(e.first) < key; }

// Up to this many entries from_entries sorts by insertion.
constexpr size_t kInsertionSortMax = 32;

}  // namespace

FieldMap::FieldMap(const JsonMap& members) : entries_(members.begin(), members.end()) {}

FieldMap::FieldMap(JsonMap&& members) {
  entries_.reserve(members.size());
  while (!members.empty()) {
    auto node = members.extract(members.begin());
    entries_.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
}

FieldMap::FieldMap(std::initializer_list<value_type> entries) : entries_(entries) {
  std::stable_sort(entries_.begin(), entries_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                 entries_.end());
}

FieldMap FieldMap::from_entries(Entries entries) {
  FieldMap m;
  auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (entries.size() <= kInsertionSortMax) {
    // A grain's handful of fields: an insertion sort moves a few entries
    // where the stable sort would take a scratch block per record. Only a
    // strictly greater key moves past, so equal keys keep their order.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!by_key(entries[i], entries[i - 1])) continue;
      value_type moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && by_key(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }
  // Of equal keys, stable order left the last given last: keep that one.
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (std::next(it) != entries.end() && std::next(it)->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  entries.erase(out, entries.end());
  m.entries_ = std::move(entries);
  return m;
}

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

FieldMap::iterator FieldMap::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

const Json& FieldMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no field " + std::string(key));
  return it->second;
}

Json& FieldMap::operator[](std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (it == entries_.end() || it->first != key) it = entries_.emplace(it, std::string(key), Json());
  return it->second;
}

void FieldMap::insert_or_assign(std::string_view key, Json value) { (*this)[key] = std::move(value); }

JsonMap FieldMap::to_map() const {
  JsonMap m;
  for (const auto& [k, v] : entries_) m.emplace_hint(m.end(), k, v);
  return m;
}

}  // namespace tessor
