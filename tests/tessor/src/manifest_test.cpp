// Manifests, parameter resolution and the analysis context's reads.
#include <gtest/gtest.h>

#include "tessor/src/analyzer.h"
#include "tessor/src/builtin_manifests.h"
#include "tessor/src/json_write.h"
#include "tests/tessor/src/fake_substrate.h"

using namespace tessor;

namespace {

AnalyzerManifest manifest(BuiltinAnalyzer b) { return builtin_manifest(b); }

// Gives the resolved parameters as JSON, or else the text of the error, so that one string column
// in a table can expect either outcome.
std::string resolved(BuiltinAnalyzer b, const Json& given) {
  auto r = manifest(b).resolve_params(given.get<JsonMap>());
  return r ? write_json(Json(*r)) : r.error().display();
}

}  // namespace

// Pins the identity, flags and defaults of the built-in analyzers. Ids and parameter names are
// what stored settings and results refer to, so a change here should be deliberate.
TEST(BuiltinManifests, Table) {
  struct Row {
    BuiltinAnalyzer which;
    const char* id;
    const char* name;
    const char* description;
    std::vector<Capability> caps;
    bool auto_apply;
    bool enabled;
    // What resolving an empty object gives, with the keys in byte order and not in declared order.
    const char* defaults;
  };
  const Row rows[] = {
      {BuiltinAnalyzer::ToolFailure, "tessor.tool_failure/1", "Tool-failure clustering",
       "Clusters recurring tool failures into a memory lesson.", {}, false, true,
       R"({"min_abs":50,"min_count":3,"min_rate":0.4,"window_days":30})"},
      {BuiltinAnalyzer::DuplicateSweep, "tessor.duplicate_sweep/1", "Duplicate sweep",
       "Consolidates exact-duplicate facts and near-duplicate observations.", {}, true, true, R"({"jaccard":0.9})"},
      {BuiltinAnalyzer::ContradictionSweep, "tessor.contradiction_sweep/1", "Contradiction sweep",
       "Flags conflicting live values under functional relations.", {}, false, true, R"({"extra_relations":""})"},
      {BuiltinAnalyzer::ForkSurfacing, "tessor.fork_surfacing/1", "Fork surfacing",
       "Surfaces entities with multiple live heads and proposes a merge.", {Capability::Forks}, false, true, "{}"},
      {BuiltinAnalyzer::Staleness, "tessor.staleness/1", "Staleness",
       "Proposes tombstoning grains past their declared valid_to.", {}, false, true, R"({"grace_days":0})"},
      {BuiltinAnalyzer::SkillStall, "tessor.skill_stall/1", "Skill stall",
       "Flags skills practiced repeatedly without proficiency gain.", {}, false, true,
       R"({"max_proficiency":0.4,"min_practice":5})"},
      {BuiltinAnalyzer::GoalStagnation, "tessor.goal_stagnation/1", "Goal stagnation",
       "Flags active goals with little progress that have gone stale.", {}, false, false,
       R"({"max_progress":0.1,"min_age_days":30})"},
      {BuiltinAnalyzer::ColdGrains, "tessor.cold_grains/1", "Cold grains",
       "Flags facts that have never been recalled past a grace window.", {Capability::Telemetry}, false, true,
       R"({"max_recalls":0,"min_age_days":30})"},
      {BuiltinAnalyzer::CoverageGap, "tessor.coverage_gap/1", "Coverage gap",
       "Flags recurring recall questions that keep returning nothing.", {Capability::Telemetry}, false, true,
       R"({"min_empty_ratio":0.8,"min_runs":3})"},
      {BuiltinAnalyzer::BudgetPressure, "tessor.budget_pressure/1", "Budget pressure",
       "Flags context assembly that keeps overflowing its token budget.", {Capability::Telemetry}, false, true,
       R"({"min_overflow_ratio":0.5,"min_samples":20})"},
      {BuiltinAnalyzer::OutcomeReview, "tessor.outcome_review/1", "Outcome review",
       "Re-measures applied recommendations and proposes revert on regression.", {}, false, true, "{}"},
  };
  // The id labels the checks on flags and defaults, whose bare values would not tell which row
  // failed.
  for (const Row& row : rows) {
    AnalyzerManifest m = manifest(row.which);
    EXPECT_EQ(m.id, row.id);
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.description, row.description);
    EXPECT_EQ(m.capabilities, row.caps);
    EXPECT_EQ(m.auto_apply, row.auto_apply) << row.id;
    EXPECT_EQ(m.enabled_by_default, row.enabled) << row.id;
    EXPECT_FALSE(m.external);
    // With nothing given, each parameter falls back to its default, so this compares the whole set
    // of names and values at once.
    EXPECT_EQ(resolved(row.which, Json::object()), row.defaults) << row.id;
  }
  // Parameters are reached by their declared position, so reordering a manifest breaks this check
  // and the next one.
  EXPECT_EQ(manifest(BuiltinAnalyzer::ContradictionSweep).params[0].description,
            "Additional functional (single-valued) relations to check, comma-separated \u2014 e.g. a healthcare "
            "deployment adds \"insurance_plan,prior_auth,next_appt\".");
  // Position 2 is min_abs, which comes first in the defaults above because those are sorted by
  // name.
  EXPECT_EQ(manifest(BuiltinAnalyzer::ToolFailure).params[2].description,
            "Absolute failure count that fires regardless of rate (so high-volume, moderate-rate failures aren't hidden).");
  // Declared order: tool failure lists min_count, min_rate, min_abs, window_days.
  std::vector<std::string> names;
  // Looping over a member of the returned manifest is fine: the reference the loop holds to that
  // member keeps the whole temporary alive until the loop ends.
  for (const ParamSpec& p : manifest(BuiltinAnalyzer::ToolFailure).params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"min_count", "min_rate", "min_abs", "window_days"}));
}

