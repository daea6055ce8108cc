/*
 * Enters a goal's fields in a grain map under compact keys and gives states and priorities their
 * lowercase names. Description and state are entered for every goal; the optional fields go
 * through the put helpers.
 */
#include "orrindb-core/goal.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

std::string_view as_str(GoalState s) {
  switch (s) {
    case GoalState::Active: return "active";
    case GoalState::Satisfied: return "satisfied";
    case GoalState::Failed: return "failed";
    case GoalState::Suspended: return "suspended";
  }
  return "active";
}

std::string_view as_str(Priority p) {
  switch (p) {
    case Priority::Critical: return "critical";
    case Priority::High: return "high";
    case Priority::Medium: return "medium";
    case Priority::Low: return "low";
  }
  // For a value outside the enumerators; unlike the fallback for states, this is not the first
  // enumerator.
  return "medium";
}

Goal::Goal(std::string d) : description(std::move(d)) {}

void Goal::write_fields(GrainMap& m) const {
  m.put(key("description")).text(description);
  // The names are ASCII literals, so they need no NFC step as the description does.
  m.put(key("goal_state")).ascii(as_str(goal_state));
  put_text(m, key("subject"), subject);
  put_text(m, key("object"), object);
  put_enum(m, key("priority"), priority);
  put_text(m, key("criteria"), criteria);
  put_texts(m, key("parent_goals"), parent_goals);
  put_text(m, key("state_reason"), state_reason);
  put_json(m, key("satisfaction_evidence"), satisfaction_evidence);
  put_f64(m, key("progress"), progress);
  put_text(m, key("delegate_to"), delegate_to);
  put_text(m, key("delegate_from"), delegate_from);
}

}  // namespace orrindb_core
