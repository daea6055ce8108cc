#pragma once
// The token budget of a multi-source ASSEMBLE: how the budget is shared
// among the sources, what a grain costs, and the greedy fill that keeps a
// prefix of every source. Pure computation; the caller tells the store
// whether anything was cut.
//
// A grain's cost is an estimate from the length of its fields as compact
// JSON, not a tokenizer run, so the fill stays cheap: one serialization per
// grain looked at, and a source's walk stops at the first grain that does
// not fit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orrindb-cal/src/assemble_merge.h"
#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

// The budget of an ASSEMBLE without a BUDGET clause.
inline constexpr uint32_t kDefaultAssembleBudget = 4000;

// n >= 1 weights summing to 1: fixed shares up to four sources, then
// 0.6^i normalised. Zero sources give none.
std::vector<double> default_weights(size_t n);

// Label to tokens. Weights: PRIORITY's (the first entry naming the label,
// 0 for a label it does not name) normalised by their sum, or the default
// weights when there is no PRIORITY or its weights sum to 0. Each share is
// weight × total rounded half away from zero; the shares need not add up to
// the total.
std::map<std::string, uint32_t> allocate_budget(std::span<const std::string> labels, uint32_t total,
                                                const std::optional<std::vector<PrioritySpec>>& priority);

// Compact JSON length of the grain's fields ÷ 4, or 1 up to 7 bytes: every
// grain costs at least one token.
uint32_t estimate_grain_tokens(const CalGrainResult& grain);

struct BudgetFill {
  std::vector<CalGrainResult> grains;  // the kept grains, source after source
  std::vector<SourceMeta> sources;     // one per source, in order, with its cut grains
  uint32_t total_tokens = 0;           // the sum of tokens_used
  bool overflowed = false;             // some source had grains cut
};

// Fills the sources in order, each against min(its share, what is left of
// the total). A source's first grain is always kept, even past its limit;
// after that, grains are kept while they fit. What is left never drops
// below 0, so once it is 0 every later source keeps its first grain only.
BudgetFill fill_budget(std::vector<SourceGrains> sources, uint32_t total,
                       const std::optional<std::vector<PrioritySpec>>& priority);

}  // namespace orrindb_cal
