// A pass whose language model is named by `model`: the HTTP backend that
// the name resolves to carries discover, ground, verify and enrich to an
// OpenAI-compatible server on the loopback, and the finding they agree on
// is stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/recommendation.h"
#include "tests/orrindb-llm/local_http_server.h"
#include "tests/orrindb-llm/src/scoped_env.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"
#include "tests/orrindb-tessor/src/engine_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;
using namespace orrindb_llm_test;
using tessor::Json;

// Ten million milliseconds, about 2 h 47 min, after the fixture's kT0. The pass reads it as text
// from TESSOR_NOW_MS, so its clock stands still during a test.
constexpr int64_t kNow = kT0 + 10'000'000;

// The reply of a chat-completions service whose message is `content`.
HttpReply chat_reply(const Json& content) {
  // The stage's answer is JSON text inside JSON: dump() turns the object into the string that a
  // chat message carries, and the outer dump() escapes it once more.
  return json_reply(Json{{"choices", Json::array({Json{{"message", Json{{"content", content.dump()}}}}})}}.dump());
}

class LlmHttpPassTest : public AdapterTest {
 protected:
  // Clearing comes before any set, so a test sees only the model settings it makes itself.
  // ModelThatDoesNotResolveEndsThePassFirst relies on this for its missing key.
  void SetUp() override {
    AdapterTest::SetUp();
    clear_llm_env(env_);
    env_.set("TESSOR_NOW_MS", std::to_string(kNow));
  }

  std::vector<tessor::Recommendation> llm_recommendations() {
    return engine_test::recommendations_by(*facade_, "tessor.llm/1");
  }

  ScopedEnv env_;
};

TEST_F(LlmHttpPassTest, ModelNameRunsTheStagesOverHttp) {
  const std::string fact_hash = add(fact("ada", "city", "rome", 5));
  std::vector<std::string> ops;
  // Tells the stages apart by the "op" in the second message, whose content is again JSON text and
  // needs a parse of its own. The handler holds ops by reference, so ops is declared before the
  // server and outlives it.
  LocalHttpServer server([&](const HttpRequest& req) {
    const Json body = Json::parse(req.body);
    const Json user = Json::parse(body["messages"][1]["content"].get<std::string>());
    const std::string op = user["op"];
    ops.push_back(op);
    // The evidence hash is copied from the request, not from fact_hash. The later comparison with
    // fact_hash therefore also shows that the request named the stored fact.
    if (op == "discover")
      return chat_reply({{"recommendations", Json::array({Json{{"summary", "Ada's city is stale"},
                                                               {"target", "entity:shared/ada"},
                                                               {"evidence", Json::array({user["evidence"][0]["hash"]})},
                                                               {"confidence", 0.9}}})}});
    if (op == "ground") return chat_reply({{"results", Json::array({Json{{"id", 0}, {"supported", true}}})}});
    if (op == "verify")
      return chat_reply({{"results", Json::array({Json{{"id", 0}, {"keep", true}, {"confidence", 0.85}}})}});
    return chat_reply(
        {{"notes", Json::array({Json{{"target", "entity:shared/ada"}, {"guidance", "Ask where Ada lives now."}}})}});
  });
  // The newline after the key and the slash after /v1 are deliberate: the requests must carry
  // "Bearer sk-pass" and /v1/chat/completions, with neither a line break nor a doubled slash.
  env_.set("OPENAI_API_KEY", "sk-pass\n");
  env_.set("OPENAI_BASE_URL", server.url() + "/v1/");
  PassSetup setup;
  setup.model = "openai:test";

  auto result = run_pass(*facade_, {}, setup);
  ASSERT_TRUE(result) << result.error();
  // The probe is answered by the backend itself and never sent.
  EXPECT_EQ(ops, (std::vector<std::string>{"discover", "ground", "verify", "enrich"}));
  for (const HttpRequest& req : server.requests()) {
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-pass");
  }
  const auto recs = llm_recommendations();
  ASSERT_EQ(recs.size(), 1u);
  // Only the part of "openai:test" after the colon becomes the origin's model name.
  EXPECT_EQ(recs[0].origin, tessor::Origin::llm("test"));
  EXPECT_EQ(recs[0].target_ref, "entity:shared/ada");
  EXPECT_EQ(recs[0].evidence, std::vector<std::string>{fact_hash});
  EXPECT_EQ(recs[0].guidance, "Ask where Ada lives now.");
  // The verify stage's 0.85 takes the place of the 0.9 that discover proposed.
  EXPECT_EQ(recs[0].confidence, 0.85);
  EXPECT_EQ(result->stored, 1u);
}

TEST_F(LlmHttpPassTest, ModelThatDoesNotResolveEndsThePassFirst) {
  PassSetup setup;
  setup.model = "foo:bar";
  auto r = run_pass(*facade_, {}, setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TES-E050 LLM backend error: unknown provider \"foo\" (use anthropic|openai|ollama, or "
                       "provider:model, or --llm-cmd)");
  setup.model = "openai:m";
  r = run_pass(*facade_, {}, setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TES-E050 LLM backend error: $OPENAI_API_KEY is not set — export your API key (or pass "
                       "--llm-api-key-env)");
  // Neither refusal left any state behind, so the next pass starts as if these two had not run.
  EXPECT_EQ(load_state(*facade_).value_or(Json()), Json());
}

}  // namespace
}  // namespace orrindb_tessor
