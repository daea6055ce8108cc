#pragma once
// The vocabulary every part of the analysis engine speaks: the engine's view
// of one grain, target references, severities, action kinds and origins.
// Plain values; none of them performs input or output.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessor/src/c_text.h"
#include "tessor/src/error.h"
#include "tessor/src/field_map.h"
#include "tessor/src/record_buffer.h"
#include "tessor/src/json_decode.h"
#include "tessor/src/json_value.h"

namespace tessor {

// One grain as the engine sees it. `fields` holds the content fields under
// their full names, in key order.
//
// The texts and fields are views into `storage`, which the records of one
// read share: a record stays valid however it is copied or moved, but a
// view taken out of it lives only as long as some record of that read.
// Build records with make_record or a RecordBuffer of your own; assign the
// text members only texts in the record's own storage (or literals), the
// NUL-ended ones (CText) with their NUL.
struct GrainRecord {
  CText hash;        // lower-case hexadecimal
  CText grain_type;  // "fact", "tool", "skill", ...
  PackedText namespace_;
  int64_t created_at_ms = 0;
  std::optional<int64_t> valid_to_ms;
  CText superseded_by;  // none when not known
  FieldMap fields;
  RecordStorage storage;

  // Typed readers: the first of their field names that holds the wanted
  // JSON type; a field of another type is passed over like a missing one.
  std::optional<std::string_view> goal_state() const;    // "goal_state", "state"
  std::optional<std::string_view> skill_name() const;    // "name", "skill_name"
  std::optional<std::string_view> tool_name() const;     // "tool_name", "name"
  std::optional<std::string_view> tool_content() const;  // "tool_content", "content", "result", "error", "body"
  std::optional<double> skill_proficiency() const;       // "proficiency", "confidence" (numbers)

  // A string field, or none.
  std::optional<std::string_view> text_field(std::string_view name) const;

  // Equal texts, times and fields; where they are stored does not count.
  friend bool operator==(const GrainRecord& a, const GrainRecord& b);
};

// A record whose texts and fields are copied into a buffer of its own.
GrainRecord make_record(std::string_view hash, std::string_view grain_type, std::string_view namespace_,
                        int64_t created_at_ms, const JsonMap& fields = {},
                        std::optional<std::string_view> superseded_by = std::nullopt);

// scheme ":" opaque, split at the first colon.
struct TargetRef {
  std::string scheme;  // "doc", "host", "grain", "query", "entity" or "template"
  std::string opaque;

  // TES-E010 with "missing scheme in {}", "empty scheme or opaque in {}" or
  // "unknown scheme {} in {}" (texts in quoted form).
  static Result<TargetRef> parse(std::string_view text);
  // "prompt" (doc), "memory" (grain, entity), "query" (query, template),
  // "host" (every other scheme).
  static std::string_view target_class(std::string_view scheme);
  std::string text() const { return scheme + ":" + opaque; }
};

enum class Severity : uint8_t { Info, Low, Medium, High };  // ordered
inline constexpr std::array<std::string_view, 4> kSeverityNames = {"info", "low", "medium", "high"};

enum class ActionKind : uint8_t { Consolidate, FlagContradiction, ClusterFailure, Expire, MergeHeads, Revert, Flag };
inline constexpr std::array<std::string_view, 7> kActionKindNames = {
    "consolidate", "flag_contradiction", "cluster_failure", "expire", "merge_heads", "revert", "flag"};

std::string_view severity_name(Severity s);
std::string_view action_kind_name(ActionKind a);
std::optional<Severity> severity_from_name(std::string_view name);
Decoded<Severity> decode_severity(const JsonNode& node);
Decoded<ActionKind> decode_action_kind(const JsonNode& node);

// Where a recommendation came from; JSON: {"kind":"builtin"},
// {"kind":"command","id":...} or {"kind":"llm","model":...}.
struct Origin {
  enum class Kind : uint8_t { Builtin, Command, Llm };
  Kind kind = Kind::Builtin;
  std::string id;     // Command
  std::string model;  // Llm

  static Origin builtin() { return {}; }
  static Origin command(std::string id) { return {Kind::Command, std::move(id), {}}; }
  static Origin llm(std::string model) { return {Kind::Llm, {}, std::move(model)}; }

  Json to_json() const;
  bool operator==(const Origin&) const = default;
};

Decoded<Origin> decode_origin(const JsonNode& node);

}  // namespace tessor
