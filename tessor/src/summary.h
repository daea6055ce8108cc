#pragma once
// The summary of a finding as data: a template id and the values of its
// placeholders, rendered to one line of English by a fixed template table.
#include <string>

#include "tessor/src/json_decode.h"
#include "tessor/src/json_value.h"

namespace tessor {

struct Summary {
  std::string template_id;
  JsonMap args;

  // The template of template_id (or "{template_id}: {summary}") with each
  // placeholder replaced by its argument: a string as it is, any other value
  // as compact JSON. A placeholder without an argument stays visible.
  std::string render() const;
  Json to_json() const;  // {"args":{...},"template_id":"..."}
  bool operator==(const Summary&) const = default;
};

// An object, or the positional array [template_id, args?].
Decoded<Summary> decode_summary(const JsonNode& node);

}  // namespace tessor
