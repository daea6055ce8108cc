// One analysis pass over real memories, the clock pinned with
// TESSOR_NOW_MS: the run result, gating, skips, filters, what is stored, the
// engine lock and the state a failed pass leaves.
#include "orrindb-tessor/src/engine_pass.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <thread>

#include "orrindb-tessor/src/engine_lock.h"
#include "orrindb-core/fact.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/proposal.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/analyzers/builtin_analyzers.h"
#include "tessor/src/stamp.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"
#include "tests/orrindb-tessor/src/engine_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;
using tessor::ActionKind;
using tessor::RecDraft;
using tessor::Severity;
using tessor::TessorPersisted;

using engine_test::kNow;
using engine_test::ScriptedAnalyzer;

// The proposal is a data payload, so there is no statement to execute. Tests vary the target,
// severity and action, which decide filtering; confidence must be finite for the recommendation to
// serialize.
RecDraft draft(std::string target, Severity severity = Severity::Medium, ActionKind action = ActionKind::Flag) {
  RecDraft d;
  d.target_ref = std::move(target);
  d.summary = {"note", {{"summary", "look"}}};
  d.proposal = tessor::Proposal::data_payload(Json::object());
  d.severity = severity;
  d.action_kind = action;
  d.confidence = 0.5;
  d.importance = 0.5;
  return d;
}

// Runs passes over a real store with the clock pinned at kNow, so that watermarks, cooldowns and
// staleness can be checked to the millisecond. Tests move time by setting the variable again.
class EnginePassTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    ::setenv("TESSOR_NOW_MS", std::to_string(kNow).c_str(), 1);
  }
  // The environment belongs to the whole process, so a pinned clock left behind would reach the
  // tests that run next.
  void TearDown() override { ::unsetenv("TESSOR_NOW_MS"); }

  // Runs the built-in analyzers. On an error the returned default result reads as outcome "ran"
  // with zero counts, so the failure recorded here is what tells it from a real empty pass.
  RunResult pass(const RunOptions& options = {}) {
    auto r = run_pass(*facade_, options);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
  }
  // Puts one analyzer with fixed findings in place of the built-ins, so the counts depend only on
  // the drafts, the policy and the saved state.
  RunResult scripted(std::vector<RecDraft> drafts, const tessor::Policy& policy = {}, std::string id = "test.scripted/1") {
    tessor::AnalyzerList list;
    list.push_back(std::make_unique<ScriptedAnalyzer>(std::move(id), std::move(drafts)));
    auto r = run_pass_with(*facade_, list, policy, {});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
  }
  // A snapshot parsed from the store on each call; a copy taken before a pass does not show what
  // that pass saved.
  TessorPersisted state() {
    auto v = load_state(*facade_);
    EXPECT_TRUE(v) << err(v);
    auto s = TessorPersisted::from_value(v ? *v : Json());
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : TessorPersisted{};
  }
  // Writes the whole state. A test that changes one entry after a pass starts from state(), so
  // that the entries it leaves alone are written back too.
  void save(const TessorPersisted& s) {
    auto v = s.to_value();
    ASSERT_TRUE(v);
    ASSERT_TRUE(store_state(*facade_, *v));
  }
  std::vector<std::string> stored_targets() {
    std::vector<std::string> out;
    const auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
    for (const auto& r : *recs)
      out.emplace_back(r.text_field("target_ref").value_or("?"));
    // Sorted so that expectations do not depend on read order; repeated targets are kept, which
    // FiltersInOrder needs to see two recommendations for "grain:a".
    std::sort(out.begin(), out.end());
    return out;
  }
  // Here the time is an absolute millisecond count, unlike the offset from kT0 that fact() takes.
  std::string add_tool(const std::string& tool, bool failed, int64_t at) {
    Json f = {{"tool_name", tool}, {"is_error", failed}, {"namespace", "ops"}, {"created_at", at}};
    if (failed) f["content"] = "Connection refused at 10.0.0.1:5432";
    return add(f, "tool");
  }
};

