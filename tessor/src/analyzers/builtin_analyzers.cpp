/*
 * Builds the list of analyzers by constructing each one anew, so every call hands its caller
 * separate instances to own; the order of the push_back calls is the run order.
 */
#include "tessor/src/analyzers/builtin_analyzers.h"

#include "tessor/src/analyzers/contradiction_sweep.h"
#include "tessor/src/analyzers/duplicate_sweep.h"
#include "tessor/src/analyzers/skill_goal.h"
#include "tessor/src/analyzers/staleness.h"
#include "tessor/src/analyzers/telemetry_analyzers.h"
#include "tessor/src/analyzers/tool_failure.h"

namespace tessor::analyzers {

AnalyzerList builtin_analyzers() {
  // Filled by push_back because an initializer list would have to copy its elements, which
  // unique_ptr does not allow.
  AnalyzerList list;
  list.push_back(std::make_unique<ToolFailureClustering>());
  list.push_back(std::make_unique<DuplicateSweep>());
  list.push_back(std::make_unique<ContradictionSweep>());
  list.push_back(std::make_unique<ForkSurfacing>());
  list.push_back(std::make_unique<Staleness>());
  list.push_back(std::make_unique<SkillStall>());
  list.push_back(std::make_unique<GoalStagnation>());
  list.push_back(std::make_unique<ColdGrains>());
  list.push_back(std::make_unique<CoverageGap>());
  list.push_back(std::make_unique<BudgetPressure>());
  list.push_back(std::make_unique<OutcomeReview>());
  return list;
}

}  // namespace tessor::analyzers
