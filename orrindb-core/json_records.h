#pragma once
// Small records that grains carry as JSON values: tool annotations, token
// usage, skill strategies and conversation content blocks. Each has its JSON
// form (to_json) and writes that same form straight into a grain (write),
// without building the JSON value first.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orrindb-core/grain_common.h"

namespace orrindb_core {

class ValueWriter;

// Tool grains. Always all three keys.
struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;

  Json to_json() const;
  void write(ValueWriter& w) const;
  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};

// Event grains. The cache counts only when known.
struct TokenUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  std::optional<uint32_t> cache_read_tokens{};
  std::optional<uint32_t> cache_creation_tokens{};

  Json to_json() const;
  void write(ValueWriter& w) const;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Skill grains: when `condition` holds, follow `workflow`.
struct SkillStrategy {
  std::string condition;
  std::string workflow;
  std::optional<std::string> description{};

  Json to_json() const;
  void write(ValueWriter& w) const;
  // From a JSON object: "condition" and "workflow" texts, "description" a
  // text, null or absent; other keys are ignored. Fails with "missing field
  // `condition`" and the like, or with a shape error naming
  // "struct SkillStrategy".
  static std::expected<SkillStrategy, std::string> from_json(const Json& v);
  // As from_json, from JSON text; a repeated field fails with
  // "duplicate field `workflow`" and the like.
  static std::expected<SkillStrategy, std::string> from_json_text(std::string_view text);
  friend bool operator==(const SkillStrategy&, const SkillStrategy&) = default;
};

// Event grains: one block of a conversation message.
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error{};
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  std::variant<Text, ToolUse, ToolResult> block;

  // {"type": "text" | "tool_use" | "tool_result", and the variant's fields}.
  Json to_json() const;
  void write(ValueWriter& w) const;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

}  // namespace orrindb_core
