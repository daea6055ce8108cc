// A pass with language-model commands, end to end over a real memory: the
// scripted main command proposes, verifies and enriches, the grounding
// command grounds, and what they agree on is stored. A command that fails
// after its probe leaves the pass successful without its findings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/recommendation.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"
#include "tests/orrindb-tessor/src/engine_test_util.h"
#include "tests/tessor/src/scripted_llm.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;
using namespace std::chrono_literals;
using tessor::testing::ScriptedCommand;

// Also the creation time expected of a stored recommendation, since the pass takes its clock from
// TESSOR_NOW_MS.
constexpr int64_t kNow = kT0 + 10'000'000;

// Two scripted commands stand in for the models. A reply is kept per op and serves every request
// of that op until the test replaces it, and the recorded requests add up over all passes of a
// test.
class LlmPassTest : public AdapterTest {
 protected:
  // Both commands answer the probe from the start, so a test scripts just the stages it is about;
  // the probe test overrides these replies.
  void SetUp() override {
    AdapterTest::SetUp();
    ::setenv("TESSOR_NOW_MS", std::to_string(kNow).c_str(), 1);
    main_.reply("probe", R"({"model":"main-model"})");
    ground_.reply("probe", R"({"model":"ground-model"})");
  }
  // The environment belongs to the process, so a clock left set would reach the tests that run
  // after this one.
  void TearDown() override { ::unsetenv("TESSOR_NOW_MS"); }

  // Without a grounding command the main command receives the ground requests as well, and the
  // test must then script a "ground" reply on main_.
  PassSetup setup(bool with_ground = true) {
    PassSetup s;
    s.llm_cmd = main_.command();
    if (with_ground) s.ground_cmd = ground_.command();
    s.command_deadline = 20s;
    return s;
  }
  std::vector<tessor::Recommendation> llm_recommendations() {
    return engine_test::recommendations_by(*facade_, "tessor.llm/1");
  }
  std::vector<std::string> ops(const ScriptedCommand& cmd) {
    std::vector<std::string> out;
    for (const std::string& r : cmd.requests()) out.push_back(tessor::Json::parse(r)["op"]);
    return out;
  }

  ScriptedCommand main_;
  ScriptedCommand ground_;
};

TEST_F(LlmPassTest, StoresTheVerifiedProposalWithItsGuidance) {
  const std::string fact_hash = add(fact("ada", "city", "rome", 5));
  // The evidence names the stored fact and "0000", which no grain has. The unknown hash is dropped
  // from the stored recommendation while the proposal itself survives on the real one.
  main_.reply("discover", R"({"recommendations":[{"summary":"Ada's city is stale","target":"entity:shared/ada",)"
                          R"("evidence":[")" + fact_hash + R"(","0000"],"confidence":0.9}]})");
  ground_.reply("ground", R"({"results":[{"id":0,"supported":true,"reason":"in the evidence"}]})");
  main_.reply("verify", R"({"results":[{"id":0,"keep":true,"confidence":0.85,"reason":"specific"}]})");
  main_.reply("enrich", R"({"notes":[{"target":"entity:shared/ada","guidance":"Ask where Ada lives now."}]})");

  auto result = run_pass(*facade_, {}, setup());
  ASSERT_TRUE(result) << result.error();
  // Each command is probed once, and grounding goes to its own command alone.
  EXPECT_EQ(ops(main_), (std::vector<std::string>{"probe", "discover", "verify", "enrich"}));
  EXPECT_EQ(ops(ground_), (std::vector<std::string>{"probe", "ground"}));
  // Request 0 is the probe, so request 1 is discover.
  const tessor::Json discover = tessor::Json::parse(main_.requests()[1]);
  ASSERT_EQ(discover["evidence"].size(), 1u);
  EXPECT_EQ(discover["evidence"][0]["text"], "ada city rome");

  const auto recs = llm_recommendations();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].origin, tessor::Origin::llm("main-model"));
  EXPECT_EQ(recs[0].target_ref, "entity:shared/ada");
  EXPECT_EQ(recs[0].evidence, std::vector<std::string>{fact_hash});
  EXPECT_EQ(recs[0].summary.render(), "Ada's city is stale");
  EXPECT_EQ(recs[0].guidance, "Ask where Ada lives now.");
  EXPECT_EQ(recs[0].confidence, 0.85);
  EXPECT_EQ(recs[0].created_at_ms, kNow);
  EXPECT_EQ(result->stored, 1u);

  // The same proposal in the next pass is a live key: filtered, not stored.
  main_.reply("ground", R"({"results":[{"id":0,"supported":true}]})");
  // setup(false) sends grounding to the main command, hence its new "ground" reply. The repeated
  // proposal is still grounded and verified, but drops out before enrich: the second pass adds
  // four ops to the first four, and the last is "verify".
  auto again = run_pass(*facade_, {.full_sweep = true}, setup(false));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(llm_recommendations().size(), 1u);
  EXPECT_EQ(again->stored, 0u);
  EXPECT_EQ(ops(main_), (std::vector<std::string>{"probe", "discover", "verify", "enrich", "probe", "discover",
                                                  "ground", "verify"}));
}