TEST(ResolveParams, BuiltinChecks) {
  struct Case {
    BuiltinAnalyzer which;
    Json given;
    // The full expected text, or empty for a case that must succeed but whose output is too long
    // to spell out.
    std::string result;
  };
  // 2000 characters in 4000 bytes, so it passes just if the limit of 2000 counts characters. One
  // more letter gives the reported length of 2001.
  const std::string two_byte_2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\u00e9";
    return s;
  }();
  // Both ends of a range are allowed, as 3650 shows. The range belongs to the analyzer's own
  // parameter: min_age_days may be 0 for cold grains but not for goal stagnation. A number
  // parameter accepts the integer 1 and keeps it as 1, while an integer parameter refuses 3.0. It
  // also refuses 9223372036854775808, which is 2^63 and one more than a signed 64-bit integer
  // holds. The type is checked before the range, so -1 gets a range error.
  const Case cases[] = {
      {BuiltinAnalyzer::ColdGrains, {{"min_age_days", 3650}}, R"({"max_recalls":0,"min_age_days":3650})"},
      {BuiltinAnalyzer::ColdGrains, {{"min_age_days", 3651}},
       "TES-E031 analyzer parameter invalid: min_age_days: 3651 out of range [0, 3650]"},
      {BuiltinAnalyzer::ColdGrains, {{"min_age_days", 0}}, R"({"max_recalls":0,"min_age_days":0})"},
      {BuiltinAnalyzer::GoalStagnation, {{"min_age_days", 0}},
       "TES-E031 analyzer parameter invalid: min_age_days: 0 out of range [1, 3650]"},
      {BuiltinAnalyzer::DuplicateSweep, {{"jaccard", 1}}, R"({"jaccard":1})"},
      {BuiltinAnalyzer::DuplicateSweep, {{"jaccard", 0.4}},
       "TES-E031 analyzer parameter invalid: jaccard: 0.4 out of range [0.5, 1]"},
      {BuiltinAnalyzer::DuplicateSweep, {{"jaccard", 2}}, "TES-E031 analyzer parameter invalid: jaccard: 2 out of range [0.5, 1]"},
      {BuiltinAnalyzer::DuplicateSweep, {{"jaccard", "0.9"}},
       "TES-E031 analyzer parameter invalid: jaccard: expected number, got \"0.9\""},
      {BuiltinAnalyzer::ToolFailure, {{"min_count", 3.0}},
       "TES-E031 analyzer parameter invalid: min_count: expected integer, got 3.0"},
      {BuiltinAnalyzer::ToolFailure, {{"min_count", uint64_t{9223372036854775808u}}},
       "TES-E031 analyzer parameter invalid: min_count: expected integer, got 9223372036854775808"},
      {BuiltinAnalyzer::ToolFailure, {{"min_count", -1}},
       "TES-E031 analyzer parameter invalid: min_count: -1 out of range [1, 1000]"},
      {BuiltinAnalyzer::ContradictionSweep, {{"extra_relations", two_byte_2000}}, ""},
      {BuiltinAnalyzer::ContradictionSweep, {{"extra_relations", two_byte_2000 + "x"}},
       "TES-E031 analyzer parameter invalid: extra_relations: length 2001 exceeds max 2000"},
      {BuiltinAnalyzer::ContradictionSweep, {{"extra_relations", nullptr}},
       "TES-E031 analyzer parameter invalid: extra_relations: expected string, got null"},
      {BuiltinAnalyzer::ForkSurfacing, {{"x", 1}}, "TES-E031 analyzer parameter invalid: unknown parameter \"x\""},
      // Unknown names first, in byte order, before any value check.
      {BuiltinAnalyzer::ToolFailure, {{"min_count", 0}, {"zz", 1}, {"b", 1}},
       "TES-E031 analyzer parameter invalid: unknown parameter \"b\""},
      // Declared order decides which bad value is reported.
      {BuiltinAnalyzer::ToolFailure, {{"window_days", 0}, {"min_count", 0}},
       "TES-E031 analyzer parameter invalid: min_count: 0 out of range [1, 1000]"},
  };
  for (const Case& c : cases) {
    std::string got = resolved(c.which, c.given);
    // Just the absence of an error code is checked here, and the message is cut to 80 bytes to
    // keep a failure readable.
    if (c.result.empty()) {
      EXPECT_EQ(got.find("TES-E"), std::string::npos) << got.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
}

// Covers the kinds that appear in no error case above: flags, choices and durations, on a manifest
// made up for the test.
TEST(ResolveParams, OtherKinds) {
  AnalyzerManifest m;
  m.id = "x";
  // The choice "none" has no options at all, so no given value can be valid for it, while its
  // default is the empty string.
  m.params = {ParamSpec::boolean("flag", "", true), ParamSpec::choice("mode", "", "a", {"a", "b"}),
              ParamSpec::duration("wait", "", 60), ParamSpec::choice("none", "", "", {})};
  auto resolve = [&](const Json& g) {
    auto r = m.resolve_params(g.get<JsonMap>());
    return r ? write_json(Json(*r)) : r.error().display();
  };
  // "none" resolves to its default although that is not among its options: defaults are taken as
  // they are, and just given values are checked.
  EXPECT_EQ(resolve(Json::object()), R"({"flag":true,"mode":"a","none":"","wait":60})");
  // There is no conversion between kinds, so 1 does not stand for true.
  EXPECT_EQ(resolve({{"flag", 1}}), "TES-E031 analyzer parameter invalid: flag: expected bool, got 1");
  EXPECT_EQ(resolve({{"mode", "c"}}), "TES-E031 analyzer parameter invalid: mode: \"c\" not in [\"a\", \"b\"]");
  EXPECT_EQ(resolve({{"mode", 1}}), "TES-E031 analyzer parameter invalid: mode: expected string, got 1");
  // The same empty string that passed as a default is refused once it is given.
  EXPECT_EQ(resolve({{"none", ""}}), "TES-E031 analyzer parameter invalid: none: \"\" not in []");
  // A duration is a whole number of seconds with 0 as its lowest value. -5 has the right type and
  // fails the sign check, while 1.5 already fails on its type.
  EXPECT_EQ(resolve({{"wait", -5}}), "TES-E031 analyzer parameter invalid: wait: duration -5 must be non-negative");
  EXPECT_EQ(resolve({{"wait", 1.5}}), "TES-E031 analyzer parameter invalid: wait: expected integer seconds, got 1.5");
  // False and 0 are real values and must replace the defaults true and 60. Treating them as not
  // given would bring the defaults back.
  EXPECT_EQ(resolve({{"wait", 0}, {"mode", "b"}, {"flag", false}}), R"({"flag":false,"mode":"b","none":"","wait":0})");
}

TEST(AnalyzerFamily, BeforeTheFirstSlash) {
  EXPECT_EQ(analyzer_family("tessor.cold_grains/1"), "tessor.cold_grains");
  // Cuts at the first slash and not the last, which would give "a/b". An id without a slash is its
  // own family.
  EXPECT_EQ(analyzer_family("a/b/c"), "a");
  EXPECT_EQ(analyzer_family("plain"), "plain");
  EXPECT_EQ(builtin_manifest(BuiltinAnalyzer::Staleness).family(), "tessor.staleness");
}

// Namespaces are read one after another in the order given, and the results are joined without
// sorting them by time.
TEST(AnalyzeCtx, GrainsOfTypeReadsEachNamespaceInOrder) {
  fake::FakeSubstrate sub;
  sub.add("fact", "a1", "a", 1);
  sub.add("fact", "b1", "b", 2);
  sub.add("fact", "a2", "a", 3);
  JsonMap params;
  std::vector<OutcomeInput> outcomes;
  // Joins the hashes into one string, so that a single comparison covers both the set and the
  // order. It reads the result without a check and is therefore used just before the failure is
  // set up.
  auto hashes = [&](const std::vector<std::string>& ns) {
    AnalyzeCtx ctx{0, std::nullopt, sub, params, ns, outcomes};
    auto r = ctx.grains_of_type("fact", {});
    std::string out;
    for (const GrainRecord& g : *r) (out += g.hash()) += " ";
    return out;
  };
  // An empty list means no filter, so the grains come in the order they were added, across both
  // namespaces.
  EXPECT_EQ(hashes({}), "a1 b1 a2 ");
  // b1 leads although a1 is older, because b is named first. Within a namespace the order of
  // insertion holds.
  EXPECT_EQ(hashes({"b", "a"}), "b1 a1 a2 ");
  // Clears the log of the reads above, so that what is in it at the end comes from the failing
  // call alone.
  sub.calls.clear();
  sub.failing["fact"] = "boom";
  std::vector<std::string> two = {"a", "b"};
  AnalyzeCtx ctx{0, std::nullopt, sub, params, two, outcomes};
  auto r = ctx.grains_of_type("fact", {});
  // Stops the test here if the read succeeded, since asking for the error would then make no
  // sense.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TES-E001 substrate call failed: boom");
  // The first failing namespace ends the read: b is not tried, and no partial result is returned.
  EXPECT_EQ(sub.calls, std::vector<std::string>{"grains fact a"});
}
