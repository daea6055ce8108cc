/*
 * Groups facts by normalized namespace, subject and relation, keeping only relations meant to hold
 * one value. A group with two or more distinct objects becomes one draft, whose proposal
 * supersedes every member except the newest with the newest one's content. Groups hold pointers
 * into the fetched facts, so that vector must stay unchanged until the drafts are built.
 */
#include "tessor/src/analyzers/contradiction_sweep.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "tessor/src/cal.h"
#include "tessor/src/outcomes.h"
#include "tessor/src/unicode_text.h"

namespace tessor::analyzers {

namespace {

// These go into the set as written but are looked up with normalized text, so a new entry must
// already be in the form normalize_text produces.
constexpr std::string_view kFunctionalRelations[] = {"deploy_target", "lives_in",    "reports_to",    "status",
                                                     "tier",          "owner",       "region",        "assigned_to",
                                                     "primary_email", "current_plan"};

// The extra_relations parameter is a comma-separated string that can add to the built-in names but
// not remove any. "manager,,team" is cut into three pieces, and the empty middle one is skipped.
std::set<std::string, std::less<>> relation_set(const JsonMap& params) {
  std::set<std::string, std::less<>> relations(std::begin(kFunctionalRelations), std::end(kFunctionalRelations));
  auto extra = params.find("extra_relations");
  if (extra == params.end() || !extra->second.is_string()) return relations;
  std::string_view text = extra->second.get_ref<const std::string&>();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string relation = normalize_text(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!relation.empty()) relations.insert(std::move(relation));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return relations;
}

}  // namespace

Result<std::vector<RecDraft>> ContradictionSweep::analyze(const AnalyzeCtx& ctx) const {
  auto relations = relation_set(ctx.params);
  auto facts = TTRY(ctx.grains_of_type("fact", GrainSelection{std::nullopt, true}));

  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<const GrainRecord*>> groups;
  for (const GrainRecord& r : facts) {
    auto subject = r.text_field("subject");
    auto relation = r.text_field("relation");
    if (!subject || !relation) continue;
    std::string rel = normalize_text(*relation);
    if (!relations.count(rel)) continue;
    groups[{normalize_text(r.namespace_()), normalize_text(*subject), std::move(rel)}].push_back(&r);
  }

  std::vector<RecDraft> drafts;
  for (auto& [key, members] : groups) {
    std::set<std::string> values;
    for (const GrainRecord* r : members)
      if (auto object = r->text_field("object")) values.insert(normalize_text(*object));
    // Distinct normalized objects are counted, not records: objects x, x, y give two values and go
    // on, while x, x, x give one and are no contradiction.
    if (values.size() < 2) continue;
    // Equal timestamps are settled by hash, so the winner at the back does not depend on the order
    // in which the records were read.
    std::stable_sort(members.begin(), members.end(), [](const GrainRecord* a, const GrainRecord* b) {
      if (a->created_at_ms() != b->created_at_ms()) return a->created_at_ms() < b->created_at_ms();
      return a->hash() < b->hash();
    });
    const GrainRecord& winner = *members.back();
    // The replacement uses the winner's text as stored; the normalized forms in the key serve only
    // for grouping and for the draft's target, summary and metric.
    auto stored = [&](const char* name) { return std::string(winner.text_field(name).value_or("")); };
    JsonMap replacement = {{"subject", stored("subject")}, {"relation", stored("relation")}, {"object", stored("object")}};
    if (!winner.namespace_().empty()) replacement["namespace"] = winner.namespace_();
    std::vector<std::string> statements, evidence;
    for (size_t i = 0; i < members.size(); ++i) {
      evidence.emplace_back(members[i]->hash());
      // The winner is last and gets no statement, yet its hash is evidence: three members give two
      // statements and three hashes.
      if (i + 1 < members.size()) statements.push_back(cal::supersede(members[i]->hash(), "fact", replacement));
    }
    const auto& [ns, subject, relation] = key;
    RecDraft d = make_draft(fmt::format("entity:{}/{}", ns, subject), "contradiction.functional",
                            {{"subject", subject}, {"relation", relation}, {"count", values.size()}},
                            Proposal::cal_text(cal::batch(statements)), Severity::Medium, ActionKind::FlagContradiction);
    d.evidence = capped_evidence(std::move(evidence));
    d.metric = count_metric(
        kContradictionRecurrence, members.size(), "live", subject,
        ns.empty() ? std::nullopt : std::optional<std::string>(ns), relation,
        fmt::format("RECALL facts WHERE subject = \"{}\" AND relation = \"{}\" | COUNT DISTINCT object > 1", subject,
                    relation));
    drafts.push_back(std::move(d));
  }
  // Map order is not target order: namespace "a" precedes "a-b" as a key, but "entity:a-b/x" sorts
  // before "entity:a/x" because '-' is a lower byte than '/'.
  sort_by_target(drafts);
  return drafts;
}

}  // namespace tessor::analyzers
