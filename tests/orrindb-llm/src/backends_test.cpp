// The three services' requests as their servers see them, byte for byte,
// and the replies read back.
#include <gtest/gtest.h>

#include <atomic>

#include "orrindb-llm/src/anthropic.h"
#include "orrindb-llm/src/ollama.h"
#include "orrindb-llm/src/openai_compat.h"
#include "tests/orrindb-llm/local_http_server.h"
#include "tests/orrindb-llm/src/expected_schemas.h"
#include "tests/orrindb-llm/src/scoped_env.h"

namespace orrindb_llm {
namespace {

using namespace orrindb_llm_test;

// The instructions value goes into the system message; what remains of the object goes into the
// user message as text, with its keys sorted.
constexpr std::string_view kGround =
    R"({"tessor":1,"op":"ground","instructions":"Check \"it\".","claims":[]})";
// What is left of kGround for the user message, as a JSON string.
constexpr std::string_view kGroundUser = R"("{\"claims\":[],\"op\":\"ground\",\"tessor\":1}")";
// "enrich" has a reply schema of its own, while "summarize" in kOther has none. The tests need one
// of each to reach both kinds of response format.
constexpr std::string_view kEnrich = R"({"tessor":1,"op":"enrich","instructions":"Note.","findings":[]})";
constexpr std::string_view kOther = R"({"tessor":1,"op":"summarize","instructions":"Sum.","items":[1]})";

// The content is pasted in as it stands, so it must already be a JSON literal with its own quotes.
// Passing "{}" with quotes gives a string, without them an object.
std::string openai_reply(std::string_view content) {
  return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" + std::string(content) + "}}]}";
}

// Each test has its own env, which is handed to clear_llm_env before the test body builds a
// backend.
class Backends : public ::testing::Test {
 protected:
  void SetUp() override { clear_llm_env(env); }
  ScopedEnv env;
};

