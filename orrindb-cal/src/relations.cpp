/*
 * Serves a fixed table of relation names, each tied to one category, with lookups in both
 * directions. A category word becomes an enumerator, an enumerator expands to the names filed
 * under it, and a single name is checked for membership. All of it reads constant data, so the
 * calls share no mutable state and need no order.
 */
#include "orrindb-cal/src/relations.h"

#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

using RC = RelationCategory;

struct Relation {
  std::string_view name;
  RelationCategory category;
};

constexpr Relation kRelations[] = {
    {"mg:perceives", RC::Observation},    {"mg:state_at", RC::Observation},  {"mg:knows", RC::Knowledge},
    {"mg:infers", RC::Knowledge},         {"mg:learned", RC::Knowledge},     {"mg:owned_by", RC::Knowledge},
    {"mg:said", RC::Interaction},         {"mg:did", RC::Interaction},       {"mg:handed_off_to", RC::Interaction},
    {"mg:agrees_with", RC::Consensus},    {"mg:requires_steps", RC::Workflow}, {"mg:intends", RC::Lifecycle},
    {"mg:depends_on", RC::Lifecycle},     {"mg:permits", RC::Permission},    {"mg:revokes", RC::Permission},
    {"mg:prohibits", RC::Permission},     {"mg:requires", RC::Preference},   {"mg:prefers", RC::Preference},
    {"mg:avoids", RC::Preference},        {"mg:dislikes", RC::Preference},   {"mg:delegates_to", RC::Agency},
    {"mg:has_capability", RC::Agency},    {"mg:assigned_to", RC::Agency},    {"mg:capable_of", RC::Agency},
};

// Indexed by enumerator value: the order must match RelationCategory, since parsing casts the
// position back. "consensus" sits at 7, as Consensus does.
constexpr std::string_view kCategoryWords[] = {"preference", "knowledge", "permission", "interaction", "agency",
                                               "lifecycle",  "observation", "consensus", "workflow"};

}  // namespace

std::optional<RelationCategory> parse_relation_category(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (int i = 0; i < 9; ++i)
    if (w == kCategoryWords[i]) return static_cast<RelationCategory>(i);
  return std::nullopt;
}

std::vector<std::string_view> expand_category_enum(RelationCategory c) {
  std::vector<std::string_view> out;
  for (const Relation& r : kRelations) {
    if (r.category != c) continue;
    out.push_back(r.name);
    // Drops the three bytes of "mg:", so Consensus yields "mg:agrees_with", then "agrees_with";
    // both views point into string literals and stay valid.
    out.push_back(r.name.substr(3));
  }
  return out;
}

std::optional<CalWarning> validate_relation(std::string_view relation) {
  // Names shorter than three bytes simply compare unequal here, and "MG:knows" passes without a
  // warning.
  if (relation.substr(0, 3) != "mg:") return std::nullopt;
  for (const Relation& r : kRelations)
    if (r.name == relation) return std::nullopt;
  return CalWarning::unknown_relation(std::string(relation));
}

}  // namespace orrindb_cal