// Compares whole strings, which fixes the key order as well as the values. skip_reason appears
// only in the skipped result, and the id d/"1 checks that quotes are escaped.
TEST(RunResultJson, KeysInTheirOrder) {
  RunResult r;
  r.outcome = RunOutcome::Skipped;
  r.skip_reason = SkipReason::MinNewNotMet;
  r.new_grains = 4;
  EXPECT_EQ(r.to_json(),
            R"({"outcome":"skipped","skip_reason":"min_new_not_met","new_grains":4,"new_error_events":0,"proposed":0,)"
            R"("deduped":0,"stored":0,"auto_applied":0,"analyzers_run":[],"analyzers_skipped":[]})");
  RunResult ran;
  ran.proposed = 3;
  ran.deduped = 1;
  ran.stored = 2;
  ran.analyzers_run = {"a/1", "b/1"};
  ran.analyzers_skipped = {{"c/1", "disabled"}, {"d/\"1", "x"}};
  EXPECT_EQ(ran.to_json(),
            R"({"outcome":"ran","new_grains":0,"new_error_events":0,"proposed":3,"deduped":1,"stored":2,)"
            R"("auto_applied":0,"analyzers_run":["a/1","b/1"],)"
            R"("analyzers_skipped":[{"id":"c/1","reason":"disabled"},{"id":"d/\"1","reason":"x"}]})");
}

// With no gate set, a pass runs even with nothing to analyze. The eleven built-ins split into
// seven run and four skipped: one is disabled unless configured, and three need telemetry, which
// this facade is opened without.
TEST_F(EnginePassTest, UngatedPassRunsOnAnEmptyMemory) {
  const RunResult r = pass();
  EXPECT_EQ(r.outcome, RunOutcome::Ran);
  EXPECT_EQ(r.new_grains, 0u);
  EXPECT_EQ(r.stored, 0u);
  EXPECT_EQ(r.analyzers_run,
            (std::vector<std::string>{"tessor.tool_failure/1", "tessor.duplicate_sweep/1", "tessor.contradiction_sweep/1",
                                      "tessor.fork_surfacing/1", "tessor.staleness/1", "tessor.skill_stall/1",
                                      "tessor.outcome_review/1"}));
  EXPECT_EQ(r.analyzers_skipped, (std::vector<AnalyzerSkip>{{"tessor.goal_stagnation/1", "disabled"},
                                                            {"tessor.cold_grains/1", "missing capability: telemetry"},
                                                            {"tessor.coverage_gap/1", "missing capability: telemetry"},
                                                            {"tessor.budget_pressure/1", "missing capability: telemetry"}}));
  // Both marks move to the pinned clock although the pass found nothing.
  const TessorPersisted s = state();
  EXPECT_EQ(s.state.last_run_ms, kNow);
  EXPECT_EQ(s.state.watermark_ms, kNow);
}

// Three facts and one failed tool call make four new grains and one error event; the fact in
// namespace "tessor" is left out of the count.
TEST_F(EnginePassTest, GatesCountNewGrainsAndSkipWithoutSaving) {
  for (int i = 0; i < 3; ++i) add(fact("s" + std::to_string(i), "p", "o", i));
  add_tool("db", true, kT0 + 5);
  add(fact("x", "y", "z", 6, "tessor"));  // the engine's namespace never counts
  RunResult r = pass({.min_new = 5});
  EXPECT_EQ(r.to_json(),
            R"({"outcome":"skipped","skip_reason":"min_new_not_met","new_grains":4,"new_error_events":1,"proposed":0,)"
            R"("deduped":0,"stored":0,"auto_applied":0,"analyzers_run":[],"analyzers_skipped":[]})");
  // A skipped pass saves no state, so the watermark stays put and the same grains count again at
  // the next attempt.
  EXPECT_TRUE(load_state(*facade_)->is_null());
  EXPECT_EQ(pass({.min_new_errors = 2}).skip_reason, SkipReason::MinNewNotMet);
  EXPECT_EQ(pass({.min_new = 0}).outcome, RunOutcome::Ran);  // zero always meets

  // Staleness: the pass above ran at kNow; nothing new since.
  r = pass({.if_stale_ms = 1000});
  // No time has passed since the last run, which is less than the 1000 ms asked for; the watermark
  // at kNow also leaves no grain new.
  EXPECT_EQ(r.skip_reason, SkipReason::NotStale);
  EXPECT_EQ(r.new_grains, 0u);
  // Both gates fail here, and the one on new grains gives the reason.
  EXPECT_EQ(pass({.min_new = 1, .if_stale_ms = 1000}).skip_reason, SkipReason::MinNewNotMet);
  ::setenv("TESSOR_NOW_MS", std::to_string(kNow + 1000).c_str(), 1);
  // Exactly 1000 ms have passed, and that is enough: the bound is inclusive.
  EXPECT_EQ(pass({.if_stale_ms = 1000}).outcome, RunOutcome::Ran);
  // A grain created after the watermark counts once, inclusive bound + 1.
  add(fact("late", "p", "o", 10'001'000));
  // Only this fact lies beyond the watermark set by the last pass; the one before it sits on the
  // mark and is not counted. One is less than two, so the pass is skipped but still reports the
  // count.
  add(fact("later", "p", "o", 10'001'001));
  EXPECT_EQ(pass({.min_new = 2}).new_grains, 1u);
}

