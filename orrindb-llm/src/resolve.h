#pragma once
// The choice of an HTTP backend from a model argument: "provider:model"
// ("openai:gpt-4o", "ollama:llama3:8b": the model keeps later colons) or a
// bare model name whose prefix names the provider ("claude…", "gpt…",
// "o" and a digit) or, failing that, the keys the environment holds.
//
// Endpoints: the override, else the provider's variable (OPENAI_BASE_URL,
// OPENROUTER_BASE_URL, OLLAMA_HOST; used as set, even empty), else the
// service's own address below. The endpoint is chosen, and checked, before
// the key is read.
//
// Keys are trimmed of surrounding white space (a key pasted from a file
// keeps no newline), and one that still holds a control character is
// refused: it would break or forge a header. A key is never sent over plain
// http to a host other than this machine's loopback.
//
// Every failure is TES-E050.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessor/src/error.h"
#include "tessor/src/llm_backend.h"

namespace orrindb_llm {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kOllamaHost = "http://localhost:11434";

// `endpoint` replaces the endpoint of the OpenAI-compatible, OpenRouter and
// Ollama backends (Anthropic ignores it); `key_env` names the variable that
// holds the key.
tessor::Result<std::unique_ptr<tessor::llm::LlmBackend>> resolve(std::string_view model_arg,
                                                                  std::optional<std::string_view> endpoint = std::nullopt,
                                                                  std::optional<std::string_view> key_env = std::nullopt);

// The key from `key_env`, else ANTHROPIC_API_KEY for the providers "claude"
// and "anthropic" and OPENAI_API_KEY for any other; trimmed.
tessor::Result<std::string> read_key(std::optional<std::string_view> key_env, std::string_view provider);

}  // namespace orrindb_llm
