#pragma once
// The manifests of the eleven built-in analyzers, in list order.
#include <cstdint>

#include "tessor/src/manifest.h"

namespace tessor {

enum class BuiltinAnalyzer : uint8_t {
  ToolFailure,
  DuplicateSweep,
  ContradictionSweep,
  ForkSurfacing,
  Staleness,
  SkillStall,
  GoalStagnation,
  ColdGrains,
  CoverageGap,
  BudgetPressure,
  OutcomeReview,
};
inline constexpr size_t kBuiltinAnalyzerCount = 11;

AnalyzerManifest builtin_manifest(BuiltinAnalyzer which);

}  // namespace tessor
