#pragma once
// CalResultPayload: what one CAL statement hands back, one variant per kind
// of result, and its JSON form: an object tagged by "type" (first) and then
// the variant's members in a fixed order. Two writers give that form:
//  - serialize: compact text appended to a buffer; the Python `cal` method
//    returns exactly this text;
//  - to_json_value: the same object as a JSON value, whose objects hold their
//    members by ascending key ("type" among them), for callers that search
//    the result (the analysis engine collects every "hash" and "new_hash").
// Both write the same members with the same omissions. "results" (batch) and
// "formats" (multi_formatted) keep the order their entries were added in, so
// a result always reads back as the same text. Neither writer can fail: the
// syntax-tree values a payload embeds all have a JSON form.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/field_diff.h"
#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

struct CalResultPayload;

namespace payload {

struct Grains {
  std::vector<CalGrainResult> grains;
  std::optional<uint64_t> total_available;  // null when absent
  friend bool operator==(const Grains&, const Grains&) = default;
};
struct Exists {
  bool exists = false;
  std::string hash;
  friend bool operator==(const Exists&, const Exists&) = default;
};
struct Count {
  uint64_t count = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
struct History {
  std::vector<CalVersionResult> versions;
  friend bool operator==(const History&, const History&) = default;
};
struct Describe {
  nlohmann::json info;
  friend bool operator==(const Describe&, const Describe&) = default;
};
struct Explain {
  CalQueryPlan plan;
  friend bool operator==(const Explain&, const Explain&) = default;
};
// Entry key (the entry's label, or its position in decimal) to its payload,
// in entry order.
struct Batch {
  std::vector<std::pair<std::string, CalResultPayload>> results;
  friend bool operator==(const Batch&, const Batch&);
};
struct Assembled {
  std::vector<CalGrainResult> grains;
  std::vector<SourceMeta> sources;
  uint32_t total_tokens = 0;
  std::optional<uint32_t> budget_limit;  // null when absent
  bool progressive = false;
  std::optional<uint64_t> total_available;  // null when absent
  friend bool operator==(const Assembled&, const Assembled&) = default;
};
struct Diff {
  std::string source_hash;
  std::string target_hash;
  std::vector<FieldDiff> changes;
  friend bool operator==(const Diff&, const Diff&) = default;
};
// `rendered_grains` keeps the grains behind the text for callers in this
// process; it is never serialised.
struct Formatted {
  std::string text;
  std::string format;
  uint64_t grain_count = 0;
  std::vector<CalGrainResult> rendered_grains;
  friend bool operator==(const Formatted&, const Formatted&) = default;
};
struct MultiFormatted {
  std::vector<std::pair<std::string, std::string>> formats;  // key to text, in clause order
  uint64_t grain_count = 0;
  std::vector<CalGrainResult> rendered_grains;
  friend bool operator==(const MultiFormatted&, const MultiFormatted&) = default;
};
struct Added {
  std::string hash;
  std::string grain_type;
  std::optional<uint64_t> extracted_count;       // omitted when absent
  std::vector<std::string> extraction_warnings;  // omitted when empty
  friend bool operator==(const Added&, const Added&) = default;
};
struct Superseded {
  std::string old_hash;
  std::string new_hash;
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
struct Accumulated {
  std::string old_hash;
  std::string new_hash;
  std::vector<AccumulatedDelta> deltas;
  friend bool operator==(const Accumulated&, const Accumulated&) = default;
};
struct TemplateDefined {
  std::string name;
  friend bool operator==(const TemplateDefined&, const TemplateDefined&) = default;
};
struct TemplateDropped {
  std::string name;
  friend bool operator==(const TemplateDropped&, const TemplateDropped&) = default;
};
struct QueryDefined {
  std::string name;
  friend bool operator==(const QueryDefined&, const QueryDefined&) = default;
};
struct QueryDropped {
  std::string name;
  friend bool operator==(const QueryDropped&, const QueryDropped&) = default;
};
struct StreamAssemble {
  AssembleStmt assemble;
  std::vector<WithOption> with_options;  // always written, possibly empty
  friend bool operator==(const StreamAssemble&, const StreamAssemble&) = default;
};
struct Forgotten {
  std::string target;  // "hash:{}", "user:{}" or "scope:{}"
  uint64_t count = 0;
  friend bool operator==(const Forgotten&, const Forgotten&) = default;
};
struct Purged {
  uint64_t count = 0;
  friend bool operator==(const Purged&, const Purged&) = default;
};
struct Unsupported {
  std::string statement;
  std::string message;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

}  // namespace payload

struct CalResultPayload {
  enum class Kind : uint8_t {
    Grains, Exists, Count, History, Describe, Explain, Batch, Assembled, Diff, Formatted,
    MultiFormatted, Added, Superseded, Accumulated, TemplateDefined, TemplateDropped,
    QueryDefined, QueryDropped, StreamAssemble, Forgotten, Purged, Unsupported,
  };
  using Node = std::variant<payload::Grains, payload::Exists, payload::Count, payload::History,
                            payload::Describe, payload::Explain, payload::Batch, payload::Assembled,
                            payload::Diff, payload::Formatted, payload::MultiFormatted,
                            payload::Added, payload::Superseded, payload::Accumulated,
                            payload::TemplateDefined, payload::TemplateDropped,
                            payload::QueryDefined, payload::QueryDropped,
                            payload::StreamAssemble, payload::Forgotten, payload::Purged,
                            payload::Unsupported>;
  Node node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  // The "type" text: "grains" .. "unsupported".
  std::string_view type_name() const;
  friend bool operator==(const CalResultPayload&, const CalResultPayload&) = default;
};

// Compact JSON text, appended.
void serialize(std::string& out, const CalResultPayload& p);
// The text alone, as the Python `cal` method returns it.
std::string to_json_text(const CalResultPayload& p);
nlohmann::json to_json_value(const CalResultPayload& p);

class JsonTextWriter;
// One grain result where the writer stands, members in payload order (the
// pretty FORMAT json layout writes grains through this).
void write_grain(JsonTextWriter& w, const CalGrainResult& g);

// The nested records, each in both forms.
void write_json(std::string& out, const CalGrainResult& g);
void write_json(std::string& out, const CalVersionResult& v);
void write_json(std::string& out, const SourceMeta& s);
void write_json(std::string& out, const AccumulatedDelta& d);
void write_json(std::string& out, const CalQueryPlan& p);
nlohmann::json to_json_value(const CalGrainResult& g);
nlohmann::json to_json_value(const CalVersionResult& v);
nlohmann::json to_json_value(const SourceMeta& s);
nlohmann::json to_json_value(const AccumulatedDelta& d);
nlohmann::json to_json_value(const CalQueryPlan& p);

}  // namespace orrindb_cal
