/*
 * Checks how a model argument, an optional endpoint and an optional key variable turn into a
 * backend or an error message. Cases go through outcome(), which calls resolve() and flattens the
 * result into one string, so a single comparison covers provider, endpoint, key and model
 * together. The fixture unsets the variables the choice depends on before a test body runs, and
 * its ScopedEnv puts them back afterwards. Inside one test the settings add up: a later
 * expectation sees what earlier lines have set.
 */
#include "orrindb-llm/src/resolve.h"

#include <gtest/gtest.h>

#include "orrindb-llm/src/anthropic.h"
#include "orrindb-llm/src/ollama.h"
#include "orrindb-llm/src/openai_compat.h"
#include "tests/orrindb-llm/src/scoped_env.h"

namespace orrindb_llm {
namespace {

using namespace orrindb_llm_test;

// What a resolved backend holds, as one comparable text:
// "kind|endpoint|key|model".
std::string describe(const tessor::llm::LlmBackend& b) {
  std::string model(b.model());
  if (auto* a = dynamic_cast<const Anthropic*>(&b)) return "anthropic|" + a->url() + "|" + a->api_key() + "|" + model;
  if (auto* o = dynamic_cast<const OpenAiCompat*>(&b)) return "openai|" + o->base_url() + "|" + o->api_key() + "|" + model;
  if (auto* l = dynamic_cast<const Ollama*>(&b)) return "ollama|" + l->host() + "||" + model;
  // Matches none of the expected texts, so a backend of another type fails its case.
  return "?";
}

// nullopt stands for an option that was not given, which lets the variables and the service
// defaults decide.
std::string outcome(std::string_view arg, std::optional<std::string_view> endpoint = std::nullopt,
                    std::optional<std::string_view> key_env = std::nullopt) {
  auto r = resolve(arg, endpoint, key_env);
  if (!r) return r.error().display();
  return describe(**r);
}

const std::string kE050 = "TES-E050 LLM backend error: ";
// Ends after the bar, so a case appends only key and model, as in kAnthropicSvc + "ak|m".
const std::string kAnthropicSvc = "anthropic|https://api.anthropic.com/v1/messages|";
const std::string kOpenAiSvc = "openai|https://api.openai.com/v1|";

class Resolve : public ::testing::Test {
 protected:
  // Clearing goes through the same env that the tests use. The machine's own value is therefore
  // the one saved first, and a later set() in a test does not replace it.
  void SetUp() override { clear_llm_env(env); }
  ScopedEnv env;
};

// The three keys differ, so the key in a result shows which variable was read. The text before the
// first colon is the provider, trimmed and matched without regard to case; the rest is the model,
// so "ollama:llama3:8b" keeps "llama3:8b". With all keys set, a name without a known prefix goes
// to Anthropic.
TEST_F(Resolve, ProviderWordsAndBareNames) {
  env.set("ANTHROPIC_API_KEY", "ak");
  env.set("OPENAI_API_KEY", "ok");
  env.set("OPENROUTER_API_KEY", "rk");
  struct Case {
    std::string_view arg;
    std::string want;
  } cases[] = {
      {"ollama:llama3:8b", "ollama|http://localhost:11434||llama3:8b"},
      {"local: phi ", "ollama|http://localhost:11434||phi"},
      {" Anthropic :m", kAnthropicSvc + "ak|m"},
      {"claude:claude-3-haiku", kAnthropicSvc + "ak|claude-3-haiku"},
      {"GPT: gpt-4o ", kOpenAiSvc + "ok|gpt-4o"},
      {"openai:o3", kOpenAiSvc + "ok|o3"},
      {"compat:x", kOpenAiSvc + "ok|x"},
      {"openai-compat:x", kOpenAiSvc + "ok|x"},
      {"openrouter:meta/llama", "openai|https://openrouter.ai/api/v1|rk|meta/llama"},
      // Bare names: the prefix picks the provider, the name stays as given.
      {"CLAUDE-x", kAnthropicSvc + "ak|CLAUDE-x"},
      {"gpt-4o-mini", kOpenAiSvc + "ok|gpt-4o-mini"},
      {"o3-mini", kOpenAiSvc + "ok|o3-mini"},
      {"O1", kOpenAiSvc + "ok|O1"},
      // "ollama" alone names no provider: the environment rule decides.
      {"ollama", kAnthropicSvc + "ak|ollama"},
      {"omni", kAnthropicSvc + "ak|omni"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.arg), c.want) << c.arg;
}

// The fallback for a name without a known prefix, step by step: no key set gives Ollama, the
// OpenAI key alone gives OpenAI, and an Anthropic variable wins over the OpenAI key.
TEST_F(Resolve, BareUnknownNameFollowsTheKeysSet) {
  EXPECT_EQ(outcome("ollama"), "ollama|http://localhost:11434||ollama");
  env.set("OPENAI_API_KEY", "ok");
  EXPECT_EQ(outcome("mistral"), kOpenAiSvc + "ok|mistral");
  // Set but empty still counts as set, and then fails as empty.
  env.set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(outcome("mistral"), kE050 + "$ANTHROPIC_API_KEY is empty");
}

TEST_F(Resolve, Errors) {
  // Only this key is present, so the OpenAI and OpenRouter cases show that a named provider does
  // not borrow another one's key.
  env.set("ANTHROPIC_API_KEY", "ak");
  struct Case {
    std::string_view arg;
    std::string message;
  } cases[] = {
      {"openai:", "--model: empty model name"},
      {"openai:   ", "--model: empty model name"},
      // The model name is checked before the provider.
      {"foo:", "--model: empty model name"},
      {"", "--model: empty model name"},
      {"foo:bar", "unknown provider \"foo\" (use anthropic|openai|ollama, or provider:model, or --llm-cmd)"},
      {" FOO :bar", "unknown provider \"foo\" (use anthropic|openai|ollama, or provider:model, or --llm-cmd)"},
      {"openai:gpt", "$OPENAI_API_KEY is not set — export your API key (or pass --llm-api-key-env)"},
      {"openrouter:x", "$OPENROUTER_API_KEY is not set — export your API key (or pass --llm-api-key-env)"},
  };
  // An unknown provider is quoted after trimming and lowercasing: " FOO :bar" reports "foo".
  for (const auto& c : cases) EXPECT_EQ(outcome(c.arg), kE050 + c.message) << c.arg;
  env.unset("ANTHROPIC_API_KEY");
  EXPECT_EQ(outcome("claude:x"),
            kE050 + "$ANTHROPIC_API_KEY is not set — export your API key (or pass --llm-api-key-env)");
  // Whitespace alone trims down to nothing and is reported as empty, not as unset.
  env.set("ANTHROPIC_API_KEY", " \t\n");
  EXPECT_EQ(outcome("claude:x"), kE050 + "$ANTHROPIC_API_KEY is empty");
  // The byte 0xff cannot occur in UTF-8. Such a value is reported as if the variable were not set.
  env.set("ANTHROPIC_API_KEY", "not \xff text");
  EXPECT_EQ(outcome("claude:x"),
            kE050 + "$ANTHROPIC_API_KEY is not set — export your API key (or pass --llm-api-key-env)");
}

TEST_F(Resolve, EndpointsFromOverrideThenVariableThenService) {
  env.set("ANTHROPIC_API_KEY", "ak");
  env.set("OPENAI_API_KEY", "ok");
  env.set("OPENROUTER_API_KEY", "rk");
  env.set("OPENAI_BASE_URL", "https://llm.example/v1/");
  env.set("OPENROUTER_BASE_URL", "https://router.example/api");
  env.set("OLLAMA_HOST", "http://gpu-box:11434");
  // The base URL is kept as it was set, trailing slash included.
  EXPECT_EQ(outcome("openai:m"), "openai|https://llm.example/v1/|ok|m");
  EXPECT_EQ(outcome("openrouter:m"), "openai|https://router.example/api|rk|m");
  EXPECT_EQ(outcome("ollama:m"), "ollama|http://gpu-box:11434||m");
  EXPECT_EQ(outcome("openai:m", "https://other.example"), "openai|https://other.example|ok|m");
  EXPECT_EQ(outcome("ollama:m", "http://10.0.0.2:1"), "ollama|http://10.0.0.2:1||m");
  // The Anthropic endpoint is fixed.
  EXPECT_EQ(outcome("anthropic:m", "https://other.example"), kAnthropicSvc + "ak|m");
  // An empty variable is used as it is.
  env.set("OPENAI_BASE_URL", "");
  EXPECT_EQ(outcome("openai:m"), "openai||ok|m");
}

TEST_F(Resolve, KeysAreTrimmedAndControlCharactersRefused) {
  env.set("OPENAI_API_KEY", "  sk-1\n");
  EXPECT_EQ(outcome("openai:m"), kOpenAiSvc + "sk-1|m");
  env.set("TEST_LLM_KEY", "sk-2\r\n");
  // A key variable named by the caller takes the place of the provider's own one, for OpenAI and
  // Anthropic alike.
  EXPECT_EQ(outcome("openai:m", std::nullopt, "TEST_LLM_KEY"), kOpenAiSvc + "sk-2|m");
  EXPECT_EQ(outcome("claude:m", std::nullopt, "TEST_LLM_KEY"), kAnthropicSvc + "sk-2|m");
  // Trimming comes first, so a line break at the end is accepted while one in the middle is
  // refused. The last value holds U+0085 as two UTF-8 bytes: the check covers control characters
  // beyond ASCII too.
  for (std::string bad : {"sk\r\nX-Evil: 1", "sk\x01", "sk\x7f", "a\tb", "sk\xc2\x85x"}) {
    env.set("OPENAI_API_KEY", bad);
    EXPECT_EQ(outcome("openai:m"), kE050 + "$OPENAI_API_KEY holds control characters");
  }
  EXPECT_EQ(outcome("ollama:m"), "ollama|http://localhost:11434||m");  // no key read
}

TEST_F(Resolve, NoKeyOverPlainHttpToAnotherHost) {
  env.set("OPENAI_API_KEY", "ok");
  env.set("OPENROUTER_API_KEY", "rk");
  // Plain http passes when the host is localhost in any case, a full 127.x.y.z address or [::1].
  // Port and user part do not matter, and https passes for a remote host.
  for (std::string_view url : {"http://localhost:8080/v1", "http://LOCALHOST/v1", "http://127.0.0.1:9/v1",
                               "http://127.200.3.4/", "http://[::1]:8080/v1", "http://user@127.0.0.1/v1",
                               "https://api.example/v1"})
    EXPECT_EQ(outcome("openai:m", url), "openai|" + std::string(url) + "|ok|m") << url;
  for (std::string_view url : {"http://api.example/v1", "HTTP://api.example", "http://127.0.0.1@evil.example/v1",
                               "http://localhost.evil.example/", "http://128.0.0.1/", "http://127.1/",
                               "http://[::2]/", "http:api.example", "http://[::1]x/"}) {
    EXPECT_EQ(outcome("openai:m", url), kE050 + "refusing to send an API key over plain http to " + std::string(url))
        << url;
  }
  env.set("OPENROUTER_BASE_URL", "http://router.example/api");
  EXPECT_EQ(outcome("openrouter:m"),
            kE050 + "refusing to send an API key over plain http to http://router.example/api");
  // The endpoint is settled before the key is read.
  env.unset("OPENAI_API_KEY");
  env.set("OPENAI_BASE_URL", "http://api.example/v1");
  EXPECT_EQ(outcome("openai:m"), kE050 + "refusing to send an API key over plain http to http://api.example/v1");
  // Ollama sends no key: plain http anywhere is its normal case.
  EXPECT_EQ(outcome("ollama:m", "http://gpu.example:11434"), "ollama|http://gpu.example:11434||m");
}

}  // namespace
}  // namespace orrindb_llm
