#pragma once
// Relation categories and the system's own relation vocabulary (mg:...).
#include <optional>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/errors.h"

namespace orrindb_cal {

enum class RelationCategory : uint8_t {
  Preference, Knowledge, Permission, Interaction, Agency, Lifecycle, Observation, Consensus, Workflow,
};

// RelationCategory::parse: the nine category words, ASCII case folded.
std::optional<RelationCategory> parse_relation_category(std::string_view word);

// Every relation of the category, each followed by its name without mg:, in
// the vocabulary's order.
std::vector<std::string_view> expand_category_enum(RelationCategory c);

// CAL-W001 for a relation spelled with mg: that is not one of the 24 known
// relations (compared byte for byte); nothing otherwise.
std::optional<CalWarning> validate_relation(std::string_view relation);

}  // namespace orrindb_cal
