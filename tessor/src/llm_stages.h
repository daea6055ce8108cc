#pragma once
// The language-model stages of an analysis pass: discover (the model
// proposes findings the analyzers cannot see), the two checks every
// proposal must pass (grounding, then an adversarial verification) and
// enrich (a guidance note for each finding the pass keeps).
//
// All of them are advisory. A backend that fails, a reply that cannot be
// read, a proposal that cites nothing the model was shown: each yields fewer
// findings or none, never an error, and nothing is logged.
//
// Backends: the main one proposes, verifies and enriches and names the model
// in each finding's origin; the grounding one (the main one when none was
// configured) only grounds, so a second model can check the first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessor/src/config.h"
#include "tessor/src/evidence_bundle.h"
#include "tessor/src/llm_backend.h"
#include "tessor/src/llm_reply.h"
#include "tessor/src/recommendation.h"
#include "tessor/src/substrate.h"

namespace tessor::engine {

inline constexpr std::string_view kLlmAnalyzerId = "tessor.llm/1";
inline constexpr size_t kMaxDiscoverFindings = 32;
inline constexpr size_t kMaxHistory = 20;
inline constexpr double kMinVerifiedConfidence = 0.75;
inline constexpr size_t kMaxClaimChars = 200;
inline constexpr size_t kMaxGuidanceChars = 600;

// A proposal that survived discover's filters; its position in the list is
// its id in both checks.
struct DraftInput {
  llm::LlmDraft draft;
  std::string target;               // scheme ":" rest, as parsed
  std::vector<std::string> cited;   // its hashes held by the bundle, in its order
};

// The drafts that both checks pass, as finished recommendations in draft
// order: grounded by `ground`, then kept by `main` with a confidence of at
// least 0.75 (clamped to 0..1). When several kept results name one draft
// the last wins; a result naming a draft the verify request did not list
// is ignored.
std::vector<Recommendation> verify_drafts(llm::LlmBackend& main, llm::LlmBackend& ground,
                                          std::span<const DraftInput> drafts,
                                          std::span<const llm::EvidenceItem> bundle, int64_t now_ms);

// Attaches the main backend's guidance notes to the recommendations that
// have none, matching the note's target exactly; each note fills at most
// the first such recommendation.
void enrich(llm::LlmBackend& main, std::vector<Recommendation>& recs);

struct DiscoverInput {
  std::span<const Recommendation> recs;  // the pass's findings so far
  std::optional<int64_t> watermark_ms;   // facts and observations from here on
  std::span<const std::string> namespaces;  // empty: all
  int64_t now_ms = 0;
};

// The discover stage: builds the evidence bundle (the grains the pass's
// findings cite, then live facts, then live observations), sends nothing
// when it is empty, and otherwise returns what verify_drafts makes of the
// proposals that cite the bundle and target a memory or query reference.
// `state` gives the statuses of earlier proposals, shown as approved and
// rejected examples.
std::vector<Recommendation> discover(llm::LlmBackend& main, llm::LlmBackend* ground, const SubstrateRead& substrate,
                                     const TessorPersisted& state, const DiscoverInput& input);

}  // namespace tessor::engine
