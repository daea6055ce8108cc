#pragma once
// One difference between the fields of two grains, as HISTORY ... DIFF
// reports it. The values are the grains' decoded field values.
#include <nlohmann/json.hpp>
#include <string>

namespace orrindb_cal {

struct FieldDiff {
  enum class Kind : uint8_t { Added, Removed, Changed };
  Kind kind = Kind::Added;
  std::string field;
  nlohmann::json value;  // Added, Removed; the old value of Changed
  nlohmann::json new_value;  // Changed
  friend bool operator==(const FieldDiff&, const FieldDiff&) = default;
};

}  // namespace orrindb_cal
