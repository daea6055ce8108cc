/*
 * Runs the model-backed stages of an analysis pass. discover gathers grains into a bundle, asks
 * the main backend for proposals, keeps those that cite the bundle and have an accepted target,
 * and hands them to verify_drafts. That function asks for grounding, then for verification, and
 * builds recommendations from the drafts that pass both. A draft is known by its position in the
 * drafts span throughout, so that order must stay fixed between the two requests. enrich stands
 * apart and only fills in missing guidance on the caller's own vector.
 */
#include "tessor/src/llm_stages.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "tessor/src/stamp.h"
#include "tessor/src/unicode_text.h"

namespace tessor::engine {

using llm::EvidenceItem;

namespace {

using Bundle = std::unordered_map<std::string_view, const EvidenceItem*>;

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Follows the order of cited. A hash the bundle lacks is skipped, and one cited twice yields its
// item twice.
std::vector<EvidenceItem> cited_items(const Bundle& bundle, std::span<const std::string> cited) {
  std::vector<EvidenceItem> out;
  for (const std::string& h : cited)
    if (auto it = bundle.find(h); it != bundle.end()) out.push_back(*it->second);
  return out;
}

// The confidence stored is the one passed in, which is the verifier's; the figure the proposing
// model put in the draft is not read.
Recommendation from_draft(const DraftInput& in, double confidence, std::string_view model, int64_t now_ms) {
  Recommendation rec;
  rec.analyzer = kLlmAnalyzerId;
  rec.origin = Origin::llm(std::string(model));
  rec.target_ref = in.target;
  rec.action_kind = ActionKind::Flag;
  // Built from the target and not the summary, so two drafts about one target give the same inputs
  // here.
  rec.dedup_key = dedup_key("llm", in.target, ActionKind::Flag);
  rec.summary.template_id = "llm.discover";
  // The same cut as in both check requests, so the stored text is the text that was checked.
  rec.summary.args["text"] = std::string(first_scalars(in.draft.summary, kMaxClaimChars));
  rec.severity = Severity::Low;
  rec.proposal = Proposal::data_payload(Json{{"source", "llm"}});
  rec.evidence = in.cited;
  // Blank guidance leaves the field unset, which is what lets enrich fill it later.
  if (!blank(in.draft.guidance)) rec.guidance = std::string(first_scalars(in.draft.guidance, kMaxGuidanceChars));
  rec.confidence = confidence;
  rec.importance = 0.3;
  rec.created_at_ms = now_ms;
  return rec;
}

// The stored recommendations of LLM origin, newest first (equal times in
// ascending hash order), with their statuses; none when the listing fails.
std::vector<Recommendation> llm_history(const SubstrateRead& substrate, const TessorPersisted& state) {
  auto records = substrate.grains_of_type("recommendation", std::nullopt, {});
  if (!records) return {};
  std::vector<Recommendation> out;
  for (const GrainRecord& r : *records) {
    auto rec = Recommendation::from_fields(std::string(r.hash()), r.fields());
    // One record that does not parse empties the whole history. The origin is known only after
    // parsing, so this holds for records of other origins too.
    if (!rec) return {};
    if (rec->origin.kind != Origin::Kind::Llm) continue;
    auto status = state.status_index.find(rec->hash);
    rec->status = status == state.status_index.end() ? RecStatus::Pending : status->second;
    out.push_back(std::move(*rec));
  }
  // The hash sort has to come first and the time sort has to be stable, or equal times would lose
  // their hash order. Hash b at time 5, a at 5 and c at 9 come out as c, a, b.
  std::ranges::sort(out, {}, &Recommendation::hash);
  std::ranges::stable_sort(out, std::greater<>(), &Recommendation::created_at_ms);
  return out;
}

void add_history(llm::LlmRequest& request, const SubstrateRead& substrate, const TessorPersisted& state) {
  for (const Recommendation& rec : llm_history(substrate, state)) {
    std::vector<std::string>* list = nullptr;
    switch (rec.status) {
      case RecStatus::Approved:
      case RecStatus::Applied:
      case RecStatus::RolledBack: list = &request.approved; break;
      case RecStatus::Rejected: list = &request.rejected; break;
      case RecStatus::Pending:
      case RecStatus::Expired: break;
    }
    // The history arrives newest first, so the limit, counted for each list separately, keeps the
    // most recent entries.
    if (list && list->size() < kMaxHistory) list->push_back(rec.summary.render());
  }
}

struct BundleBuilder {
  std::vector<EvidenceItem> items;
  HashSet taken;
  bool full() const { return items.size() >= kMaxBundleItems; }
};

// The grains the findings cite, then live facts, then live observations,
// each kind over every namespace filter in turn, until the bundle is full.
void gather(BundleBuilder& b, const SubstrateRead& substrate, const DiscoverInput& input) {
  for (const Recommendation& rec : input.recs) {
    for (const std::string& h : rec.evidence) {
      if (b.full()) return;
      // Saves a lookup when several findings cite one grain.
      if (b.taken.contains(h)) continue;
      auto g = substrate.grain(h);
      if (g && *g) push_evidence(b.items, b.taken, **g);
    }
  }
  std::vector<std::optional<std::string_view>> filters;
  for (const std::string& ns : input.namespaces) filters.emplace_back(ns);
  // One unrestricted filter stands for all namespaces; with no filter the loop below would not run
  // and live grains would be missed.
  if (filters.empty()) filters.emplace_back(std::nullopt);
  const GrainSelection live{.since_ms = input.watermark_ms, .exclude_derived = true};
  // With the type as the outer loop, facts of every namespace go in before the first observation,
  // and can fill the bundle alone.
  for (std::string_view type : {"fact", "observation"}) {
    for (const auto& filter : filters) {
      if (b.full()) return;
      auto records = substrate.grains_of_type(type, filter, live);
      if (!records) continue;
      for (const GrainRecord& r : *records) {
        if (b.full()) return;
        push_evidence(b.items, b.taken, r);
      }
    }
  }
}

}  // namespace

std::vector<Recommendation> verify_drafts(llm::LlmBackend& main, llm::LlmBackend& ground,
                                          std::span<const DraftInput> drafts,
                                          std::span<const EvidenceItem> bundle, int64_t now_ms) {
  // The map holds views and pointers into bundle, which must stay unchanged while it is used.
  // emplace keeps the first item of a repeated hash.
  Bundle by_hash;
  for (const EvidenceItem& e : bundle) by_hash.emplace(e.hash, &e);

  std::vector<llm::GroundItem> claims;
  claims.reserve(drafts.size());
  for (size_t i = 0; i < drafts.size(); ++i)
    claims.push_back({i, std::string(first_scalars(drafts[i].draft.summary, kMaxClaimChars)),
                      cited_items(by_hash, drafts[i].cited)});
  auto grounded = ground.complete(llm::ground_request(claims));
  if (!grounded) return {};
  std::set<uint64_t> supported;
  // The bound check protects the indexing of drafts below. The set merges repeats and sorts:
  // results 2 true, 0 true, 2 false leave 0 and 2, as one true answer is enough.
  for (const llm::GroundResult& r : llm::parse_ground(*grounded))
    if (r.supported && r.id < drafts.size()) supported.insert(r.id);
  if (supported.empty()) return {};

  std::vector<llm::VerifyItem> findings;
  for (uint64_t id : supported) {
    const DraftInput& d = drafts[id];
    findings.push_back({id, std::string(first_scalars(d.draft.summary, kMaxClaimChars)), d.target,
                        cited_items(by_hash, d.cited)});
  }
  auto verified = main.complete(llm::verify_request(findings));
  if (!verified) return {};
  // A kept result for a draft the request did not list is the model
  // answering a question it was not asked: it admits nothing.
  std::map<uint64_t, double> kept;
  // Only kept results are stored, so a later keep=false for the same id does not undo an earlier
  // keep. A confidence of 1.7 is stored as 1.0.
  for (const llm::VerifyResult& r : llm::parse_verify(*verified))
    if (r.keep && supported.contains(r.id)) kept[r.id] = std::clamp(r.confidence, 0.0, 1.0);

  std::vector<Recommendation> out;
  // The map iterates by ascending id, which gives draft order.
  for (const auto& [id, confidence] : kept)
    if (confidence >= kMinVerifiedConfidence) out.push_back(from_draft(drafts[id], confidence, main.model(), now_ms));
  return out;
}

void enrich(llm::LlmBackend& main, std::vector<Recommendation>& recs) {
  if (recs.empty()) return;
  llm::LlmRequest request = llm::LlmRequest::enrich();
  for (const Recommendation& rec : recs) request.findings.push_back(llm::FindingBrief::of(rec));
  auto reply = main.complete(request.to_json());
  if (!reply) return;
  for (const llm::EnrichNote& note : llm::parse_enrich(*reply)) {
    if (blank(note.guidance)) continue;
    // A recommendation filled by one note stops matching, so a second note for the same target
    // goes to the next one with that target. Existing guidance is never overwritten.
    auto rec = std::ranges::find_if(recs, [&](const Recommendation& r) {
      return !r.guidance && r.target_ref == note.target;
    });
    if (rec != recs.end()) rec->guidance = std::string(first_scalars(note.guidance, kMaxGuidanceChars));
  }
}

std::vector<Recommendation> discover(llm::LlmBackend& main, llm::LlmBackend* ground, const SubstrateRead& substrate,
                                     const TessorPersisted& state, const DiscoverInput& input) {
  BundleBuilder bundle;
  gather(bundle, substrate, input);
  // Without evidence no proposal could cite anything, so the model is not called.
  if (bundle.items.empty()) return {};

  llm::LlmRequest request = llm::LlmRequest::discover();
  // Limits only the findings shown to the model; gather has taken evidence from the whole of
  // input.recs.
  for (size_t i = 0; i < input.recs.size() && i < kMaxDiscoverFindings; ++i)
    request.findings.push_back(llm::FindingBrief::of(input.recs[i]));
  request.evidence = bundle.items;
  add_history(request, substrate, state);
  auto reply = main.complete(request.to_json());
  if (!reply) return {};

  std::vector<DraftInput> drafts;
  for (llm::LlmDraft& draft : llm::parse_discover(*reply)) {
    std::vector<std::string> cited;
    // Unknown hashes are removed one by one: a draft citing one known and one unknown hash goes on
    // with the known one.
    for (const std::string& h : draft.evidence)
      if (bundle.taken.contains(h)) cited.push_back(h);
    if (cited.empty()) continue;
    auto target = TargetRef::parse(draft.target);
    if (!target) continue;
    const std::string_view cls = TargetRef::target_class(target->scheme);
    if (cls != "memory" && cls != "query") continue;
    drafts.push_back({std::move(draft), target->text(), std::move(cited)});
  }
  if (drafts.empty()) return {};
  return verify_drafts(main, ground ? *ground : main, drafts, bundle.items, input.now_ms);
}

}  // namespace tessor::engine
