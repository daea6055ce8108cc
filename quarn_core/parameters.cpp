#include "quarn_core/parameters.h"

namespace quarn_core {

void Parameters::push_index(size_t index) {
  if (!present.insert(index).second) return;
  list.push_back(Parameter{"", index});
  if (index >= next_index) next_index = index + 1;
}

std::string Parameters::name_of(size_t index) const {
  auto it = index_to_name.find(index);
  return it == index_to_name.end() ? std::string() : it->second;
}

size_t Parameters::index_of(const std::string& name) const {
  auto it = name_to_index.find(name);
  return it == name_to_index.end() ? 0 : it->second;
}

}  // namespace quarn_core
