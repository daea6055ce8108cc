/*
 * Turns a model argument into a ready backend. resolve first settles the provider and model name,
 * then the endpoint, then the key, and moves all of them into the backend it returns. The
 * environment is read at each call and nothing is cached, so a changed variable takes effect at
 * the next call. Nothing is sent from here: a wrong key or an unreachable host shows up only when
 * the backend is used.
 */
#include "orrindb-llm/src/resolve.h"

#include <cstdlib>

#include <fmt/format.h>

#include "orrindb-llm/src/anthropic.h"
#include "orrindb-llm/src/loopback_url.h"
#include "orrindb-llm/src/ollama.h"
#include "orrindb-llm/src/openai_compat.h"
#include "orrindb-text/utf8.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_llm {

namespace {

using tessor::ErrorKind;
using Backend = std::unique_ptr<tessor::llm::LlmBackend>;

std::unexpected<tessor::Error> fail(std::string message) { return tessor::Err(ErrorKind::LlmFailed, std::move(message)); }

// A variable that is unset or not UTF-8 counts as absent.
std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !orrindb_text::is_valid_utf8(value)) return std::nullopt;
  // Copied because a later change to the environment may overwrite the buffer getenv returned. A
  // variable set to nothing is present here, not absent.
  return std::string(value);
}

Backend openai_compat(std::string base, std::string key, std::string model) {
  return std::make_unique<OpenAiCompat>(std::move(base), std::move(key), std::move(model));
}

}  // namespace

tessor::Result<std::string> read_key(std::optional<std::string_view> key_env, std::string_view provider) {
  std::string name;
  if (key_env) {
    name = *key_env;
  } else {
    name = (provider == "claude" || provider == "anthropic") ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY";
  }
  auto value = env_text(name);
  if (!value) return fail(fmt::format("${} is not set — export your API key (or pass --llm-api-key-env)", name));
  // Trimmed before the test for emptiness, so a value of nothing but spaces is reported as empty.
  std::string key(tessor::trim_white_space(*value));
  if (key.empty()) return fail(fmt::format("${} is empty", name));
  // Each character is checked, not only ASCII: C1 controls are refused too.
  for (size_t i = 0; i < key.size();) {
    // next_scalar moves `i` on. U+0085, for one, is the bytes C2 85 in UTF-8, so a test for ASCII
    // controls byte by byte would miss it.
    char32_t c = tessor::next_scalar(key, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fail(fmt::format("${} holds control characters", name));
  }
  return key;
}

tessor::Result<Backend> resolve(std::string_view model_arg, std::optional<std::string_view> endpoint,
                                std::optional<std::string_view> key_env) {
  std::string provider;
  std::string model;
  // The first colon always ends the provider, so a bare "llama3:8b" asks for a provider "llama3"
  // and is refused as unknown; it has to be written "ollama:llama3:8b".
  if (size_t colon = model_arg.find(':'); colon != std::string_view::npos) {
    provider = tessor::to_lower_full(tessor::trim_white_space(model_arg.substr(0, colon)));
    model = tessor::trim_white_space(model_arg.substr(colon + 1));
  } else {
    // Lowered only for the comparison; the model name keeps its case. "o3-mini" goes to openai,
    // while "olmo" does not, since no digit follows its "o".
    const std::string lowered = tessor::to_lower_full(model_arg);
    if (lowered.starts_with("claude")) {
      provider = "anthropic";
    } else if (lowered.starts_with("gpt") ||
               (lowered.size() >= 2 && lowered[0] == 'o' && lowered[1] >= '0' && lowered[1] <= '9')) {
      provider = "openai";
    } else if (env_text("ANTHROPIC_API_KEY")) {
      provider = "anthropic";
    } else if (env_text("OPENAI_API_KEY")) {
      provider = "openai";
    } else {
      provider = "ollama";
    }
    model = model_arg;
  }
  // Catches "openai:" as well as an empty argument, before any endpoint or key is looked at.
  if (model.empty()) return fail("--model: empty model name");

  // The endpoint is settled before any key is read.
  auto endpoint_of = [&](std::string_view variable, std::string_view fallback) {
    if (endpoint) return std::string(*endpoint);
    if (auto value = env_text(variable)) return std::move(*value);
    return std::string(fallback);
  };
  auto keyed = [&](std::string base, std::optional<std::string_view> key_name, std::string_view key_provider)
      -> tessor::Result<Backend> {
    // Tested before read_key, so a refused endpoint is reported even when no key is set.
    if (is_plain_http(base) && !is_loopback_url(base))
      return fail(fmt::format("refusing to send an API key over plain http to {}", base));
    std::string key = TTRY(read_key(key_name, key_provider));
    // `model` is captured by reference and moved from, so `keyed` can run only once per call of
    // resolve.
    return openai_compat(std::move(base), std::move(key), std::move(model));
  };

  // The key goes to a fixed https address, so the plain http test in `keyed` is not needed here.
  if (provider == "anthropic" || provider == "claude") {
    std::string key = TTRY(read_key(key_env, "anthropic"));
    return std::make_unique<Anthropic>(std::string(kAnthropicMessagesUrl), std::move(key), std::move(model));
  }
  if (provider == "openai" || provider == "gpt" || provider == "compat" || provider == "openai-compat")
    return keyed(endpoint_of("OPENAI_BASE_URL", kOpenAiBaseUrl), key_env, "openai");
  // The variable's name is passed explicitly because read_key would otherwise fall back to
  // OPENAI_API_KEY for this provider.
  if (provider == "openrouter")
    return keyed(endpoint_of("OPENROUTER_BASE_URL", kOpenRouterBaseUrl),
                 key_env ? key_env : std::optional<std::string_view>("OPENROUTER_API_KEY"), "openrouter");
  // No key is involved, so a plain http endpoint on another host is accepted.
  if (provider == "ollama" || provider == "local")
    return std::make_unique<Ollama>(endpoint_of("OLLAMA_HOST", kOllamaHost), std::move(model));
  // An empty provider, as in ":gpt-4o", ends up here too.
  return fail(fmt::format("unknown provider {} (use anthropic|openai|ollama, or provider:model, or --llm-cmd)",
                          tessor::quoted_form(provider)));
}

}  // namespace orrindb_llm
