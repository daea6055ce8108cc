#pragma once
// Tool-failure clustering: groups the failed tool calls of a recent window by
// tool and failure signature, and for every group that is frequent enough and
// a large enough share of the tool's calls proposes a lesson fact.
#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class ToolFailureClustering : public BuiltinAnalyzerBase {
 public:
  ToolFailureClustering() : BuiltinAnalyzerBase(BuiltinAnalyzer::ToolFailure) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
};

}  // namespace tessor::analyzers
