#pragma once
// What the HTTP backends read out of an engine request before they send it:
// its op, the probe they answer themselves, the instructions that become the
// system prompt and the rest that becomes the user message, and the reply
// schema that asks a service for structured output.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessor/src/json_value.h"

namespace orrindb_llm {

// The request's "op" when it is an object with a text "op"; otherwise, text
// that is not JSON included, the empty text.
std::string request_op(std::string_view request);

// {"model":<model>} for a request whose op is exactly "probe", so that a
// probe never reaches a service; nothing for any other request.
std::optional<std::string> probe_reply(std::string_view request, std::string_view model);

// The instructions (the text "instructions" member, else empty) and the user
// content: the request without its "instructions" member, written compactly
// with sorted keys. Text that is not JSON is read as null, so its user
// content is "null".
std::pair<std::string, std::string> split_request(std::string_view request);

// The structured-output schema of "ground", "verify", "enrich" and
// "discover" (compared with case); nothing for any other op.
std::optional<tessor::Json> op_schema(std::string_view op);

}  // namespace orrindb_llm
