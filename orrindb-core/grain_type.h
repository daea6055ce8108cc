#pragma once
// The eleven grain types. The order is fixed: a type's value is its index in
// the registry, and its binary code in a grain blob is the index plus one.
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace orrindb_core {

enum class GrainType : uint8_t {
  Fact,
  Event,
  State,
  Workflow,
  Tool,
  Observation,
  Goal,
  Reasoning,
  Consensus,
  Consent,
  Skill,
};
inline constexpr int kGrainTypeCount = 11;

// The singular name ("fact", "event", ...), a static text.
std::string_view as_str(GrainType t);
// The name with its first letter in upper case ("Fact", ...).
std::string_view debug_text(GrainType t);
// Writes the debug text.
std::ostream& operator<<(std::ostream& os, GrainType t);

}  // namespace orrindb_core
