/*
 * Sends a request to the messages endpoint and takes the text out of the reply. complete first
 * lets probe_reply answer, then splits the request into instructions and user text, posts them,
 * and hands the parsed reply to content_text.
 */
#include "orrindb-llm/src/anthropic.h"

#include "orrindb-llm/src/post_json.h"
#include "orrindb-llm/src/request_shape.h"

namespace orrindb_llm {

using tessor::Json;

namespace {

std::string content_text(const Json& reply) {
  if (!reply.is_object()) return {};
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return {};
  for (const Json& block : *content) {
    // Unsuitable blocks are skipped, not treated as failures: a block without "text" followed by
    // {"text": "hi"} gives "hi".
    if (!block.is_object()) continue;
    auto text = block.find("text");
    if (text != block.end() && text->is_string()) return text->get<std::string>();
  }
  return {};
}

}  // namespace

tessor::Result<std::string> Anthropic::complete(std::string_view request) {
  if (auto probe = probe_reply(request, model_)) return std::move(*probe);
  auto [instructions, user] = split_request(request);
  Json system = Json::array();
  system.push_back(Json{{"cache_control", Json{{"type", "ephemeral"}}}, {"text", instructions}, {"type", "text"}});
  Json messages = Json::array();
  messages.push_back(Json{{"content", user}, {"role", "user"}});
  const Json body{{"max_tokens", 4096}, {"messages", std::move(messages)}, {"model", model_}, {"system", std::move(system)}};
  const HttpHeader headers[] = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  auto reply = post_json(url_, headers, body);
  // Only a failed post becomes an error; a reply without usable text is a success holding an empty
  // string.
  if (!reply) return std::unexpected(std::move(reply).error());
  return content_text(*reply);
}

}  // namespace orrindb_llm
