/*
 * Answers two questions by walking the registry's rows on each call: which type names can be
 * added, and whether a field belongs to some type.
 */
#include "orrindb-cal/src/grain_type_meta.h"

#include <algorithm>

namespace orrindb_cal {

std::string addable_names() {
  std::string out;
  for (std::string_view name : orrindb_core::registry::addable_names()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_type_specific_field(std::string_view field) {
  return std::ranges::any_of(orrindb_core::REGISTRY,
                             [&](const GrainTypeMeta& row) { return std::ranges::find(row.cal_fields, field) != row.cal_fields.end(); });
}

}  // namespace orrindb_cal
