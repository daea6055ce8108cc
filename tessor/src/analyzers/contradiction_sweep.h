#pragma once
// Contradiction sweep: subjects holding more than one live value under a
// functional (single-valued) relation; proposes keeping the newest value.
#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class ContradictionSweep : public BuiltinAnalyzerBase {
 public:
  ContradictionSweep() : BuiltinAnalyzerBase(BuiltinAnalyzer::ContradictionSweep) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

}  // namespace tessor::analyzers