TEST_F(EnginePassTest, StaleOnANeverAnalysedMemoryAndFullSweepMovesTheMarks) {
  // With no earlier run recorded, the memory counts as stale however long the interval, here a
  // whole day.
  EXPECT_EQ(pass({.if_stale_ms = 86'400'000}).outcome, RunOutcome::Ran);
  ::setenv("TESSOR_NOW_MS", std::to_string(kNow + 5).c_str(), 1);
  EXPECT_EQ(pass({.full_sweep = true}).outcome, RunOutcome::Ran);
  const TessorPersisted s = state();
  EXPECT_EQ(s.state.last_run_ms, kNow + 5);
  EXPECT_EQ(s.state.watermark_ms, kNow + 5);
}

// Collects the different ways to be skipped in one pass and checks that the list follows the order
// of the analyzers, with a failed finding entered under the analyzer that made it.
TEST_F(EnginePassTest, SkipsAsTheyArise) {
  TessorPersisted s;
  s.config["tessor.goal_stagnation/1"].enabled = true;
  s.config["tessor.tool_failure/1"].params["min_count"] = 0;  // below its minimum
  s.config["tessor.staleness/1"].enabled = false;
  save(s);
  // The entry names version /7 but stops version /1: a denial goes by the analyzer's name without
  // its version.
  auto policy = tessor::Policy::from_json(R"({"deny":["tessor.duplicate_sweep/7"]})");
  ASSERT_TRUE(policy) << policy.error().display();
  tessor::AnalyzerList list = tessor::analyzers::builtin_analyzers();
  // Stamping fails for this draft alone. The one beside it is still stored, so the analyzer ends
  // up both among those run and among those skipped, and proposed counts only the good draft.
  RecDraft bad = draft("nope");  // no scheme: stamping fails
  list.push_back(std::make_unique<ScriptedAnalyzer>("test.scripted/1", std::vector<RecDraft>{bad, draft("grain:a")}));
  auto r = run_pass_with(*facade_, list, *policy, {});
  ASSERT_TRUE(r) << r.error();
  // Seven are one bad parameter, one denial, one disabled, three without telemetry and one failed
  // finding. The size is asserted first because the checks below index the list.
  ASSERT_EQ(r->analyzers_skipped.size(), 7u);
  EXPECT_EQ(r->analyzers_skipped[0].id, "tessor.tool_failure/1");
  EXPECT_TRUE(r->analyzers_skipped[0].reason.starts_with("TES-E031 analyzer parameter invalid: ")) << r->analyzers_skipped[0].reason;
  EXPECT_EQ(r->analyzers_skipped[1], (AnalyzerSkip{"tessor.duplicate_sweep/1", "denied by host policy"}));
  EXPECT_EQ(r->analyzers_skipped[2], (AnalyzerSkip{"tessor.staleness/1", "disabled"}));
  EXPECT_EQ(r->analyzers_skipped[3].id, "tessor.cold_grains/1");
  EXPECT_EQ(r->analyzers_skipped[5].id, "tessor.budget_pressure/1");
  EXPECT_EQ(r->analyzers_skipped[6].id, "test.scripted/1");
  EXPECT_TRUE(r->analyzers_skipped[6].reason.starts_with("TES-E010 invalid target_ref: ")) << r->analyzers_skipped[6].reason;
  EXPECT_NE(std::find(r->analyzers_run.begin(), r->analyzers_run.end(), "tessor.goal_stagnation/1"), r->analyzers_run.end());
  EXPECT_EQ(r->analyzers_run.back(), "test.scripted/1");  // it ran; one finding failed
  EXPECT_EQ(r->proposed, 1u);
  EXPECT_EQ(r->stored, 1u);
}

