#pragma once
// One constant row of facts per grain type: names, binary code, the fields a
// constructor needs, the fields the query language may name, the columns
// tabular output shows, and whether the query language may ADD the type.
// The single source of these facts: nothing here changes at run time.
#include <array>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include "orrindb-core/grain_type.h"

namespace orrindb_core {

struct GrainTypeMeta {
  std::string_view name;
  std::string_view plural;
  std::span<const std::string_view> required_fields;
  std::span<const std::string_view> cal_fields;
  std::span<const std::string_view> display_columns;
  uint8_t code;
  GrainType grain_type;
  bool addable;
};

// Indexed by the GrainType value.
extern const std::array<GrainTypeMeta, kGrainTypeCount> REGISTRY;

inline const GrainTypeMeta& meta(GrainType t) { return REGISTRY[static_cast<uint8_t>(t)]; }
inline uint8_t code_of(GrainType t) { return meta(t).code; }
// The type a blob's code byte names; codes outside 1-11 name none.
std::optional<GrainType> from_code(uint8_t code);

namespace registry {

// The type whose singular name is exactly `name` (case-sensitive, whole text).
std::optional<GrainType> from_str(std::string_view name);

// The names of the types that ADD may create, lazily, in registry order.
inline auto addable_names() {
  return REGISTRY | std::views::filter([](const GrainTypeMeta& m) { return m.addable; }) |
         std::views::transform([](const GrainTypeMeta& m) { return m.name; });
}

}  // namespace registry
}  // namespace orrindb_core
