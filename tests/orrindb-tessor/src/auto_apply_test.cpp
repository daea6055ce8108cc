// Auto-apply on real memories: the no-op check of a proposal, the gate, and
// the pass applying an exact-duplicate consolidation under a granting policy
// (and nothing under the default one), which a rollback then undoes.
#include "orrindb-tessor/src/auto_apply.h"

#include <gtest/gtest.h>

#include "orrindb-core/fact.h"
#include "orrindb-tessor/src/lifecycle.h"
#include "tessor/src/analyzers/builtin_analyzers.h"
#include "tessor/src/cal.h"
#include "tests/orrindb-tessor/src/engine_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace orrindb_tessor {
namespace {

using namespace engine_test;
using tessor::Proposal;
using tessor::RecStatus;
using tessor::Severity;

// A parse failure is recorded as a test failure and the default policy is returned. That policy
// grants nothing, so a typo in the JSON could let an expected refusal pass by itself; the EXPECT
// here is what reveals it.
tessor::Policy policy_of(std::string_view text) {
  auto p = tessor::Policy::from_json(text);
  EXPECT_TRUE(p) << p.error().display();
  return p ? *p : tessor::Policy{};
}

// The grant names the analyzer without its version, yet TheGate relies on it matching
// "tessor.duplicate_sweep/1". Its ceiling of low admits Info and Low and refuses Medium.
const tessor::Policy kGrantLowMemory = policy_of(
    R"({"auto_apply_enabled":true,"auto_apply":[{"analyzer":"tessor.duplicate_sweep","targets":["memory"],"max_severity":"low"}]})");

class AutoApplyTest : public EngineTest {
 protected:
  // Goes through the engine's own writer because the no-op check accepts only that form; the
  // hand-written lower-case statement in NoOpCheck is refused although its field matches the
  // grain.
  std::string supersede(const std::string& old, const JsonMap& fields, std::string_view type = "fact") {
    return tessor::cal::supersede(old, type, fields);
  }
  // The empty last argument is the run options: with no gate set, the pass runs however few grains
  // are new. The policy goes in as an object, so no policy file is involved.
  RunResult pass(const tessor::Policy& policy) {
    auto r = run_pass_with(*facade_, tessor::analyzers::builtin_analyzers(), policy, {});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
  }
};

// A proposal is a no-op when each of its statements supersedes a grain with fields that grain
// already has, ignoring case and outer blanks in texts other than the namespace. Here " ada",
// "CITY" and "paris \t" all match the stored "Ada", "city" and "Paris".
TEST_F(AutoApplyTest, NoOpCheck) {
  const std::string ada = add(fact("Ada", "city", "Paris"));
  orrindb_core::Fact ending("bob", "city", "rome");
  ending.common.namespace_ = "shared";
  // The end of validity is the point of this grain: superseding it with its own subject still
  // counts as a change, so matching fields alone are not enough.
  ending.common.valid_to = kNow + kDay;
  auto ended = with_store([&](OrrinDB& s) { return s.add(ending); });
  ASSERT_TRUE(ended);
  const JsonMap same = {{"subject", " ada"}, {"relation", "CITY"}, {"object", "paris \t"}, {"namespace", "shared"}};
  struct Case {
    std::string cal;
    bool noop;
  };
  // Each copy departs from the matching fields in one entry, so a false result can be traced to
  // that entry.
  JsonMap changed = same, extra = same, other_ns = same, ns_case = same, number = same;
  changed["object"] = "lyon";
  extra["valid_from"] = "2020";
  other_ns["namespace"] = "other";
  ns_case["namespace"] = "Shared";
  number["object"] = 1;
  // A subset of the fields is enough, but an empty set is not. Blank lines and CRLF between
  // statements are passed over, a text with no statement is a no-op, and one changing statement
  // spoils the whole proposal.
  const Case cases[] = {
      {supersede(ada, same), true},
      {supersede(ada, {{"object", "PARIS"}}), true},
      {supersede(ada, same) + "\r\n\n   \n" + supersede(ada, {{"subject", "ADA"}}), true},
      {"", true},
      {supersede(ada, changed), false},
      {supersede(ada, extra), false},
      {supersede(ada, other_ns), false},
      {supersede(ada, ns_case), false},  // the namespace is compared exactly
      {supersede(ada, number), false},
      {supersede(ada, {}), false},
      {supersede(ada, same) + "\n" + supersede(ada, changed), false},
      {supersede(ended->to_string(), {{"subject", "bob"}}), false},  // has an end of validity
      {supersede(std::string(64, '0'), {{"subject", "ada"}}), false},  // no such grain
      {supersede("nothex", {{"subject", "ada"}}), false},
      {tessor::cal::add("fact", same), false},
      {"supersede " + ada + " WITH fact {\"subject\":\"ada\"}", false},  // not the engine's own form
  };
  for (const Case& c : cases) EXPECT_EQ(proposal_is_noop(*facade_, c.cal), c.noop) << c.cal;
}

TEST_F(AutoApplyTest, TheGate) {
  const std::string ada = add(fact("ada", "city", "paris"));
  tessor::AnalyzerList analyzers;
  auto eligible = std::make_unique<ScriptedAnalyzer>("tessor.duplicate_sweep/1", std::vector<tessor::RecDraft>{});
  // Set before the analyzer moves into the list, since afterwards only the list owns it. The gate
  // asks the manifest for this flag in addition to the policy's grant.
  eligible->manifest_.auto_apply = true;
  analyzers.push_back(std::make_unique<ScriptedAnalyzer>("tessor.contradiction_sweep/1", std::vector<tessor::RecDraft>{}));
  analyzers.push_back(std::move(eligible));
  // A recommendation that meets every condition: an eligible analyzer, a memory target, a severity
  // equal to the ceiling, and a proposal that changes only the case of "ada".
  tessor::Recommendation base;
  base.analyzer = "tessor.duplicate_sweep/1";
  base.target_ref = "entity:shared/ada";
  base.severity = Severity::Low;
  base.proposal = Proposal::cal_text(supersede(ada, {{"subject", "Ada"}}));
  // Must hold before the refusals below mean anything: each of them starts from this accepted
  // recommendation.
  ASSERT_TRUE(can_auto_apply(analyzers, kGrantLowMemory, *facade_, base));

  // A plain function pointer, so the lambdas in the table must stay without captures.
  struct Case {
    const char* what;
    void (*change)(tessor::Recommendation&);
  };
  // Each entry changes one property of the accepted recommendation. Version /2 is refused because
  // the list holds only /1, even though the grant itself names no version.
  const Case withheld[] = {
      {"command origin", [](tessor::Recommendation& r) { r.origin = tessor::Origin::command("cmd"); }},
      {"llm origin", [](tessor::Recommendation& r) { r.origin = tessor::Origin::llm("m"); }},
      {"destructive", [](tessor::Recommendation& r) { r.destructive = true; }},
      {"not eligible", [](tessor::Recommendation& r) { r.analyzer = "tessor.contradiction_sweep/1"; }},
      {"no such analyzer", [](tessor::Recommendation& r) { r.analyzer = "tessor.duplicate_sweep/2"; }},
      {"host target", [](tessor::Recommendation& r) { r.target_ref = "host:x"; }},
      {"prompt target", [](tessor::Recommendation& r) { r.target_ref = "doc:x"; }},
      {"bad target", [](tessor::Recommendation& r) { r.target_ref = "nope"; }},
      {"above the grant", [](tessor::Recommendation& r) { r.severity = Severity::Medium; }},
      {"data proposal", [](tessor::Recommendation& r) { r.proposal = Proposal::data_payload(Json::object()); }},
      {"changing proposal", [](tessor::Recommendation& r) { r.proposal.cal += "\nADD fact {\"subject\":\"x\"}"; }},
  };
  for (const Case& c : withheld) {
    // A fresh copy for each case, so that changes do not pile up and hide which one caused the
    // refusal.
    tessor::Recommendation r = base;
    c.change(r);
    EXPECT_FALSE(can_auto_apply(analyzers, kGrantLowMemory, *facade_, r)) << c.what;
  }
  EXPECT_FALSE(can_auto_apply(analyzers, {}, *facade_, base));
  // The master switch wins over a grant that would otherwise match, even one with a high ceiling.
  EXPECT_FALSE(can_auto_apply(analyzers, policy_of(R"({"auto_apply_enabled":false,"auto_apply":[{"analyzer":)"
                                                   R"("tessor.duplicate_sweep","targets":["memory"],"max_severity":"high"}]})"),
                              *facade_, base));
  // Enabled and with a high ceiling, these policies leave the target class as the obstacle: an
  // entity target counts as memory, not as host, prompt or query.
  for (const char* targets : {R"(["host","prompt"])", R"(["query"])"}) {
    const auto p = policy_of(std::string(R"({"auto_apply_enabled":true,"auto_apply":[{"analyzer":"tessor.duplicate_sweep/1",)") +
                             R"("targets":)" + targets + R"(,"max_severity":"high"}]})");
    EXPECT_FALSE(can_auto_apply(analyzers, p, *facade_, base)) << targets;
  }
  // max_severity is an upper bound, not an exact match: Info lies below Low and passes.
  tessor::Recommendation info = base;
  info.severity = Severity::Info;
  EXPECT_TRUE(can_auto_apply(analyzers, kGrantLowMemory, *facade_, info));
}

// The two facts differ only in case and an outer blank, so they are found as duplicates, but
// without a grant the proposal is stored and waits as pending.
TEST_F(AutoApplyTest, NothingUnderTheDefaultPolicy) {
  add(fact("ada", "city", "paris", 1));
  add(fact("Ada ", "city", "PARIS", 2));
  const RunResult r = pass({});
  EXPECT_EQ(r.stored, 1u);
  EXPECT_EQ(r.auto_applied, 0u);
  const auto s = state();
  ASSERT_EQ(s.status_index.size(), 1u);
  EXPECT_EQ(s.status_index.begin()->second, RecStatus::Pending);
}

TEST_F(AutoApplyTest, APolicyAppliesAnExactDuplicateInThePassAndRollbackUndoesIt) {
  add(fact("ada", "city", "paris", 1));
  // The later of the two facts is the one the proposal supersedes; its hash is compared with
  // derived_from further down.
  const std::string dup = add(fact("Ada ", "city", "PARIS", 2));
  // Near duplicates whose texts differ beyond case and blanks: proposed,
  // not applied.
  add({{"observer_id", "o"}, {"observer_type", "agent"}, {"content", "deploy failed on host alpha today"}, {"body", "deploy failed on host alpha today"},
       {"namespace", "shared"}, {"created_at", kT0 + 3}},
      "observation");
  add({{"observer_id", "o"}, {"observer_type", "agent"}, {"content", "Deploy failed on host alpha today!"}, {"body", "Deploy failed on host alpha today!"},
       {"namespace", "shared"}, {"created_at", kT0 + 4}},
      "observation");
  const RunResult r = pass(kGrantLowMemory);
  EXPECT_EQ(r.auto_applied, 1u);
  auto recs = recommendations(*facade_, std::nullopt);
  ASSERT_TRUE(recs) << err(recs);
  ASSERT_EQ(recs->size(), 2u);  // the exact and the near duplicate
  std::string applied_hash;
  for (const auto& rec : *recs) {
    EXPECT_EQ(rec.analyzer, "tessor.duplicate_sweep/1");
    // Keeps the hash of the applied recommendation for the audit and rollback checks; the near
    // duplicate must still be pending.
    if (rec.status == RecStatus::Applied) applied_hash = rec.hash;
    else EXPECT_EQ(rec.status, RecStatus::Pending) << rec.target_ref;
  }
  ASSERT_FALSE(applied_hash.empty());
  auto s = state();
  // The audit head has moved on from the proposal's own audit to that of the application, which is
  // why it records the step from pending to applied and names the policy as actor.
  const tessor::JsonMap a = audit(s.audit_heads.at(applied_hash));
  EXPECT_EQ(a.at("actor"), "policy:auto");
  EXPECT_EQ(a.at("observer_type"), "policy");
  EXPECT_EQ(a.at("because"), "auto-applied per host policy");
  EXPECT_EQ(a.at("from_status"), "pending");
  EXPECT_EQ(a.at("to_status"), "applied");
  // The record of what the application created is what ties the recommendation to its new grain;
  // the rollback below must make that grain disappear.
  const auto created = s.applied.at(applied_hash).created_hashes;
  ASSERT_EQ(created.size(), 1u);
  auto g = grain(*facade_, created[0]);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->fields().at("derived_from"), dup);

  ASSERT_TRUE(rollback(*facade_, applied_hash, "ann", {.admin = true}, "undo", kNow));
  EXPECT_FALSE(stored(created[0]));
  EXPECT_EQ(state().status_index.at(applied_hash), RecStatus::RolledBack);
  // The engine checks are complete by now, so a machine without sqlite3 skips only the integrity
  // check.
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  facade_.reset();
  EXPECT_EQ(quarn_test::sqlite3_lines("PRAGMA integrity_check;", path()), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace orrindb_tessor
