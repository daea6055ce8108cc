#pragma once
// Staleness, fork surfacing and outcome review: three small analyzers that
// propose forgetting expired grains, merging forked entities and reverting
// applied recommendations whose metric regressed.
#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class Staleness : public BuiltinAnalyzerBase {
 public:
  Staleness() : BuiltinAnalyzerBase(BuiltinAnalyzer::Staleness) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

class ForkSurfacing : public BuiltinAnalyzerBase {
 public:
  ForkSurfacing() : BuiltinAnalyzerBase(BuiltinAnalyzer::ForkSurfacing) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

class OutcomeReview : public BuiltinAnalyzerBase {
 public:
  OutcomeReview() : BuiltinAnalyzerBase(BuiltinAnalyzer::OutcomeReview) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

}  // namespace tessor::analyzers
