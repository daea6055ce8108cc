/*
 * Builds drafts from three sources: grains whose validity has ended, entities with several heads,
 * and outcome measurements that rose above their baseline. The analyzers share no state; each
 * reads its own part of ctx. Expiry and merge drafts carry CAL text, while a revert draft carries
 * data naming the recommendation to undo.
 */
#include "tessor/src/analyzers/staleness.h"

#include <algorithm>

#include <fmt/format.h>

#include "tessor/src/cal.h"

namespace tessor::analyzers {

namespace {

// Compared with the time since valid_to, grace included, not with the time since creation: 90 days
// past gives Low, 91 gives Medium.
constexpr int64_t kMediumAgeMs = 91 * kDayMs;

}  // namespace

Result<std::vector<RecDraft>> Staleness::analyze(const AnalyzeCtx& ctx) const {
  int64_t grace = param_i64(ctx.params, "grace_days");
  auto facts = TTRY(ctx.grains_of_type("fact", GrainSelection{std::nullopt, true}));
  auto observations = TTRY(ctx.grains_of_type("observation", GrainSelection{std::nullopt, true}));
  int64_t cutoff = saturating_sub(ctx.now_ms, days_to_ms(grace));

  std::vector<RecDraft> drafts;
  for (const auto* list : {&facts, &observations}) {
    for (const GrainRecord& r : *list) {
      // Grains with no valid_to never expire here. The test is strict: with a grace of 10 days on
      // day 100 the cutoff is day 90, so day 89 is proposed and day 90 is not.
      if (!r.valid_to_ms() || *r.valid_to_ms() >= cutoff) continue;
      std::string subject = r.text_field("subject") ? std::string(*r.text_field("subject")) : hash_prefix(r.hash());
      int64_t age = saturating_sub(ctx.now_ms, *r.valid_to_ms());
      RecDraft d = make_draft(fmt::format("grain:{}", r.hash()), "staleness.expired",
                              {{"subject", subject}, {"age_days", whole_days(age)}},
                              Proposal::cal_text(fmt::format("FORGET {}", r.hash())),
                              age >= kMediumAgeMs ? Severity::Medium : Severity::Low, ActionKind::Expire);
      d.evidence = {std::string(r.hash())};
      drafts.push_back(std::move(d));
    }
  }
  sort_by_target(drafts);
  return drafts;
}

Result<std::vector<RecDraft>> ForkSurfacing::analyze(const AnalyzeCtx& ctx) const {
  if (!ctx.substrate.capabilities().forks) return std::vector<RecDraft>{};
  auto groups = TTRY(ctx.substrate.heads(ctx.single_namespace()));
  // The drafts keep this entity order, as nothing sorts them afterwards.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const HeadGroup& a, const HeadGroup& b) { return a.entity < b.entity; });
  std::vector<RecDraft> drafts;
  for (const HeadGroup& g : groups) {
    if (g.hashes.size() < 2) continue;
    std::vector<std::string> sorted = g.hashes;
    // Taking the smallest hash as winner makes the result independent of the order in which heads
    // are listed: c, a, b keeps a and supersedes b and c.
    std::sort(sorted.begin(), sorted.end());
    const std::string& winner = sorted.front();
    std::vector<std::string> statements;
    for (size_t i = 1; i < sorted.size(); ++i)
      statements.push_back(cal::supersede(sorted[i], "state", {{"merge_into", winner}}));
    RecDraft d = make_draft(fmt::format("entity:{}", g.entity), "fork.multi_head",
                            {{"entity", g.entity}, {"count", g.hashes.size()}}, Proposal::cal_text(cal::batch(statements)),
                            Severity::Medium, ActionKind::MergeHeads);
    // Moves from sorted, which winner refers into, so the statements have to be built before this.
    d.evidence = capped_evidence(std::move(sorted));
    drafts.push_back(std::move(d));
  }
  return drafts;
}

Result<std::vector<RecDraft>> OutcomeReview::analyze(const AnalyzeCtx& ctx) const {
  std::vector<RecDraft> drafts;
  for (const OutcomeInput& o : ctx.outcomes) {
    // A higher value is treated as worse. The small margin keeps rounding noise from counting as a
    // regression, and the negated test also skips a NaN.
    if (!(o.current > o.baseline + 1e-9)) continue;
    RecDraft d = make_draft(o.target_ref, "outcome.regression",
                            {{"metric", o.metric}, {"baseline", rounded(o.baseline, 4)}, {"current", rounded(o.current, 4)}},
                            Proposal::data_payload({{"revert_of", o.rec_hash}, {"metric", o.metric}}), Severity::High,
                            ActionKind::Revert);
    d.evidence = {o.rec_hash};
    drafts.push_back(std::move(d));
  }
  // Evidence is the single recommendation hash, so this orders by it; several metrics of one
  // recommendation stay in input order.
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const RecDraft& a, const RecDraft& b) { return a.evidence < b.evidence; });
  return drafts;
}

}  // namespace tessor::analyzers
