#include "orrindb-cal/src/grain_type_meta.h"

namespace orrindb_cal {

namespace {

using SV = std::string_view;

constexpr SV kFact[] = {"subject", "relation", "object", "confidence"};
constexpr SV kEvent[] = {"role", "session_id", "parent_message_id", "model_id", "content", "created_at", "stop_reason"};
constexpr SV kState[] = {"context", "plan", "checkpoint_data"};
constexpr SV kWorkflow[] = {"trigger", "node", "binding", "nodes", "edges", "bindings", "name", "retries"};
constexpr SV kTool[] = {"tool_name", "tool_phase", "is_error", "tool_call_id", "tool", "input", "duration_ms"};
constexpr SV kObservation[] = {"observer_id", "observer_type", "sensor", "value", "unit"};
constexpr SV kGoal[] = {"goal_state", "assigned_agent", "deadline", "depends_on", "title", "description", "parent_hash"};
constexpr SV kReasoning[] = {"reasoning_type", "premises", "conclusion"};
constexpr SV kConsensus[] = {"threshold", "agreement_count", "participating_observers"};
constexpr SV kConsent[] = {"consent_action", "purpose", "grantor_did", "grantee_did",
                           "expires_at",     "granted", "subject_did"};
constexpr SV kSkill[] = {"name",         "version",      "domain",        "holder_did",
                         "proficiency", "transferable", "practice_count", "last_practiced_at"};

constexpr GrainTypeMeta kRegistry[] = {
    {"fact", "facts", kFact, true},
    {"event", "events", kEvent, false},
    {"state", "states", kState, false},
    {"workflow", "workflows", kWorkflow, false},
    {"tool", "tools", kTool, false},
    {"observation", "observations", kObservation, true},
    {"goal", "goals", kGoal, true},
    {"reasoning", "reasonings", kReasoning, false},
    {"consensus", "consensuses", kConsensus, false},
    {"consent", "consents", kConsent, false},
    {"skill", "skills", kSkill, true},
};
static_assert(std::size(kRegistry) == kNoGrainType);

}  // namespace

std::span<const GrainTypeMeta> grain_type_registry() { return kRegistry; }

const GrainTypeMeta* grain_type_meta(uint8_t index) { return index < kNoGrainType ? &kRegistry[index] : nullptr; }

std::string addable_names() {
  std::string out;
  for (const auto& row : kRegistry) {
    if (!row.addable) continue;
    if (!out.empty()) out += ", ";
    out += row.singular;
  }
  return out;
}

bool is_type_specific_field(std::string_view field) {
  for (const auto& row : kRegistry)
    for (SV f : row.cal_fields)
      if (f == field) return true;
  return false;
}

}  // namespace orrindb_cal
