/*
 * Sends a request to the chat endpoint as a system and a user message and returns the reply's
 * text. complete answers a probe first; otherwise the op named in the request decides which reply
 * format is asked for.
 */
#include "orrindb-llm/src/ollama.h"

#include "orrindb-llm/src/post_json.h"
#include "orrindb-llm/src/request_shape.h"

namespace orrindb_llm {

using tessor::Json;

namespace {

std::string message_text(const Json& reply) {
  if (!reply.is_object()) return {};
  auto message = reply.find("message");
  // Each level is checked before it is entered, so an unexpected shape gives empty text, not an
  // exception.
  if (message == reply.end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

}  // namespace

tessor::Result<std::string> Ollama::complete(std::string_view request) {
  if (auto probe = probe_reply(request, model_)) return std::move(*probe);
  auto [instructions, user] = split_request(request);
  // Stays the plain string "json" unless the op has a schema, which then replaces it as a whole.
  Json format = "json";
  if (auto schema = op_schema(request_op(request))) format = std::move(*schema);
  Json messages = Json::array();
  messages.push_back(Json{{"content", instructions}, {"role", "system"}});
  messages.push_back(Json{{"content", user}, {"role", "user"}});
  // With streaming off the service answers with one JSON document, the form message_text reads.
  const Json body{{"format", std::move(format)}, {"messages", std::move(messages)}, {"model", model_}, {"stream", false}};
  auto reply = post_json(endpoint_url(host_, "/api/chat"), {}, body);
  if (!reply) return std::unexpected(std::move(reply).error());
  return message_text(*reply);
}

}  // namespace orrindb_llm
