/*
 * Holds a goal as a plain value with a required description, a state that starts as active, and
 * optional details. The Grain base reads the type from kType, and write_fields supplies the map
 * entries.
 */
#pragma once
// An objective and its progress.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain.h"

namespace orrindb_core {

// Stored by the name as_str gives, not by number: reordering the enumerators leaves blobs alone,
// changing a name does not.
enum class GoalState : uint8_t { Active, Satisfied, Failed, Suspended };
enum class Priority : uint8_t { Critical, High, Medium, Low };
std::string_view as_str(GoalState s);
std::string_view as_str(Priority p);

class Goal final : public Grain<Goal> {
 public:
  static constexpr GrainType kType = GrainType::Goal;

  std::string description;
  GoalState goal_state = GoalState::Active;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<Priority> priority;
  std::optional<std::string> criteria;
  // Present but empty is stored as an empty list.
  std::optional<std::vector<std::string>> parent_goals;
  std::optional<std::string> state_reason;
  std::optional<Json> satisfaction_evidence;
  std::optional<double> progress;
  std::optional<std::string> delegate_to;
  std::optional<std::string> delegate_from;

  explicit Goal(std::string description);

  Goal& with_subject(std::string s) & { return set(subject, std::move(s)); }
  Goal& with_object(std::string o) & { return set(object, std::move(o)); }
  // Moves the goal out, so a chain begun on a temporary ends in a value and not in a dangling
  // reference.
  Goal with_subject(std::string s) && { return std::move(with_subject(std::move(s))); }
  Goal with_object(std::string o) && { return std::move(with_object(std::move(o))); }

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
