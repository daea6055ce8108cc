// A pass with the external analyzer command over a real memory: the command
// runs last, after the eleven built-ins; its findings are stored with their
// command origin; its failures skip it or, at the probe, end the call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/analyzer_protocol.h"
#include "tessor/src/json_write.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"
#include "tests/tessor/src/analyzer_stub.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;

constexpr int64_t kNow = kT0 + 10'000'000;

class CommandAnalyzerPass : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    ::setenv("TESSOR_NOW_MS", std::to_string(kNow).c_str(), 1);
    stub_.set("probe", "reply", R"({"id":"team.audit","title":"Team audit"})");
  }
  void TearDown() override { ::unsetenv("TESSOR_NOW_MS"); }

  PassResult<RunResult> pass() {
    PassSetup setup;
    setup.analyzer_cmd = stub_.command();
    setup.command_deadline = std::chrono::seconds(5);
    return run_pass(*facade_, {}, setup);
  }

  tessor::stub::AnalyzerStub stub_;
};

TEST_F(CommandAnalyzerPass, RunsLastAndStoresItsFindingWithTheCommandOrigin) {
  const std::string hash = add(fact("deploy", "runbook", "v1"));
  stub_.set("analyze", "reply",
            fmt::format(R"({{"findings":[{{"summary":"Runbook v1 is stale","target":"grain:{}","severity":"medium",)"
                        R"("evidence":["{}"],"guidance":"Refresh it"}}]}})",
                        hash, hash));
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->analyzers_run.size() + r->analyzers_skipped.size(), 12u);
  EXPECT_EQ(r->analyzers_run.back(), "team.audit/1");
  EXPECT_EQ(r->stored, 1u);

  // The request: the pass clock, no watermark before the first pass, the
  // user's grains only.
  const auto sent = grains_of_type(*facade_, "fact", std::nullopt, {std::nullopt, true});
  ASSERT_TRUE(sent) << err(sent);
  EXPECT_EQ(stub_.request("analyze"), tessor::analyze_request(kNow, std::nullopt, *sent));

  const auto recs = grains_of_type(*facade_, "recommendation", std::nullopt, {});
  ASSERT_TRUE(recs) << err(recs);
  ASSERT_EQ(recs->size(), 1u);
  const tessor::FieldMap& f = recs->front().fields();
  EXPECT_EQ(tessor::write_json(f.at("origin")), R"({"id":"team.audit/1","kind":"command"})");
  EXPECT_EQ(f.at("analyzer"), "team.audit/1");
  EXPECT_EQ(f.at("target_ref"), "grain:" + hash);
  EXPECT_EQ(f.at("proposal"), "data");
  EXPECT_EQ(tessor::write_json(f.at("data")), R"({"guidance":"Refresh it","source":"command"})");
  EXPECT_EQ(tessor::write_json(f.at("summary")), R"({"args":{"text":"Runbook v1 is stale"},"template_id":"command.finding"})");
  EXPECT_EQ(f.at("severity"), "medium");

  // The next pass sends the watermark the first one left.
  ::setenv("TESSOR_NOW_MS", std::to_string(kNow + 1).c_str(), 1);
  ASSERT_TRUE(pass());
  EXPECT_NE(stub_.request("analyze")->find(fmt::format(R"("now_ms":{},"watermark_ms":{},)", kNow + 1, kNow)),
            std::string::npos);
}

TEST_F(CommandAnalyzerPass, AFailingCommandIsSkippedAndThePassCompletes) {
  add(fact("deploy", "runbook", "v1"));
  stub_.set("analyze", "exit", "3");
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, RunOutcome::Ran);
  ASSERT_FALSE(r->analyzers_skipped.empty());
  EXPECT_EQ(r->analyzers_skipped.back(),
            (AnalyzerSkip{"team.audit/1", "TES-E030 analyzer team.audit/1 failed: --analyzer-cmd exited with exit status: 3"}));
  EXPECT_FALSE(load_state(*facade_)->is_null());  // the pass saved its state

  // A finding whose target begins with a blank reaches stamping, which
  // refuses it; the rest of the pass goes on.
  stub_.set("analyze", "exit", "0");
  stub_.set("analyze", "reply", R"({"findings":[{"summary":"s","target":" grain:x"}]})");
  ::setenv("TESSOR_NOW_MS", std::to_string(kNow + 1).c_str(), 1);
  r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->analyzers_run.back(), "team.audit/1");
  EXPECT_EQ(r->analyzers_skipped.back().id, "team.audit/1");
  EXPECT_TRUE(r->analyzers_skipped.back().reason.starts_with("TES-E010 ")) << r->analyzers_skipped.back().reason;
  EXPECT_EQ(r->stored, 0u);
}

TEST_F(CommandAnalyzerPass, AFailingProbeEndsTheCallBeforeAnythingIsRead) {
  stub_.set("probe", "exit", "3");
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TES-E030 analyzer command failed: --analyzer-cmd exited with exit status: 3");
  EXPECT_TRUE(load_state(*facade_)->is_null());
  EXPECT_FALSE(stub_.request("analyze"));

  // Configured but disabled: probed, never asked to analyze.
  stub_.set("probe", "exit", "0");
  auto state = tessor::TessorPersisted{};
  state.config["team.audit/1"].enabled = false;
  ASSERT_TRUE(store_state(*facade_, *state.to_value()));
  r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->analyzers_skipped.back(), (AnalyzerSkip{"team.audit/1", "disabled"}));
  EXPECT_FALSE(stub_.request("analyze"));
}

}  // namespace
}  // namespace orrindb_tessor
