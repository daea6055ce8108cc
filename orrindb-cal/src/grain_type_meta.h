#pragma once
// The grain type registry as CAL sees it: per type, in the fixed registry
// order (fact .. skill, index 0 to 10), its singular and plural words, the
// fields CAL statements may name on it and whether ADD may create it. CAL
// uses index 11 for "no type named".
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orrindb_cal {

struct GrainTypeMeta {
  std::string_view singular;
  std::string_view plural;
  std::span<const std::string_view> cal_fields;
  bool addable = false;
};

inline constexpr uint8_t kNoGrainType = 11;

// The eleven rows in registry order.
std::span<const GrainTypeMeta> grain_type_registry();
// The row of a type index; nullptr for kNoGrainType and beyond.
const GrainTypeMeta* grain_type_meta(uint8_t index);
// The addable types' singular words in registry order, joined by ", ".
std::string addable_names();
// Whether some type lists `field` among its own CAL fields.
bool is_type_specific_field(std::string_view field);

}  // namespace orrindb_cal
