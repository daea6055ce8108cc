/*
 * Gathers the grain records an analyzer works on, over the namespaces its context borrows.
 */
#include "tessor/src/analyzer.h"

namespace tessor {

Result<std::vector<GrainRecord>> AnalyzeCtx::grains_of_type(std::string_view grain_type,
                                                            const GrainSelection& selection) const {
  if (namespaces.empty()) return substrate.grains_of_type(grain_type, std::nullopt, selection);
  std::vector<GrainRecord> out;
  for (const std::string& ns : namespaces) {
    auto part = TTRY(substrate.grains_of_type(grain_type, ns, selection));
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<std::string_view> AnalyzeCtx::single_namespace() const {
  // Two or more namespaces give none, just as an empty list does; the returned view points into
  // the borrowed list.
  if (namespaces.size() == 1) return std::string_view(namespaces[0]);
  return std::nullopt;
}

}  // namespace tessor
