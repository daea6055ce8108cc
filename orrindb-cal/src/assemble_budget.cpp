/*
 * Turns one token total into a limit for each source and keeps the leading grains that fit it.
 * fill_budget gets the shares from allocate_budget, then walks the sources in order, charging each
 * grain its estimated cost against both the source's share and a common remainder. That remainder
 * can only lower a later limit: tokens a source leaves unspent do not raise another source's
 * share.
 */
#include "orrindb-cal/src/assemble_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "orrindb-cal/src/json_text.h"

namespace orrindb_cal {

namespace {

uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// weight × total, halves away from zero, negative and NaN as 0.
uint32_t share_of(double weight, uint32_t total) {
  const double v = std::round(weight * static_cast<double>(total));
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(v > 0)) return 0;
  // Converting a double outside the range of uint32_t is undefined, so large values are caught
  // before the cast.
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

std::vector<double> default_weights(size_t n) {
  switch (n) {
    case 0: return {};
    case 1: return {1.0};
    case 2: return {0.65, 0.35};
    case 3: return {0.5, 0.3, 0.2};
    case 4: return {0.4, 0.28, 0.2, 0.12};
    default: break;
  }
  // For n = 5 the powers 1, 0.6, 0.36, 0.216 and 0.1296 sum to 2.3056, which gives weights of
  // about 0.434, 0.260, 0.156, 0.094 and 0.056.
  std::vector<double> w(n);
  double power = 1.0, sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    w[i] = power;
    sum += power;
    power *= 0.6;
  }
  for (double& x : w) x /= sum;
  return w;
}

std::map<std::string, uint32_t> allocate_budget(std::span<const std::string> labels, uint32_t total,
                                                const std::optional<std::vector<PrioritySpec>>& priority) {
  std::map<std::string, uint32_t> out;
  if (labels.empty()) return out;
  std::vector<double> weights;
  if (priority) {
    weights.reserve(labels.size());
    double sum = 0.0;
    for (const std::string& label : labels) {
      auto it = std::ranges::find(*priority, label, &PrioritySpec::label);
      weights.push_back(it == priority->end() ? 0.0 : it->weight);
      sum += weights.back();
    }
    // Weights 3 and 1 become 0.75 and 0.25, so a total of 4000 is shared as 3000 and 1000.
    if (sum > 0) {
      for (double& w : weights) w /= sum;
    } else {
      // An empty list makes the test below fall back to the default weights.
      weights.clear();
    }
  }
  if (weights.empty()) weights = default_weights(labels.size());
  // emplace keeps the first entry of a repeated label, so sources with the same label are each
  // held to the first one's share.
  for (size_t i = 0; i < labels.size(); ++i) out.emplace(labels[i], share_of(weights[i], total));
  return out;
}

uint32_t estimate_grain_tokens(const CalGrainResult& grain) {
  std::string text;
  append_json_value(text, grain.fields);
  // Integer division rounds down: 8 to 11 bytes cost 2 tokens.
  return text.size() > 7 ? saturate_u32(text.size() / 4) : 1;
}

BudgetFill fill_budget(std::vector<SourceGrains> sources, uint32_t total,
                       const std::optional<std::vector<PrioritySpec>>& priority) {
  std::vector<std::string> labels;
  labels.reserve(sources.size());
  for (const auto& s : sources) labels.push_back(s.label);
  const std::map<std::string, uint32_t> allocation = allocate_budget(labels, total, priority);

  BudgetFill out;
  out.sources.reserve(sources.size());
  uint64_t remaining = total;
  uint64_t total_used = 0;
  const uint64_t n = sources.size();
  for (SourceGrains& source : sources) {
    auto share = allocation.find(source.label);
    const uint64_t limit = share != allocation.end() ? std::min<uint64_t>(share->second, remaining) : remaining / n;
    uint64_t used = 0;
    size_t taken = 0;
    for (const CalGrainResult& g : source.grains) {
      const uint64_t cost = estimate_grain_tokens(g);
      // With a limit of 100 and costs 60, 30, 20 and 5, the first two are kept (90); 20 does not
      // fit and ends the walk, so the 5 is cut too.
      if (taken > 0 && used + cost > limit) break;
      used += cost;
      ++taken;
    }
    SourceMeta meta;
    meta.label = std::move(source.label);
    meta.grain_count = taken;
    meta.tokens_allocated = saturate_u32(limit);
    meta.tokens_used = saturate_u32(used);
    // Splits the list into the kept prefix and the omitted tail. The two ranges do not overlap, so
    // each grain is moved out exactly once.
    auto cut = source.grains.begin() + static_cast<std::ptrdiff_t>(taken);
    out.grains.insert(out.grains.end(), std::make_move_iterator(source.grains.begin()), std::make_move_iterator(cut));
    meta.omitted.assign(std::make_move_iterator(cut), std::make_move_iterator(source.grains.end()));
    out.overflowed = out.overflowed || !meta.omitted.empty();
    // The first grain may cost more than is left: with 10 remaining and a cost of 50, plain
    // unsigned subtraction would wrap.
    remaining = used > remaining ? 0 : remaining - used;
    total_used += meta.tokens_used;
    out.sources.push_back(std::move(meta));
  }
  out.total_tokens = saturate_u32(total_used);
  return out;
}

}  // namespace orrindb_cal
