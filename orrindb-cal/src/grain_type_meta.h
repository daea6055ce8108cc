#pragma once
// The grain type registry as CAL indexes it: a type by its position in the
// registry (fact .. skill, 0 to 10), and kNoGrainType (11) when a statement
// names no type.
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-core/registry.h"

namespace orrindb_cal {

using orrindb_core::GrainTypeMeta;

inline constexpr uint8_t kNoGrainType = orrindb_core::kGrainTypeCount;

// The row of a type index; nullptr for kNoGrainType and beyond.
inline const GrainTypeMeta* grain_type_meta(uint8_t index) {
  return index < kNoGrainType ? &orrindb_core::REGISTRY[index] : nullptr;
}
// The addable types' names in registry order, joined by ", ".
std::string addable_names();
// Whether some type lists `field` among its own CAL fields.
bool is_type_specific_field(std::string_view field);

}  // namespace orrindb_cal
