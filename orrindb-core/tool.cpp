/*
 * Turns a tool call or definition into grain map fields and gives the stored word for each of its
 * enums. write_fields handles both kinds in one pass; nothing here checks that the fields set suit
 * the kind. The as_str words end up in the stored bytes, so changing one changes the content
 * address of every grain that carries it.
 */
#include "orrindb-core/tool.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

// Two-way test: a kind other than Definition reads as "call".
std::string_view as_str(ToolKind k) { return k == ToolKind::Definition ? "definition" : "call"; }
std::string_view as_str(ExecutorKind k) { return k == ExecutorKind::Client ? "client" : "host"; }

std::string_view as_str(ToolStatus s) {
  switch (s) {
    case ToolStatus::Pending: return "pending";
    case ToolStatus::Completed: return "completed";
    case ToolStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so a compiler can warn when a new status lacks its word.
  return "pending";
}

std::string_view as_str(FailureCause c) {
  switch (c) {
    case FailureCause::Timeout: return "timeout";
    case FailureCause::ExecutorError: return "executor_error";
    case FailureCause::SchemaValidationFailed: return "schema_validation_failed";
    case FailureCause::UserAborted: return "user_aborted";
    case FailureCause::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view as_str(ExecutionEnvironment e) {
  switch (e) {
    case ExecutionEnvironment::ServerSideHost: return "server_side_host";
    case ExecutionEnvironment::ClientSideAttested: return "client_side_attested";
    case ExecutionEnvironment::ClientSideUnattested: return "client_side_unattested";
  }
  return "server_side_host";
}

Tool::Tool(std::string name) : tool_name(std::move(name)) {}

void Tool::write_fields(GrainMap& m) const {
  m.put(key("tool_name")).text(tool_name);
  // The as_str words are plain ASCII literals, which is why they go through ascii() and not
  // text().
  if (kind == ToolKind::Definition) m.put(key("kind")).ascii(as_str(kind));
  put_json(m, key("input"), input);
  // The stored name differs from the member: `content` goes under the key of "tool_content".
  put_text(m, key("tool_content"), content);
  put_bool(m, key("is_error"), is_error);
  put_text(m, key("error"), error);
  put_uint(m, key("duration_ms"), duration_ms);
  put_text(m, key("parent_task_id"), parent_task_id);
  put_text(m, key("tool_call_id"), tool_call_id);
  put_text(m, key("call_batch_id"), call_batch_id);
  put_text(m, key("tool_description"), tool_description);
  put_json(m, key("input_schema"), input_schema);
  put_json(m, key("output_schema"), output_schema);
  put_bool(m, key("strict"), strict);
  put_bool(m, key("async_mode"), async_mode);
  put_text(m, key("executor_uri"), executor_uri);
  put_json(m, key("locked_params"), locked_params);
  if (examples) {
    ValueWriter& w = m.put(key("examples"));
    // The count precedes the elements and must match them: two examples give an array header of 2,
    // then two JSON values.
    w.array(examples->size());
    for (const auto& e : *examples) w.json(e);
  }
  if (annotations) annotations->write(m.put(key("annotations")));
  put_text(m, key("spec_hash"), spec_hash);
  // An empty optional never equals a value, so an unset executor fails this test just as Host
  // does, and the dereference runs only when a value is held.
  if (executor_kind == ExecutorKind::Client) m.put(key("executor_kind")).ascii(as_str(*executor_kind));
  put_enum(m, key("status"), status);
  put_text(m, key("correlation_id"), correlation_id);
  put_int(m, key("expires_at_sec"), expires_at_sec);
  if (transient_definition_hash) m.put(key("transient_definition_hash")).bin(*transient_definition_hash);
  put_enum(m, key("failure_cause"), failure_cause);
  put_text(m, key("failure_detail"), failure_detail);
  put_enum(m, key("actor_execution_environment"), actor_execution_environment);
}

}  // namespace orrindb_core