TEST_F(Backends, ProbeIsAnsweredWithoutAConnection) {
  // Nothing listens on port 1; the probe must not try.
  OpenAiCompat openai("http://127.0.0.1:1/v1", "k", "gpt-x");
  Anthropic anthropic("http://127.0.0.1:1/v1/messages", "k", "claude-x");
  Ollama ollama("http://127.0.0.1:1", "llama3:8b");
  // A probe has neither instructions nor payload, and its answer is just the model name given to
  // the constructor, wrapped in JSON.
  const std::string_view probe = R"({"tessor":1,"op":"probe"})";
  EXPECT_EQ(openai.complete(probe), R"({"model":"gpt-x"})");
  EXPECT_EQ(anthropic.complete(probe), R"({"model":"claude-x"})");
  EXPECT_EQ(ollama.complete(probe), R"({"model":"llama3:8b"})");
  EXPECT_EQ(ollama.model(), "llama3:8b");
  // "Probe" is an ordinary request and goes to the service.
  LocalHttpServer server([](const HttpRequest&) { return json_reply(R"({"message":{"content":"seen"}})"); });
  Ollama reachable(server.url(), "m");
  // The op is compared with its case: "Probe" is sent on, and the text at message.content comes
  // back.
  EXPECT_EQ(reachable.complete(R"({"tessor":1,"op":"Probe"})"), "seen");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Backends, OpenAiRequestByteForByte) {
  // The content is a JSON string that holds JSON. It is decoded once, so the caller gets the inner
  // text {"results":[]} and not a parsed object.
  LocalHttpServer server([](const HttpRequest&) { return json_reply(openai_reply(R"("{\"results\":[]}")")); });
  // Both trailing slashes must go before the path is added: "/v1//" becomes
  // "/v1/chat/completions".
  OpenAiCompat backend(server.url() + "/v1//", "sk-test", "gpt-test");
  auto reply = backend.complete(kGround);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, R"({"results":[]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The whole body is compared as text, so the sorted key order counts too: messages, model,
  // response_format, temperature, and content before role within a message.
  EXPECT_EQ(reqs[0].body, std::string(R"({"messages":[{"content":"Check \"it\".","role":"system"},{"content":)") +
                              std::string(kGroundUser) + R"(,"role":"user"}],"model":"gpt-test",)" +
                              R"("response_format":{"json_schema":{"name":"tessor","schema":)" +
                              std::string(kGroundSchema) + R"(,"strict":true},"type":"json_schema"},"temperature":0})");
}

// A reply that is valid JSON but has no text where it is expected counts as a success with an
// empty string, not as an error.
TEST_F(Backends, OpenAiRepliesWithoutTextAreEmpty) {
  std::string body;
  // The script reads body by reference when a request arrives, so the text has to be set before
  // the call that should receive it.
  LocalHttpServer server([&](const HttpRequest&) { return json_reply(body); });
  OpenAiCompat backend(server.url(), "k", "m");
  // The cases go from an empty list, through null or absent content, to a top level that is not an
  // object at all.
  for (std::string text : {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})",
                           R"({"choices":[{"message":{}}]})", R"({})", R"([1])", R"("text")"}) {
    body = text;
    EXPECT_EQ(backend.complete(kGround), "") << text;
  }
}

TEST_F(Backends, OpenAiFallsBackOnceToPlainJson) {
  std::vector<int> statuses;  // per attempt; 200 past the end
  std::atomic<size_t> server_calls = 0;
  LocalHttpServer server([&](const HttpRequest&) {
    // Counts attempts within one scenario and is set back to 0 before the next. The server's own
    // request list is not reset, so the totals below grow from 2 to 4 to 5.
    size_t i = server_calls++;
    HttpReply r = json_reply(openai_reply(R"("{\"notes\":[]}")"));
    if (i < statuses.size() && statuses[i] != 200) {
      r.status = statuses[i];
      r.reason = "Refused";
      r.body = R"({"error":"no"})";
    }
    return r;
  });
  OpenAiCompat backend(server.url(), "k", "m");

  // Attempt 0 gets 400; attempt 1 is past the end of the list and gets 200. The call as a whole
  // therefore succeeds, and the first refusal is not seen by the caller.
  statuses = {400};
  EXPECT_EQ(backend.complete(kEnrich), R"({"notes":[]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first attempt carries the schema and the second only asks for a JSON object, which is the
  // one difference the fallback is meant to make.
  EXPECT_NE(reqs[0].body.find(R"("response_format":{"json_schema":)"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("response_format":{"type":"json_object"})"), std::string::npos);

  // Two failures: the second one is reported.
  server_calls = 0;
  statuses = {400, 503};
  auto both = backend.complete(kEnrich);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().detail(), server.url() + "/chat/completions: HTTP status 503 Refused");
  // Two requests from before and two from this call: the fallback is not followed by a third
  // attempt.
  EXPECT_EQ(server.requests().size(), 4u);

  // An op without a schema asks for plain JSON at once and is sent once.
  server_calls = 0;
  // Only attempt 0 fails here. A second attempt would get 200 and turn the call into a success, so
  // the failure itself shows that there was none.
  statuses = {500};
  auto once = backend.complete(kOther);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().detail(), server.url() + "/chat/completions: HTTP status 500 Refused");
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The instructions have left the user text, and the remaining keys are sorted: items, op,
  // tessor.
  EXPECT_EQ(reqs[4].body, R"({"messages":[{"content":"Sum.","role":"system"},)"
                          R"({"content":"{\"items\":[1],\"op\":\"summarize\",\"tessor\":1}","role":"user"}],)"
                          R"("model":"m","response_format":{"type":"json_object"},"temperature":0})");
}

TEST_F(Backends, OpenAiBuildBodyUsesTheSchemaOnlyWhenAskedAndKnown) {
  auto format = [](std::string_view op, bool structured) {
    return OpenAiCompat::build_body("m", "i", "u", op, structured)["response_format"]["type"].get<std::string>();
  };
  // A schema needs both the flag and an op that has one. "probe" has none, so it gets json_object
  // even with the flag set.
  EXPECT_EQ(format("verify", true), "json_schema");
  EXPECT_EQ(format("verify", false), "json_object");
  EXPECT_EQ(format("probe", true), "json_object");
}

TEST_F(Backends, AnthropicRequestByteForByteAndFirstTextBlock) {
  // The reader must pass over a block of another type and a text block whose text is a number,
  // take the third block, and ignore the fourth.
  std::string body = R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":5},)"
                     R"({"type":"text","text":"{\"results\":[]}"},{"type":"text","text":"later"}]})";
  LocalHttpServer server([&](const HttpRequest&) { return json_reply(body); });
  Anthropic backend(server.url() + "/v1/messages", "ak-test", "claude-test");
  EXPECT_EQ(backend.complete(kGround), R"({"results":[]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "ak-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  // The key travels in x-api-key alone, so no bearer header may appear beside it.
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  // The instructions sit in a top-level system list, not in a message, and no schema is sent
  // although the op is "ground".
  EXPECT_EQ(reqs[0].body, std::string(R"({"max_tokens":4096,"messages":[{"content":)") + std::string(kGroundUser) +
                              R"(,"role":"user"}],"model":"claude-test","system":[{"cache_control":{"type":"ephemeral"},)"
                              R"("text":"Check \"it\".","type":"text"}]})");
  // An empty list, a list without a text block and a content that is no list all give empty text,
  // not an error.
  for (std::string text : {R"({"content":[]})", R"({"content":[{"type":"image"}]})", R"({"content":"x"})"}) {
    body = text;
    EXPECT_EQ(backend.complete(kGround), "") << text;
  }
  // A failure is returned as it is: no retry.
  body = "not json";
  auto bad = backend.complete(kGround);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail().starts_with("decode response: ")) << bad.error().detail();
  // One request from the first call, three from the loop and one for the bad reply make 5; a retry
  // would make 6.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(Backends, OllamaRequestByteForByte) {
  LocalHttpServer server([](const HttpRequest&) {
    return json_reply(R"({"model":"m","message":{"role":"assistant","content":"{\"notes\":[]}"},"done":true})");
  });
  Ollama backend(server.url() + "//", "llama3:8b");
  EXPECT_EQ(backend.complete(kEnrich), R"({"notes":[]})");
  // The script gives the same reply to both ops, as only the requests differ in what is checked
  // below.
  EXPECT_EQ(backend.complete(kOther), R"({"notes":[]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/chat");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  // The schema is the value of format itself, without the name and strict wrapper that the OpenAI
  // body has. With stream false the reply comes as a single JSON document.
  EXPECT_EQ(reqs[0].body, std::string(R"({"format":)") + std::string(kEnrichSchema) +
                              R"(,"messages":[{"content":"Note.","role":"system"},)"
                              R"({"content":"{\"findings\":[],\"op\":\"enrich\",\"tessor\":1}","role":"user"}],)"
                              R"("model":"llama3:8b","stream":false})");
  // Without a schema, format is the plain string "json".
  EXPECT_TRUE(reqs[1].body.starts_with(R"({"format":"json","messages":)")) << reqs[1].body;
}

}  // namespace
}  // namespace orrindb_llm
