/*
 * Enters an event's own fields in a grain map under compact keys and gives roles their lowercase
 * names. The text is entered even when empty, content blocks and token usage only when present.
 */
#include "orrindb-core/event.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

std::string_view as_str(Role r) {
  switch (r) {
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::System: return "system";
    case Role::Tool: return "tool";
  }
  return "user";
}

Event::Event(std::string c) : content(std::move(c)) {}

void Event::write_fields(GrainMap& m) const {
  // The field map has no full name for this, so key() would not compile here and the literal is
  // the stored key.
  m.put("content").text(content);
  put_text(m, key("subject"), subject);
  put_text(m, key("object"), object);
  put_enum(m, key("role"), role);
  put_text(m, key("session_id"), session_id);
  put_text(m, key("parent_message_id"), parent_message_id);
  if (content_blocks) {
    ValueWriter& w = m.put(key("content_blocks"));
    w.array(content_blocks->size());
    for (const auto& b : *content_blocks) b.write(w);
  }
  put_text(m, key("model_id"), model_id);
  put_text(m, key("stop_reason"), stop_reason);
  if (token_usage) token_usage->write(m.put(key("token_usage")));
  put_text(m, key("run_id"), run_id);
}

}  // namespace orrindb_core
