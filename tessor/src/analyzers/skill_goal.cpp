/*
 * Turns stored skill and goal grains into flag drafts. Both analyzers take their limits from
 * ctx.params, load the grains, keep those that pass the limits, and build a draft that cites the
 * grain's hash as evidence. The proposal carries the draft's own numbers as data, not a CAL
 * statement, and the drafts go through sort_by_target before they are returned.
 */
#include "tessor/src/analyzers/skill_goal.h"

#include <fmt/format.h>

namespace tessor::analyzers {

Result<std::vector<RecDraft>> SkillStall::analyze(const AnalyzeCtx& ctx) const {
  int64_t min_practice = param_i64(ctx.params, "min_practice");
  double max_proficiency = param_f64(ctx.params, "max_proficiency");
  auto skills = TTRY(ctx.grains_of_type("skill", GrainSelection{std::nullopt, true}));
  std::vector<RecDraft> drafts;
  for (const GrainRecord& r : skills) {
    int64_t practice = json_i64(r.fields().get("practice_count"));
    auto proficiency = r.skill_proficiency();
    // A skill without a proficiency is skipped, not read as zero. Both limits are inclusive: with
    // 5 and 0.4, practice 5 at 0.4 is flagged, practice 4 is not. Rounding comes later and cannot
    // change the choice.
    if (!proficiency || practice < min_practice || *proficiency > max_proficiency) continue;
    std::string name(r.skill_name().value_or(""));
    JsonMap numbers = {{"skill", name}, {"practice_count", practice}, {"proficiency", rounded(*proficiency, 2)}};
    RecDraft d = make_draft(fmt::format("entity:skills/{}", name), "skill.stall", numbers,
                            Proposal::data_payload(Json(numbers)), Severity::Medium, ActionKind::Flag);
    d.evidence = {std::string(r.hash())};
    drafts.push_back(std::move(d));
  }
  sort_by_target(drafts);
  return drafts;
}

Result<std::vector<RecDraft>> GoalStagnation::analyze(const AnalyzeCtx& ctx) const {
  double max_progress = param_f64(ctx.params, "max_progress");
  int64_t min_age_days = param_i64(ctx.params, "min_age_days");
  auto goals = TTRY(ctx.grains_of_type("goal", GrainSelection{std::nullopt, true}));
  int64_t cutoff = saturating_sub(ctx.now_ms, days_to_ms(min_age_days));
  std::vector<RecDraft> drafts;
  for (const GrainRecord& r : goals) {
    // A goal with no state compares unequal to "active" and is skipped as well.
    if (r.goal_state() != std::optional<std::string_view>("active")) continue;
    double progress = json_f64(r.fields().get("progress"));
    // A goal created exactly at the cutoff still counts as old enough.
    if (progress > max_progress || r.created_at_ms() > cutoff) continue;
    auto text = r.text_field("subject");
    if (!text) text = r.text_field("description");
    std::string goal = text ? std::string(*text) : hash_prefix(r.hash());
    JsonMap numbers = {{"goal", goal}, {"age_days", whole_days(saturating_sub(ctx.now_ms, r.created_at_ms()))},
                       {"progress", progress}};
    RecDraft d = make_draft(fmt::format("entity:goals/{}", goal), "goal.stagnation", numbers,
                            Proposal::data_payload(Json(numbers)), Severity::Low, ActionKind::Flag);
    d.evidence = {std::string(r.hash())};
    drafts.push_back(std::move(d));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace tessor::analyzers
