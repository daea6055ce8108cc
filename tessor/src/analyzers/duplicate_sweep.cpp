/*
 * Finds facts that are equal after normalization and observations whose word sets overlap enough,
 * and proposes superseding the later copies with the oldest one's content. analyze takes the fact
 * drafts from exact_facts first, then clusters the observations, appends their drafts and sorts
 * the whole list once. Both halves rely on oldest-first order, which older defines, to choose the
 * record that is kept.
 */
#include "tessor/src/analyzers/duplicate_sweep.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "tessor/src/cal.h"
#include "tessor/src/unicode_text.h"

namespace tessor::analyzers {

namespace {

// The hash breaks ties between equal timestamps, so the same records lead to the same survivor
// whatever order they arrive in.
bool older(const GrainRecord* a, const GrainRecord* b) {
  if (a->created_at_ms() != b->created_at_ms()) return a->created_at_ms() < b->created_at_ms();
  return a->hash() < b->hash();
}

// Lower-cased, cut at every character that is not alphanumeric.
std::set<std::string> token_set(std::string_view text) {
  std::string lowered = to_lower_full(text);
  std::set<std::string> tokens;
  std::string current;
  for (size_t i = 0; i < lowered.size();) {
    size_t at = i;
    // next_scalar moves i past the character, so the bytes from at up to i are that whole
    // character, even when it takes several bytes.
    char32_t c = next_scalar(lowered, i);
    if (is_alphanumeric(c)) {
      current.append(lowered, at, i - at);
    } else if (!current.empty()) {
      tokens.insert(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    }
  }
  // Catches a token that runs to the end of the text; "Foo-bar, foo" gives the set bar, foo.
  if (!current.empty()) tokens.insert(std::move(current));
  return tokens;
}

// Walks both sorted sets in step to count shared tokens, then divides by the size of the union:
// {a,b,c} and {b,c,d} share 2 of 4, giving 0.5. Two empty sets are answered first, since they
// would divide 0 by 0.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() && b.empty()) return 1.0;
  size_t both = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  size_t either = a.size() + b.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

// Borrows from the observations vector, which must outlive the entries and not be changed while
// they are in use.
struct Entry {
  const GrainRecord* record;
  std::string_view text;
  std::set<std::string> tokens;
};

}  // namespace

std::optional<std::string_view> obs_text(const FieldMap& fields) {
  for (std::string_view name : {"body", "content", "text"}) {
    auto it = fields.find(name);
    // A member that is not a string falls through to the next name, but an empty string counts as
    // found and ends the search.
    if (it != fields.end() && it->second.is_string()) return it->second.text();
  }
  return std::nullopt;
}

Result<std::vector<RecDraft>> DuplicateSweep::exact_facts(const AnalyzeCtx& ctx) {
  auto facts = TTRY(ctx.grains_of_type("fact", GrainSelection{std::nullopt, true}));
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::vector<const GrainRecord*>> groups;
  for (const GrainRecord& r : facts) {
    auto subject = r.text_field("subject");
    auto relation = r.text_field("relation");
    auto object = r.text_field("object");
    // Facts lacking any of the three texts are left out, which is what allows the later unchecked
    // dereferences on the kept record.
    if (!subject || !relation || !object) continue;
    groups[{normalize_text(r.namespace_()), normalize_text(*subject), normalize_text(*relation), normalize_text(*object)}]
        .push_back(&r);
  }
  std::vector<RecDraft> drafts;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(), older);
    // The oldest record survives here, unlike the contradiction sweep, where the newest wins.
    const GrainRecord& keep = *members.front();
    JsonMap replacement = {{"subject", *keep.text_field("subject")},
                           {"relation", *keep.text_field("relation")},
                           {"object", *keep.text_field("object")}};
    if (!keep.namespace_().empty()) replacement["namespace"] = keep.namespace_();
    std::vector<std::string> statements, evidence;
    for (size_t i = 0; i < members.size(); ++i) {
      evidence.emplace_back(members[i]->hash());
      if (i > 0) statements.push_back(cal::supersede(members[i]->hash(), "fact", replacement));
    }
    const auto& [ns, subject, relation, object] = key;
    // The target names only namespace and subject, so duplicates under two relations of one
    // subject give two drafts with the same target.
    RecDraft d = make_draft(fmt::format("entity:{}/{}", ns, subject), "duplicate.exact",
                            {{"count", members.size()}, {"subject", subject}}, Proposal::cal_text(cal::batch(statements)),
                            Severity::Low, ActionKind::Consolidate);
    d.evidence = capped_evidence(std::move(evidence));
    drafts.push_back(std::move(d));
  }
  return drafts;
}

Result<std::vector<RecDraft>> DuplicateSweep::analyze(const AnalyzeCtx& ctx) const {
  auto drafts = TTRY(exact_facts(ctx));
  double threshold = param_f64(ctx.params, "jaccard");
  auto observations = TTRY(ctx.grains_of_type("observation", GrainSelection{std::nullopt, true}));

  std::vector<Entry> entries;
  for (const GrainRecord& r : observations) {
    auto text = obs_text(r.fields());
    if (!text) continue;
    entries.push_back({&r, *text, token_set(*text)});
  }
  // Oldest-first order makes each seed older than everything it is compared with, so the inner
  // loop need only look forward.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return older(a.record, b.record); });

  // Greedy clusters seeded by the oldest unclaimed entry; members are
  // compared with the seed only, so membership is not transitive.
  std::vector<bool> claimed(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (claimed[i]) continue;
    const Entry& seed = entries[i];
    std::vector<size_t> cluster = {i};
    for (size_t j = i + 1; j < entries.size(); ++j) {
      // Namespaces are compared as stored here, whereas exact_facts groups by their normalized
      // form.
      if (claimed[j] || entries[j].record->namespace_() != seed.record->namespace_()) continue;
      // With threshold 0.5, seed {a,b,c} claims {b,c,d} at 2/4 but not {c,d,e} at 1/5; the latter
      // stays free to seed a cluster of its own later.
      if (jaccard(seed.tokens, entries[j].tokens) >= threshold) {
        claimed[j] = true;
        cluster.push_back(j);
      }
    }
    if (cluster.size() < 2) continue;
    claimed[i] = true;
    // The text goes under "body" even when the seed held it in "content" or "text".
    JsonMap replacement = {{"body", std::string(seed.text)}};
    if (!seed.record->namespace_().empty()) replacement["namespace"] = seed.record->namespace_();
    std::vector<std::string> statements, evidence;
    for (size_t k : cluster) {
      evidence.emplace_back(entries[k].record->hash());
      if (k != i) statements.push_back(cal::supersede(entries[k].record->hash(), "observation", replacement));
    }
    RecDraft d = make_draft(fmt::format("grain:{}", seed.record->hash()), "duplicate.near",
                            {{"count", cluster.size()}, {"threshold", threshold}},
                            Proposal::cal_text(cal::batch(statements)), Severity::Info, ActionKind::Consolidate);
    d.evidence = capped_evidence(std::move(evidence));
    drafts.push_back(std::move(d));
  }
  // Orders both kinds together; "entity:" sorts before "grain:", so the exact fact drafts come
  // ahead of the observation clusters.
  sort_by_target(drafts);
  return drafts;
}

}  // namespace tessor::analyzers