// Of seven drafts three are stored. Info and Low fall below the floor, "grain:A " folds to the key
// of "grain:a", and "grain:cool" is cooling down; deduped counts all four.
TEST_F(EnginePassTest, FiltersInOrder) {
  TessorPersisted s;
  // The state sets a floor of low for /1 while the policy sets medium for the same analyzer under
  // /2. The policy's floor holds, which is why the Low draft is dropped too.
  s.config["test.scripted/1"].severity_floor = Severity::Low;
  // A cooldown ending at kNow + 1 still blocks at kNow, while the next one, ending exactly at
  // kNow, no longer does.
  s.cooldowns[tessor::dedup_key("test.scripted", "grain:cool", ActionKind::Flag)] = kNow + 1;
  s.cooldowns[tessor::dedup_key("test.scripted", "grain:cooled", ActionKind::Flag)] = kNow;
  save(s);
  auto policy = tessor::Policy::from_json(R"({"severity_floors":{"test.scripted/2":"medium"}})");
  ASSERT_TRUE(policy);
  const RunResult r = scripted({draft("grain:info", Severity::Info), draft("grain:low", Severity::Low),
                                draft("grain:a", Severity::High), draft("grain:A ", Severity::High),
                                draft("grain:a", Severity::High, ActionKind::Expire), draft("grain:cool"),
                                draft("grain:cooled")},
                               *policy);
  EXPECT_EQ(r.proposed, 7u);
  EXPECT_EQ(r.stored, 3u);
  EXPECT_EQ(r.deduped, 4u);
  EXPECT_EQ(stored_targets(), (std::vector<std::string>{"grain:a", "grain:a", "grain:cooled"}));

  // Stored keys are live now: a second pass proposes them again in vain;
  // a rejected one no longer blocks its key.
  TessorPersisted after = state();
  ASSERT_EQ(after.status_index.size(), 3u);
  // Every stored recommendation must have its entry in all three maps: its status, its creator and
  // the head of its audit trail.
  for (const auto& [hash, status] : after.status_index) {
    EXPECT_EQ(status, tessor::RecStatus::Pending);
    EXPECT_EQ(after.creators.at(hash), "engine:test.scripted/1");
    EXPECT_TRUE(after.audit_heads.contains(hash));
  }
  // Finds the recommendation by its target, since its hash is not known beforehand.
  const std::string cooled_hash = [&] {
    const auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
    for (const auto& rec : *recs)
      if (rec.text_field("target_ref") == "grain:cooled") return std::string(rec.hash());
    return std::string();
  }();
  after.status_index[cooled_hash] = tessor::RecStatus::Rejected;
  save(after);
  // "grain:a" is still pending and blocks its key, whereas the rejected "grain:cooled" is free to
  // be proposed again.
  const RunResult again = scripted({draft("grain:a", Severity::High), draft("grain:cooled")}, *policy);
  EXPECT_EQ(again.stored, 1u);
  EXPECT_EQ(again.deduped, 1u);
}

TEST_F(EnginePassTest, ToolFailuresBecomeAStoredRecommendationWithItsAudit) {
  // The first three calls fail and the fourth succeeds, all within the last second before the
  // pass.
  for (int i = 0; i < 4; ++i) add_tool("db_query", i < 3, kNow - 1000 + i);
  const RunResult r = pass();
  EXPECT_EQ(r.new_grains, 4u);
  EXPECT_EQ(r.new_error_events, 3u);
  EXPECT_EQ(r.stored, 1u);
  auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
  ASSERT_TRUE(recs && recs->size() == 1) << err(recs);
  const auto& rec = recs->front();
  // The target lies under "lessons", not under the "ops" namespace the tool calls were recorded
  // in.
  EXPECT_EQ(rec.text_field("target_ref"), "entity:lessons/db_query");
  EXPECT_EQ(rec.text_field("analyzer"), "tessor.tool_failure/1");
  EXPECT_EQ(rec.created_at_ms(), kNow);
  const TessorPersisted s = state();
  // The audit is a grain of its own, reached through the state by the recommendation's hash.
  auto audit = grain(*facade_, s.audit_heads.at(std::string(rec.hash())));
  ASSERT_TRUE(audit && *audit) << err(audit);
  EXPECT_EQ((*audit)->grain_type(), "observation");
  EXPECT_EQ((*audit)->fields().at("actor"), "engine:tessor.tool_failure/1");
  EXPECT_EQ((*audit)->fields().at("because"), "analyzer proposed");
  EXPECT_EQ((*audit)->fields().at("to_status"), "pending");

  // The file as sqlite3 sees it: 4 tools, the recommendation, its audit and
  // the state; intact. A second pass adds one state version and nothing else.
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  facade_.reset();  // closing checkpoints the log into the file
  // Seven is four tool calls, one recommendation, one audit and one state. The second pass raises
  // it to eight, as each saved state is a further grain.
  EXPECT_EQ(quarn_test::sqlite3_lines("SELECT count(*) FROM grains;", path()), std::vector<std::string>{"7"});
  reopen(TelemetryMode::Off);
  EXPECT_EQ(pass().stored, 0u);
  facade_.reset();
  EXPECT_EQ(quarn_test::sqlite3_lines("SELECT count(*) FROM grains; PRAGMA integrity_check;", path()),
            (std::vector<std::string>{"8", "ok"}));
}

