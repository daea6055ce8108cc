#pragma once
// Duplicate sweep: exact duplicates among facts (same namespace, subject,
// relation and object up to case and surrounding white space) and near
// duplicates among observations (token-set Jaccard similarity), each group
// proposed for consolidation into its oldest member.
#include <optional>
#include <string_view>

#include "tessor/src/analyzers/analyzer_support.h"

namespace tessor::analyzers {

class DuplicateSweep : public BuiltinAnalyzerBase {
 public:
  DuplicateSweep() : BuiltinAnalyzerBase(BuiltinAnalyzer::DuplicateSweep) {}
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

  // The exact-duplicate drafts alone, in group order.
  static Result<std::vector<RecDraft>> exact_facts(const AnalyzeCtx& ctx);
};

// The observation text: the first of "body", "content", "text" that is a string.
std::optional<std::string_view> obs_text(const FieldMap& fields);

}  // namespace tessor::analyzers
