#include "tessor/src/field_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tessor {

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  auto it = std::lower_bound(begin(), end(), key, [](const value_type& e, std::string_view k) { return e.first < k; });
  return it != end() && it->first == key ? it : end();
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

bool operator==(const FieldMap& a, const FieldMap& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace tessor