TEST_F(EnginePassTest, ContradictionsAndForksOfARealMemoryAndApplyingAProposal) {
  // The older of two conflicting values, and so the one the proposal must supersede. "Ann" and
  // "region" meet "ann" and "Region " as one entity despite case and blanks.
  const std::string c1 = add({{"subject", "Ann"}, {"relation", "region"}, {"object", "eu-west"}, {"namespace", "infra"},
                              {"created_at", kNow - 20}});
  add({{"subject", "ann"}, {"relation", "Region "}, {"object", "us-east"}, {"namespace", "infra"},
       {"created_at", kNow - 10}});
  // A second head of one entity, as a bundle import leaves it.
  add(fact("alice", "works_at", "acme", 1));
  // Serialized and inserted as a blob instead of going through add(), so that "globex" stands
  // beside "acme" as a second head.
  orrindb_core::Fact other("alice", "works_at", "globex");
  other.common.namespace_ = "shared";
  other.common.created_at = kT0 + 2;
  auto enc = other.serialize_dyn();
  ASSERT_TRUE(enc);
  with_store([&](OrrinDB& s) { return s.insert_blob(enc->blob, enc->hash, orrindb_store::OpCode::Add, 9); });

  const RunResult r = pass();
  EXPECT_EQ(stored_targets(), (std::vector<std::string>{"entity:alice/works_at", "entity:infra/ann"}));
  EXPECT_EQ(r.stored, 2u);
  const auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
  ASSERT_TRUE(recs) << err(recs);
  std::string proposal;
  for (const auto& rec : *recs)
    if (rec.text_field("target_ref") == "entity:infra/ann") proposal = std::string(rec.text_field("cal").value_or(""));
  // The new fields come from the later fact as it was stored, including the blank after "Region",
  // with the keys in alphabetical order.
  EXPECT_EQ(proposal, "SUPERSEDE " + c1 +
                          R"( WITH fact {"namespace":"infra","object":"us-east","relation":"Region ","subject":"ann"})");
  // Applying it supersedes the older value through the adapter.
  auto created = execute_cal(*facade_, proposal);
  ASSERT_TRUE(created && created->size() == 1) << err(created);
  auto replaced = facade_->get(*Hash::from_hex(created->front().at("hash").get<std::string>()));
  ASSERT_TRUE(replaced && *replaced);
  // The link back to the older fact shows that executing the text really superseded it.
  EXPECT_EQ((*replaced)->get_str("derived_from"), c1);
}