TEST_F(LlmPassTest, CommandFailuresAfterTheProbeLeaveThePassSuccessful) {
  const std::string fact_hash = add(fact("ada", "city", "rome", 5));
  main_.reply("discover", R"({"recommendations":[{"summary":"s","target":"entity:shared/ada","evidence":[")" +
                              fact_hash + R"("]}]})");
  // The grounding command still answers its probe and exits with 1 only when asked to ground. An
  // ungrounded proposal counts as unsupported, so the main command gets no further request.
  ground_.set("ground", ".exit", "1");
  auto grounded = run_pass(*facade_, {.full_sweep = true}, setup());
  ASSERT_TRUE(grounded) << grounded.error();
  EXPECT_EQ(ops(main_), (std::vector<std::string>{"probe", "discover"}));  // nothing to verify or enrich

  // Now the main command itself fails, at the first stage after its probe.
  main_.set("discover", ".exit", "2");
  auto failed = run_pass(*facade_, {.full_sweep = true}, setup());
  ASSERT_TRUE(failed) << failed.error();

  // A hung command costs the pass only its deadline.
  main_.set("discover", ".exit", "0");
  // The exit status is back at 0, so the sleep alone is under test. The command would take 30 s,
  // the deadline is 2 s and the bound below 15 s: a pass that waited for the command could not
  // meet it, while a slow machine still can.
  main_.set("discover", ".sleep", "30");
  PassSetup quick = setup();
  quick.command_deadline = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto hung = run_pass(*facade_, {.full_sweep = true}, quick);
  ASSERT_TRUE(hung) << hung.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(llm_recommendations().empty());
}

TEST_F(LlmPassTest, FailedProbeEndsThePassBeforeItReadsAnything) {
  // A bare string is valid JSON but no object that could hold a model.
  main_.reply("probe", R"("just text")");
  auto r = run_pass(*facade_, {}, setup());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TES-E050 LLM backend error: --llm-cmd probe did not return JSON with a model: "))
      << r.error();
  // The expected "EOF" at column 1 can only come from this empty reply, because the main command's
  // {} parses. The message says --llm-cmd for the grounding command too.
  ground_.reply("probe", "");
  main_.reply("probe", "{}");
  r = run_pass(*facade_, {}, setup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "TES-E050 LLM backend error: --llm-cmd probe did not return JSON with a model: EOF while parsing a value "
            "at line 1 column 1");
  PassSetup nosuch;
  // A command of blanks alone counts as empty and is refused with its own message.
  nosuch.llm_cmd = " \t";
  r = run_pass(*facade_, {}, nosuch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TES-E050 LLM backend error: --llm-cmd is empty");
  // No failed probe wrote any state.
  EXPECT_EQ(load_state(*facade_).value_or(tessor::Json()), tessor::Json());
}

}  // namespace
}  // namespace orrindb_tessor
