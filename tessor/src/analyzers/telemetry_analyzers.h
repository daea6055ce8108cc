#pragma once
// The usage-telemetry analyzers: facts recall never returns (cold grains),
// recurring questions that keep returning nothing (coverage gap), and context
// assembly that keeps overflowing its token budget (budget pressure). With no
// telemetry view they find nothing.
#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class ColdGrains : public BuiltinAnalyzerBase {
 public:
  ColdGrains() : BuiltinAnalyzerBase(BuiltinAnalyzer::ColdGrains) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

class CoverageGap : public BuiltinAnalyzerBase {
 public:
  CoverageGap() : BuiltinAnalyzerBase(BuiltinAnalyzer::CoverageGap) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

class BudgetPressure : public BuiltinAnalyzerBase {
 public:
  BudgetPressure() : BuiltinAnalyzerBase(BuiltinAnalyzer::BudgetPressure) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

}  // namespace tessor::analyzers