TEST_F(EnginePassTest, AnExpiredFactIsProposedForForgetting) {
  orrindb_core::Fact old("ada", "city", "paris");
  old.common.namespace_ = "shared";
  // The LL suffix matters: 200 days are 17,280,000,000 ms, more than a 32-bit int can hold. The
  // fact was created 200 days ago and its validity ended 100 days ago.
  old.common.created_at = kNow - 200 * 86'400'000LL;
  old.common.valid_to = kNow - 100 * 86'400'000LL;
  auto added = with_store([&](OrrinDB& s) { return s.add(old); });
  ASSERT_TRUE(added);
  const std::string h = added->to_string();
  add(fact("bob", "city", "rome", 1));  // no end of validity: never proposed
  EXPECT_EQ(pass().stored, 1u);
  const auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
  ASSERT_TRUE(recs && recs->size() == 1) << err(recs);
  const auto& rec = recs->front();
  EXPECT_EQ(rec.text_field("target_ref"), "grain:" + h);
  EXPECT_EQ(rec.text_field("cal"), "FORGET " + h);
  // The flag goes with the FORGET, and such a recommendation is withheld from auto-apply; here the
  // statement is executed directly.
  EXPECT_EQ(rec.fields().at("destructive"), true);
  auto applied = execute_cal(*facade_, *rec.text_field("cal"));
  ASSERT_TRUE(applied) << err(applied);
  EXPECT_TRUE(applied->empty());  // a FORGET creates nothing to roll back
  // The star opens the result, and what is tested is the optional inside it: the read succeeds and
  // finds no grain.
  EXPECT_FALSE(*grain(*facade_, h));
}

TEST_F(EnginePassTest, AFailedStoreKeepsTheEntriesOfWhatWasStored) {
  RecDraft broken = draft("grain:b");
  // NaN makes this recommendation fail to serialize, after the draft before it has already been
  // stored.
  broken.confidence = std::nan("");
  tessor::AnalyzerList list;
  list.push_back(std::make_unique<ScriptedAnalyzer>("test.scripted/1", std::vector<RecDraft>{draft("grain:a"), broken}));
  auto r = run_pass_with(*facade_, list, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TES-E099 internal error: serialize recommendation: ")) << r.error();
  // The state is saved even though the pass fails, because the stored recommendation needs its
  // status entry for its key to be live. Unmoved marks leave the same grains new for the next
  // pass.
  const TessorPersisted s = state();
  ASSERT_EQ(s.status_index.size(), 1u);
  EXPECT_EQ(s.status_index.begin()->second, tessor::RecStatus::Pending);
  EXPECT_EQ(s.creators.size(), 1u);
  EXPECT_EQ(s.audit_heads.size(), 1u);
  EXPECT_FALSE(s.state.last_run_ms);  // the clock marks did not move
  EXPECT_FALSE(s.state.watermark_ms);
}

// A pass reads the live keys, filters by them and then stores. If two passes interleaved, both
// could find no key live and store twenty each; the engine lock makes one wait for the other's
// saved state.
TEST_F(EnginePassTest, PassesFromTwoThreadsLoseNothing) {
  std::vector<RecDraft> drafts;
  for (int i = 0; i < 20; ++i) drafts.push_back(draft("grain:" + std::to_string(i)));
  RunResult a, b;
  std::thread t1([&] { a = scripted(drafts); });
  std::thread t2([&] { b = scripted(drafts); });
  t1.join();
  t2.join();
  // One pass stored them all; the other found every key live.
  EXPECT_EQ(a.stored + b.stored, 20u);
  EXPECT_EQ(state().status_index.size(), 20u);
  EXPECT_EQ(grains_of_type(*facade_, "recommendation", std::nullopt, {})->size(), 20u);
}

TEST(EngineLock, OneMutexPerFile) {
  store_test::TempDir dir;
  const std::string p = dir / "m.db";
  auto a = engine_lock_for_path(p);
  // Two spellings of one path must give the same mutex, otherwise passes over a single file could
  // run side by side.
  EXPECT_EQ(a, engine_lock_for_path(dir / "./m.db"));
  EXPECT_NE(a, engine_lock_for_path(dir / "n.db"));
}

// Without any saved state the call succeeds with an empty list instead of failing.
TEST_F(EnginePassTest, OutcomesOfANeverAnalysedMemoryAreEmpty) {
  auto o = outcomes(*facade_);
  ASSERT_TRUE(o) << err(o);
  EXPECT_TRUE(o->empty());
}

TEST_F(EnginePassTest, UnreadablePolicyFile) {
  // The file is never created, so the call ends with an error naming the path and the system's
  // reason, and no pass runs under a default policy.
  auto r = run_pass(*facade_, {}, {.policy_path = dir_ / "missing.json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "policy " + (dir_ / "missing.json") + ": No such file or directory");
  ::setenv("TESSOR_NOW_MS", "soon", 1);
  // The clock's own message comes through unchanged, without a prefix or an error code.
  r = run_pass(*facade_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TESSOR_NOW_MS is set but not epoch milliseconds: \"soon\"");
}

}  // namespace
}  // namespace orrindb_tessor
