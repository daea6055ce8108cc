#pragma once
// One difference between the fields of two grains, as HISTORY ... DIFF
// reports it. The values are the grains' decoded field values.
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "orrindb-core/deserialize.h"

namespace orrindb_cal {

struct FieldDiff {
  enum class Kind : uint8_t { Added, Removed, Changed };
  Kind kind = Kind::Added;
  std::string field;
  nlohmann::json value;  // Added, Removed; the old value of Changed
  nlohmann::json new_value;  // Changed
  friend bool operator==(const FieldDiff&, const FieldDiff&) = default;
};

// Equality of two stored values as DIFF sees it: the same JSON type with the
// same content, objects member by member whatever their order, arrays item
// by item. Unlike nlohmann's own ==, an integer never equals a float (1 and
// 1.0 were written differently, and the grain's hash tells them apart).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// The differences from `source` to `target`: fields only in the target
// (added), then only in the source (removed), then in both with unequal
// values (changed), each pass in ascending byte order of the names.
std::vector<FieldDiff> diff_fields(const orrindb_core::GrainFields& source, const orrindb_core::GrainFields& target);

}  // namespace orrindb_cal
