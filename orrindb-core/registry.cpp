/*
 * Holds the rows of the grain type table and the lookups over it. The rows view the constant
 * arrays below through spans, so they own nothing and stay valid as long as the program runs.
 * Lookups by type use the enum value as the index, from_code subtracts one from the stored byte,
 * and from_str narrows by name length before it compares. All of this rests on enumerators, rows
 * and codes sharing one order.
 */
#include "orrindb-core/registry.h"

#include <ostream>

namespace orrindb_core {

namespace {
using SV = std::string_view;

constexpr SV kFactRequired[] = {"subject", "relation", "object"};
constexpr SV kFactCal[] = {"subject", "relation", "object", "confidence"};
constexpr SV kFactDisplay[] = {"subject", "content", "confidence"};
constexpr SV kEventRequired[] = {"content"};
constexpr SV kEventCal[] = {"role", "session_id", "parent_message_id", "model_id", "content", "created_at",
                            "stop_reason"};
constexpr SV kEventDisplay[] = {"role", "time", "content"};
constexpr SV kStateCal[] = {"context", "plan", "checkpoint_data"};
constexpr SV kStateDisplay[] = {"context", "content"};
constexpr SV kWorkflowRequired[] = {"nodes"};
constexpr SV kWorkflowCal[] = {"trigger", "node", "binding", "nodes", "edges", "bindings", "name", "retries"};
constexpr SV kWorkflowDisplay[] = {"trigger", "content"};
constexpr SV kToolRequired[] = {"tool_name"};
constexpr SV kToolCal[] = {"tool_name", "tool_phase", "is_error", "tool_call_id", "tool", "input", "duration_ms"};
// Display columns are labels of their own and need not match the query fields: "phase" here stands
// beside "tool_phase" in kToolCal.
constexpr SV kToolDisplay[] = {"tool", "phase", "content"};
constexpr SV kObservationRequired[] = {"observer_id", "observer_type"};
constexpr SV kObservationCal[] = {"observer_id", "observer_type", "sensor", "value", "unit"};
constexpr SV kObservationDisplay[] = {"observer", "content"};
constexpr SV kGoalRequired[] = {"description"};
constexpr SV kGoalCal[] = {"goal_state", "assigned_agent", "deadline", "depends_on", "title", "description",
                           "parent_hash"};
constexpr SV kGoalDisplay[] = {"subject", "content", "state"};
constexpr SV kReasoningCal[] = {"reasoning_type", "premises", "conclusion"};
constexpr SV kReasoningDisplay[] = {"type", "content"};
constexpr SV kConsensusCal[] = {"threshold", "agreement_count", "participating_observers"};
constexpr SV kConsensusDisplay[] = {"threshold", "count", "content"};
constexpr SV kConsentRequired[] = {"subject_did"};
constexpr SV kConsentCal[] = {"consent_action", "purpose", "grantor_did", "grantee_did", "expires_at", "granted",
                              "subject_did"};
constexpr SV kConsentDisplay[] = {"grantor", "grantee", "action", "content"};
constexpr SV kSkillRequired[] = {"name", "description"};
constexpr SV kSkillCal[] = {"name", "version", "domain", "holder_did", "proficiency", "transferable",
                            "practice_count", "last_practiced_at"};
constexpr SV kSkillDisplay[] = {"name", "domain", "proficiency"};

// Shared by State, Reasoning and Consensus, which require no field; a loop over it runs zero
// times.
constexpr std::span<const SV> kNone{};

// Indexed by the enum value, as REGISTRY is, so a new type needs its name at the same position in
// both.
constexpr SV kDebug[] = {"Fact", "Event", "State", "Workflow", "Tool", "Observation",
                         "Goal", "Reasoning", "Consensus", "Consent", "Skill"};
}  // namespace

// The row at index i must describe the enumerator with value i and carry code i + 1: Tool sits at
// index 4 with code 5. Moving a row would rename types for as_str without any change to the enum.
// The last column is true for Fact, Observation, Goal and Skill, which is also the order
// addable_names yields them in.
const std::array<GrainTypeMeta, kGrainTypeCount> REGISTRY = {{
    {"fact", "facts", kFactRequired, kFactCal, kFactDisplay, 1, GrainType::Fact, true},
    {"event", "events", kEventRequired, kEventCal, kEventDisplay, 2, GrainType::Event, false},
    {"state", "states", kNone, kStateCal, kStateDisplay, 3, GrainType::State, false},
    {"workflow", "workflows", kWorkflowRequired, kWorkflowCal, kWorkflowDisplay, 4, GrainType::Workflow, false},
    {"tool", "tools", kToolRequired, kToolCal, kToolDisplay, 5, GrainType::Tool, false},
    {"observation", "observations", kObservationRequired, kObservationCal, kObservationDisplay, 6,
     GrainType::Observation, true},
    {"goal", "goals", kGoalRequired, kGoalCal, kGoalDisplay, 7, GrainType::Goal, true},
    {"reasoning", "reasonings", kNone, kReasoningCal, kReasoningDisplay, 8, GrainType::Reasoning, false},
    {"consensus", "consensuses", kNone, kConsensusCal, kConsensusDisplay, 9, GrainType::Consensus, false},
    {"consent", "consents", kConsentRequired, kConsentCal, kConsentDisplay, 10, GrainType::Consent, false},
    {"skill", "skills", kSkillRequired, kSkillCal, kSkillDisplay, 11, GrainType::Skill, true},
}};

// The index is not checked, so `t` must be a real enumerator; from_code and from_str return no
// others.
std::string_view as_str(GrainType t) { return REGISTRY[static_cast<uint8_t>(t)].name; }
std::string_view debug_text(GrainType t) { return kDebug[static_cast<uint8_t>(t)]; }
// Prints the capitalised name, not the lowercase one that grains store.
std::ostream& operator<<(std::ostream& os, GrainType t) { return os << debug_text(t); }

std::optional<GrainType> from_code(uint8_t code) {
  // Zero is turned away before the subtraction could wrap. Code 1 gives Fact, 11 gives Skill, and
  // 12 gives nothing.
  if (code < 1 || code > kGrainTypeCount) return std::nullopt;
  return static_cast<GrainType>(code - 1);
}

namespace registry {

std::optional<GrainType> from_str(std::string_view name) {
  // Compares with the name in the table, so the spelling is kept in one place.
  auto is = [&](GrainType t) -> std::optional<GrainType> {
    if (name == as_str(t)) return t;
    return std::nullopt;
  };
  // The length leaves at most three names to compare. A new or renamed type must be listed under
  // its exact length or it is never found: "consent" is tried only under 7 and "consensus" only
  // under 9. The plural "facts" lands under 5, matches none of the three names there and gives
  // nothing.
  switch (name.size()) {
    case 4:
      if (auto t = is(GrainType::Fact)) return t;
      if (auto t = is(GrainType::Tool)) return t;
      return is(GrainType::Goal);
    case 5:
      if (auto t = is(GrainType::Event)) return t;
      if (auto t = is(GrainType::State)) return t;
      return is(GrainType::Skill);
    case 7: return is(GrainType::Consent);
    case 8: return is(GrainType::Workflow);
    case 9:
      if (auto t = is(GrainType::Reasoning)) return t;
      return is(GrainType::Consensus);
    case 11: return is(GrainType::Observation);
    default: return std::nullopt;
  }
}

}  // namespace registry
}  // namespace orrindb_core
