/*
 * Sends a chat completion request, with a strict schema first and in plain JSON mode if that
 * fails. build_body makes both variants from the same messages, so the attempts differ only in the
 * response format. Every successful reply, from either attempt, goes through choice_text.
 */
#include "orrindb-llm/src/openai_compat.h"

#include "orrindb-llm/src/request_shape.h"

namespace orrindb_llm {

using tessor::Json;

namespace {

std::string choice_text(const Json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
  // The emptiness test above makes index 0 valid; further choices are ignored.
  const Json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  auto content = message->find("content");
  // A null content also lands here and gives empty text.
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

}  // namespace

Json OpenAiCompat::build_body(std::string_view model, std::string_view instructions, std::string_view user,
                              std::string_view op, bool structured) {
  Json format{{"type", "json_object"}};
  // `structured` is only a wish: an op without a schema keeps the json_object format.
  if (structured) {
    if (auto schema = op_schema(op)) {
      format = Json{{"json_schema", Json{{"name", "tessor"}, {"schema", std::move(*schema)}, {"strict", true}}},
                    {"type", "json_schema"}};
    }
  }
  Json messages = Json::array();
  messages.push_back(Json{{"content", std::string(instructions)}, {"role", "system"}});
  messages.push_back(Json{{"content", std::string(user)}, {"role", "user"}});
  return Json{{"messages", std::move(messages)},
              {"model", std::string(model)},
              {"response_format", std::move(format)},
              {"temperature", 0}};
}

tessor::Result<std::string> OpenAiCompat::complete(std::string_view request) {
  if (auto probe = probe_reply(request, model_)) return std::move(*probe);
  auto [instructions, user] = split_request(request);
  const std::string op = request_op(request);
  const std::string url = endpoint_url(base_url_, "/chat/completions");
  const HttpHeader headers[] = {{"Authorization", "Bearer " + api_key_}};
  auto reply = post_json(url, headers, build_body(model_, instructions, user, op, true));
  // Any failed post leads here, whatever its cause. The schema test matters because without a
  // schema both bodies would be identical, and the second post would merely repeat the first.
  if (!reply && op_schema(op)) {
    // Not every compatible service takes a strict schema; plain JSON mode is
    // the common ground.
    reply = post_json(url, headers, build_body(model_, instructions, user, op, false));
  }
  // After a second attempt this is the second error; the first one was overwritten.
  if (!reply) return std::unexpected(std::move(reply).error());
  return choice_text(*reply);
}

}  // namespace orrindb_llm
