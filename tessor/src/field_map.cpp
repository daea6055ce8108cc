#include "tessor/src/field_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tessor {

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  if (!keys_) return end();
  const std::string_view* first = keys_->names;
  const std::string_view* last = first + keys_->size;
  const std::string_view* it = std::lower_bound(first, last, key);
  if (it == last || *it != key) return end();
  const auto at = static_cast<size_t>(it - first);
  return {it, values_ + at};
}

const FieldValue& FieldMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no field " + std::string(key));
  return it->second;
}

JsonMap FieldMap::to_map() const {
  JsonMap m;
  for (const auto& [k, v] : *this) m.emplace_hint(m.end(), std::string(k), v.to_json());
  return m;
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const auto x = *i;
    const auto y = *j;
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

}  // namespace tessor
