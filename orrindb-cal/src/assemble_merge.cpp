/*
 * Reduces the sources' grain lists in place, first by dropping repeated keys and then by cutting
 * long lists at their tail. Deduplication works in two passes: one marks the survivors while
 * string views of the keys are held, the other moves the survivors together once the views are
 * gone. A source that loses every grain stays in the list with its label.
 */
#include "orrindb-cal/src/assemble_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace orrindb_cal {

namespace {

// A grain's key under the rule's field: its text, "" when absent or not text.
std::string_view field_key(const CalGrainResult& g, const std::string& field) {
  if (!g.fields.is_object()) return {};
  auto it = g.fields.find(field);
  if (it == g.fields.end() || !it->is_string()) return {};
  // The view points into the grain's own JSON string, so it holds only while that grain is neither
  // moved nor changed.
  return it->get_ref<const std::string&>();
}

// Each source's rank, lower first.
std::vector<size_t> source_ranks(const std::vector<SourceGrains>& sources,
                                 const std::optional<std::vector<PrioritySpec>>& priority) {
  std::vector<size_t> ranks(sources.size());
  if (!priority) {
    for (size_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
    return ranks;
  }
  std::vector<const PrioritySpec*> order;
  order.reserve(priority->size());
  for (const auto& p : *priority) order.push_back(&p);
  std::ranges::stable_sort(order, [](const PrioritySpec* a, const PrioritySpec* b) { return a->weight > b->weight; });
  for (size_t i = 0; i < sources.size(); ++i) {
    // A label without an entry ranks one past the last. With weights a = 1 and b = 3, the sources
    // a, c, b get ranks 1, 2, 0.
    ranks[i] = order.size();
    for (size_t r = 0; r < order.size(); ++r)
      if (order[r]->label == sources[i].label) {
        // Stopping at the first match gives a label that is named twice its better rank.
        ranks[i] = r;
        break;
      }
  }
  return ranks;
}

}  // namespace

void dedup_across_sources(std::vector<SourceGrains>& sources, const std::vector<AssembleWithOption>& rule,
                          const std::optional<std::vector<PrioritySpec>>& priority) {
  // keep[s][g]: whether grain g of source s survives. The keys are views
  // into the grains, which stay where they are until the end.
  std::vector<std::vector<bool>> keep(sources.size());
  std::unordered_set<std::string_view> seen;
  if (rule.empty()) {
    for (size_t s = 0; s < sources.size(); ++s) {
      keep[s].reserve(sources[s].grains.size());
      // insert reports true only for a key not seen before, so repeats inside one source are
      // dropped as well.
      for (const auto& g : sources[s].grains) keep[s].push_back(seen.insert(g.hash).second);
    }
  } else {
    const std::optional<std::string>& field = rule.front().field;
    const bool by_hash = !field || *field == "_hash";
    const std::vector<size_t> ranks = source_ranks(sources, priority);
    std::vector<size_t> visit(sources.size());
    for (size_t s = 0; s < visit.size(); ++s) visit[s] = s;
    // Only the visiting order follows rank, while keep is indexed by source position. If b
    // outranks a, a grain found in both stays in b even though a is listed first.
    std::ranges::stable_sort(visit, [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    for (size_t s = 0; s < sources.size(); ++s) keep[s].assign(sources[s].grains.size(), false);
    for (size_t s : visit)
      for (size_t i = 0; i < sources[s].grains.size(); ++i) {
        const CalGrainResult& g = sources[s].grains[i];
        keep[s][i] = seen.insert(by_hash ? std::string_view(g.hash) : field_key(g, *field)).second;
      }
  }
  // The views go before any grain moves, since moving a string can leave a view of it dangling.
  seen.clear();
  for (size_t s = 0; s < sources.size(); ++s) {
    std::vector<CalGrainResult>& grains = sources[s].grains;
    size_t out = 0;
    for (size_t i = 0; i < grains.size(); ++i)
      if (keep[s][i]) {
        // A grain already in place is skipped, because moving it onto itself could lose its
        // contents.
        if (out != i) grains[out] = std::move(grains[i]);
        ++out;
      }
    grains.resize(out);
  }
}

std::optional<size_t> cap_sources(std::vector<SourceGrains>& sources, size_t cap) {
  size_t total = 0;
  for (const auto& s : sources) total += s.grains.size();
  if (total <= cap) return std::nullopt;
  for (auto& s : sources) {
    const size_t count = s.grains.size();
    const double share = std::ceil((static_cast<double>(count) / static_cast<double>(total)) * static_cast<double>(cap));
    // The floor of 1 keeps small sources alive, and min leaves an empty source at 0. With cap 2000
    // and counts 2999 and 1, the shares round up to 2000 and 1, so 2001 grains remain.
    const size_t k = std::min(count, std::max<size_t>(1, static_cast<size_t>(share)));
    s.grains.resize(k);
  }
  return total;
}

std::string cap_warning(size_t total, size_t cap) {
  return fmt::format("Post-dedup grain count ({}) exceeds cap ({}); truncating", total, cap);
}

}  // namespace orrindb_cal
