#pragma once
// A tool invocation and its result, or a tool's definition.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain.h"
#include "orrindb-core/json_records.h"

namespace orrindb_core {

enum class ToolKind : uint8_t { Definition, Call };
enum class ExecutorKind : uint8_t { Host, Client };
enum class ToolStatus : uint8_t { Pending, Completed, Failed };
enum class FailureCause : uint8_t { Timeout, ExecutorError, SchemaValidationFailed, UserAborted, Unknown };
enum class ExecutionEnvironment : uint8_t { ServerSideHost, ClientSideAttested, ClientSideUnattested };
std::string_view as_str(ToolKind k);
std::string_view as_str(ExecutorKind k);
std::string_view as_str(ToolStatus s);
std::string_view as_str(FailureCause c);
std::string_view as_str(ExecutionEnvironment e);

class Tool final : public Grain<Tool> {
 public:
  static constexpr GrainType kType = GrainType::Tool;

  std::string tool_name;
  // Only a definition is marked; a call is the default and is not stored.
  ToolKind kind = ToolKind::Call;
  std::optional<Json> input;
  // The tool's result.
  std::optional<std::string> content;
  std::optional<bool> is_error;
  std::optional<std::string> error;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> parent_task_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> call_batch_id;
  std::optional<std::string> tool_description;
  std::optional<Json> input_schema;
  std::optional<Json> output_schema;
  std::optional<bool> strict;
  std::optional<bool> async_mode;
  std::optional<std::string> executor_uri;
  std::optional<Json> locked_params;
  // Present but empty is stored as an empty list.
  std::optional<std::vector<Json>> examples;
  std::optional<ToolAnnotations> annotations;
  std::optional<std::string> spec_hash;
  // Only a client executor is stored.
  std::optional<ExecutorKind> executor_kind;
  std::optional<ToolStatus> status;
  std::optional<std::string> correlation_id;
  std::optional<int64_t> expires_at_sec;
  // Stored as 32 binary bytes.
  std::optional<std::array<uint8_t, 32>> transient_definition_hash;
  std::optional<FailureCause> failure_cause;
  std::optional<std::string> failure_detail;
  std::optional<ExecutionEnvironment> actor_execution_environment;

  explicit Tool(std::string tool_name);

  Tool& with_input(Json v) & { return set(input, std::move(v)); }
  // The text becomes a JSON string; it is not parsed.
  Tool& with_input_str(std::string v) & { return set(input, Json(std::move(v))); }
  Tool& with_content(std::string v) & { return set(content, std::move(v)); }
  Tool with_input(Json v) && { return std::move(with_input(std::move(v))); }
  Tool with_input_str(std::string v) && { return std::move(with_input_str(std::move(v))); }
  Tool with_content(std::string v) && { return std::move(with_content(std::move(v))); }

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
