/*
 * Reads engine requests as JSON and builds the schemas that replies are asked to follow.
 * request_op, probe_reply and split_request each parse the text anew, so they share no state and
 * need no order of calls. None of them reports a parse failure: read_request turns it into null,
 * which is then handled like any other value that is not an object.
 */
#include "orrindb-llm/src/request_shape.h"

#include <initializer_list>

#include "tessor/src/json_node.h"
#include "tessor/src/json_write.h"

namespace orrindb_llm {

using tessor::Json;

namespace {

// The request as a value; a request that does not read is null.
Json read_request(std::string_view request) {
  auto node = tessor::read_json_text(request);
  if (!node) return nullptr;
  return tessor::node_to_json(*node);
}

Json typed(std::string_view type) { return Json{{"type", std::string(type)}}; }

// A closed object whose members are all required, in the order given.
Json object_schema(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, schema] : members) {
    properties[std::string(name)] = schema;
    required.push_back(std::string(name));
  }
  // OpenAI's strict mode demands that additionalProperties be false and that `required` list every
  // property, so a member cannot be made optional by leaving it out of the list.
  return Json{{"additionalProperties", false}, {"properties", properties}, {"required", required}, {"type", "object"}};
}

Json array_of(Json items) { return Json{{"items", std::move(items)}, {"type", "array"}}; }

}  // namespace

std::string request_op(std::string_view request) {
  Json value = read_request(request);
  if (!value.is_object()) return {};
  auto op = value.find("op");
  if (op == value.end() || !op->is_string()) return {};
  return op->get<std::string>();
}

std::optional<std::string> probe_reply(std::string_view request, std::string_view model) {
  // Malformed text has the empty op, so it gets no answer here, and neither does "Probe", which
  // differs in case.
  if (request_op(request) != "probe") return std::nullopt;
  return tessor::write_json(Json{{"model", std::string(model)}});
}

// For example, {"op":"verify","instructions":"Be brief"} gives "Be brief" and {"op":"verify"}.
std::pair<std::string, std::string> split_request(std::string_view request) {
  Json value = read_request(request);
  std::string instructions;
  if (value.is_object()) {
    auto it = value.find("instructions");
    if (it != value.end()) {
      // Instructions that are not text, such as 42, come back empty yet are still erased. The copy
      // is made first because erasing invalidates `it`.
      if (it->is_string()) instructions = it->get<std::string>();
      value.erase(it);
    }
  }
  return {std::move(instructions), tessor::write_json(value)};
}

// Each list sits inside an object because OpenAI's strict mode takes no array at the root.
std::optional<Json> op_schema(std::string_view op) {
  const Json text = typed("string");
  const Json number = typed("number");
  if (op == "ground") {
    return object_schema({{"results", array_of(object_schema({{"id", typed("integer")},
                                                               {"supported", typed("boolean")},
                                                               {"reason", text}}))}});
  }
  // Only the types are fixed: a confidence of 7.5 satisfies this schema.
  if (op == "verify") {
    return object_schema({{"results", array_of(object_schema({{"id", typed("integer")},
                                                               {"keep", typed("boolean")},
                                                               {"confidence", number},
                                                               {"reason", text}}))}});
  }
  if (op == "enrich") {
    return object_schema({{"notes", array_of(object_schema({{"target", text}, {"guidance", text}}))}});
  }
  if (op == "discover") {
    return object_schema({{"recommendations", array_of(object_schema({{"summary", text},
                                                                       {"target", text},
                                                                       {"guidance", text},
                                                                       {"evidence", array_of(text)},
                                                                       {"confidence", number}}))}});
  }
  return std::nullopt;
}

}  // namespace orrindb_llm
