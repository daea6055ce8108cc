/*
 * Compares two sets of grain fields and lists what was added, removed or changed. The names of
 * both sides are sorted first, so the result does not depend on the order in which the maps
 * iterate. A field found on both sides goes through json_values_equal, which walks the two values
 * with a stack of its own instead of recursion.
 */
#include "orrindb-cal/src/field_diff.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace orrindb_cal {

using nlohmann::json;

bool json_values_equal(const json& a, const json& b) {
  // Values nest as deep as their parser allowed, so pairs wait on a stack.
  std::vector<std::pair<const json*, const json*>> stack{{&a, &b}};
  while (!stack.empty()) {
    // Copies the two pointers out before the pop, which destroys the pair they came from.
    auto [x, y] = stack.back();
    stack.pop_back();
    const bool x_int = x->is_number_integer();
    const bool y_int = y->is_number_integer();
    if (x_int && y_int) {
      // Signed and unsigned integers are one kind to a reader.
      if (x->is_number_unsigned() != y->is_number_unsigned()) {
        const json& u = x->is_number_unsigned() ? *x : *y;
        const json& i = x->is_number_unsigned() ? *y : *x;
        // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615 and
        // would match that unsigned value.
        if (i.get<int64_t>() < 0 || u.get<uint64_t>() != static_cast<uint64_t>(i.get<int64_t>())) return false;
      } else if (*x != *y) {
        return false;
      }
      continue;
    }
    // Integers had to be settled above, because nlohmann gives signed and unsigned numbers
    // different type tags and this test would call 5 and 5 unequal.
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      // With equal sizes, finding each key of x in y is enough to prove that the key sets are the
      // same.
      if (x->size() != y->size()) return false;
      for (auto it = x->begin(); it != x->end(); ++it) {
        auto other = y->find(it.key());
        if (other == y->end()) return false;
        stack.emplace_back(&*it, &*other);
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) stack.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

namespace {

// The views borrow the map's keys, so the map must outlive the list and stay unmodified while it
// is used.
std::vector<std::string_view> sorted_names(const orrindb_core::GrainFields& fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::vector<FieldDiff> diff_fields(const orrindb_core::GrainFields& source, const orrindb_core::GrainFields& target) {
  const auto source_names = sorted_names(source);
  const auto target_names = sorted_names(target);
  std::vector<FieldDiff> out;
  for (std::string_view name : target_names)
    if (auto it = source.find(name); it == source.end())
      out.push_back({FieldDiff::Kind::Added, std::string(name), target.find(name)->second, {}});
  for (std::string_view name : source_names)
    if (target.find(name) == target.end())
      out.push_back({FieldDiff::Kind::Removed, std::string(name), source.find(name)->second, {}});
  for (std::string_view name : source_names) {
    auto t = target.find(name);
    if (t == target.end()) continue;
    // This lookup cannot miss, since the name was taken from source itself.
    const json& old_value = source.find(name)->second;
    if (!json_values_equal(old_value, t->second))
      out.push_back({FieldDiff::Kind::Changed, std::string(name), old_value, t->second});
  }
  return out;
}

}  // namespace orrindb_cal
