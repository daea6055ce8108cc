#pragma once
// Skill stall and goal stagnation: flag skills practised often without
// proficiency gain, and active goals that are old with little progress.
#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class SkillStall : public BuiltinAnalyzerBase {
 public:
  SkillStall() : BuiltinAnalyzerBase(BuiltinAnalyzer::SkillStall) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

class GoalStagnation : public BuiltinAnalyzerBase {
 public:
  GoalStagnation() : BuiltinAnalyzerBase(BuiltinAnalyzer::GoalStagnation) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

}  // namespace tessor::analyzers
