#pragma once
// The evidence bundle of the language-model stages: the grains a discover
// request shows the model, each as a short text, which the ground and
// verify requests then cite from. It holds at most 64 grains, each once.
#include <set>
#include <string>
#include <vector>

#include "tessor/src/llm_request.h"
#include "tessor/src/model.h"

namespace tessor::engine {

inline constexpr size_t kMaxBundleItems = 64;
inline constexpr size_t kMaxEvidenceTextChars = 400;

using HashSet = std::set<std::string, std::less<>>;

// Appends at most one item for `grain` to `items`, recording its hash in
// `taken`. A full bundle takes nothing and records nothing (so a later,
// emptier bundle could still take the grain); a hash already taken is not
// added twice. The text is "subject relation object" when all three fields
// are strings, else the first non-empty string of "content", "body", "text"
// and "summary", else empty; cut to its first 400 characters.
void push_evidence(std::vector<llm::EvidenceItem>& items, HashSet& taken, const GrainRecord& grain);

}  // namespace tessor::engine
