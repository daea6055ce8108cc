// DESCRIBE: what this CAL service offers, for a caller (often an agent) to
// discover. Most answers are fixed here; the capabilities record, the field
// descriptions and the template and query listings come from the store
// bridge. `info` is an nlohmann object, whose members are kept in ascending
// byte order at every depth, which is the order the answer promises.
#include <fmt/format.h>

#include "orrindb-cal/src/executor.h"

namespace orrindb_cal {
namespace {

using nlohmann::json;
using T = DescribeTarget::Kind;

// The Schema, Capabilities and Server answers share this constant, so the three report the same
// value.
constexpr std::string_view kVxmVersion = "1.2";
constexpr std::string_view kServerName = "orrindb";
constexpr std::string_view kServerVersion = "1.0.5";
constexpr std::string_view kProjectUrl = "https://github.com/orrindb/orrindb";

// Picks a row by the numeric value of the enum, so the rows must stand in the order of its values
// and each value needs a row of its own. The rows carry no names: one inserted or moved would give
// every type behind it the fields of its neighbour. The last row is empty and gives an empty list.
const std::vector<std::string_view>& specific_fields(GrainTypePlural t) {
  // Built once, on the first call, and kept until the program ends. That is what lets the function
  // return a reference; the views inside point at string literals, which live as long.
  static const std::vector<std::vector<std::string_view>> kFields = {
      {"subject", "relation", "object", "confidence", "session_id"},
      {"session_id", "content", "created_at", "role", "parent_message_id", "model_id", "stop_reason"},
      {"session_id", "checkpoint_data"},
      {"name", "nodes", "edges", "bindings", "retries", "trigger", "status", "session_id"},
      {"tool", "input", "content", "is_error", "duration_ms", "session_id"},
      {"sensor", "value", "unit", "session_id"},
      {"title", "description", "priority", "status", "parent_hash", "session_id"},
      {"premises", "conclusion", "confidence", "session_id"},
      {"participants", "agreement", "confidence", "session_id"},
      {"user_id", "scope", "granted", "expires_at", "subject_did", "grantee_did", "session_id"},
      {"name", "description", "version", "domain", "holder_did", "proficiency", "transferable", "practice_count",
       "last_practiced_at", "session_id"},
      {},
  };
  return kFields[static_cast<size_t>(t)];
}

// Starting from json::array() makes an empty list come out as [] and not as null. Items keep the
// order of the call, since nlohmann sorts the members of objects but not the elements of arrays.
json text_list(std::initializer_list<std::string_view> items) {
  json out = json::array();
  for (std::string_view s : items) out.push_back(std::string(s));
  return out;
}

std::string plural_word(GrainTypePlural t) { return t == GrainTypePlural::All ? "*" : std::string(as_str(t)); }

// The test is for presence, not for value: a stored 0 stays the number 0, and only a missing value
// becomes null. The key is therefore there either way.
json optional_number(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// A parameter default as DESCRIBE shows it: a string as it is, anything
// else in its CAL text form.
std::string default_text(const Value& v) { return v.kind == Value::Kind::String ? v.text : v.to_text(); }

// What the store reports replaces the fixed list as a whole; the two are not merged. The ten fixed
// fields are used only when the report is empty, and they are then the same whatever grain type
// was asked for.
json field_list(const std::vector<FieldInfo>& reported) {
  json out = json::array();
  if (!reported.empty()) {
    // Every inner pair begins with a string, so nlohmann reads the outer braces as one object with
    // four members. The target has to be an array already, which is why it starts as
    // json::array().
    for (const FieldInfo& f : reported)
      out.push_back({{"name", f.name}, {"type", f.type}, {"filterable", f.filterable}, {"sortable", f.sortable}});
    return out;
  }
  // There is no filterable member because the loop below writes true for each fixed field.
  // Sortable does vary: object and tags are the two that are false.
  struct Fixed {
    std::string_view name, type;
    bool sortable;
  };
  static constexpr Fixed kFixed[] = {
      {"subject", "string", true},     {"relation", "string", true},      {"object", "string", false},
      {"namespace", "string", true},   {"user_id", "string", true},       {"created_at", "timestamp", true},
      {"confidence", "number", true},  {"importance", "number", true},    {"tags", "array", false},
      {"session_id", "string", true},
  };
  for (const Fixed& f : kFixed)
    out.push_back({{"name", std::string(f.name)},
                   {"type", std::string(f.type)},
                   {"filterable", true},
                   {"sortable", f.sortable}});
  return out;
}

}  // namespace

// Each case fills `info` and breaks to the shared return at the end; only the saved-query case can
// leave early with an error. GrainType, Schema and Grammar are answered without asking the store.
CalResult<CalResultPayload> CalExecutor::execute_describe(const DescribeStmt& s, const CalStoreFacade& facade) const {
  json info = json::object();
  const DescribeTarget& target = s.target;
  switch (target.kind) {
    case T::GrainType: {
      // A target without a grain type is treated as All, so the answer then carries "*" as its
      // grain_type and the row that belongs to All.
      const GrainTypePlural t = target.grain_type.value_or(GrainTypePlural::All);
      json fields = json::array();
      for (std::string_view f : specific_fields(t)) fields.push_back(std::string(f));
      info["grain_type"] = plural_word(t);
      info["specific_fields"] = std::move(fields);
      // Five names against the twelve of the Schema answer. Names such as subject, confidence and
      // session_id come from the type's own row instead, for the types that have them.
      info["common_fields"] = text_list({"namespace", "user_id", "created_at", "tags", "importance"});
      break;
    }
    case T::Schema:
      info["grain_types"] = text_list({"fact", "event", "state", "workflow", "tool", "observation", "goal",
                                       "reasoning", "consensus", "consent", "skill"});
      info["common_fields"] = text_list({"subject", "relation", "object", "namespace", "user_id", "created_at",
                                         "confidence", "importance", "tags", "session_id", "content", "summary"});
      info["cal_version"] = 1;
      // This and the two limits are the executor's own settings, so the answer can differ between
      // executors over the same store.
      info["tier1_enabled"] = tier1_enabled;
      info["max_limit"] = max_limit;
      info["default_limit"] = default_limit;
      info["vxm_version"] = kVxmVersion;
      // The same stage names and WITH options are written out again in the Grammar answer's
      // feature texts, so a change here has to be made there too.
      info["pipeline_stages"] = text_list({"SELECT", "ORDER BY", "LIMIT", "OFFSET", "COUNT", "FIRST", "SUBJECTS",
                                           "OBJECTS", "HASHES", "GROUP BY", "PROJECT"});
      info["with_options"] =
          text_list({"superseded", "score_breakdown", "explanation", "contradiction_detection", "diversity"});
      break;
    case T::Capabilities: {
      const CalCapabilities caps = facade.describe_capabilities();
      info["cal_version"] = caps.cal_version;
      info["conformance_level"] = caps.conformance_level;
      info["max_sources"] = caps.max_sources;
      info["max_let_bindings"] = caps.max_let_bindings;
      info["max_budget_tokens"] = caps.max_budget_tokens;
      info["supported_statements"] = caps.supported_statements;
      // Comes from the executor, unlike the members above it: the store's record does not decide
      // whether tier 1 is enabled in this session.
      info["tier1_enabled"] = tier1_enabled;
      info["vxm_version"] = kVxmVersion;
      break;
    }
    case T::Server: {
      // Version and conformance level come from the same store call that Capabilities uses, which
      // keeps the two answers in step; the name and the server version are constants.
      const CalCapabilities caps = facade.describe_capabilities();
      info["name"] = kServerName;
      info["version"] = kServerVersion;
      info["cal_version"] = caps.cal_version;
      info["conformance_level"] = caps.conformance_level;
      info["vxm_version"] = kVxmVersion;
      info["build_features"] = text_list({"cal"});
      break;
    }
    case T::Fields: {
      std::optional<orrindb_core::GrainType> type;
      // Stays empty both when no type was named and when All was. The cast goes by number, so a
      // type must have the same value in both enums.
      if (target.grain_type && *target.grain_type != GrainTypePlural::All)
        type = static_cast<orrindb_core::GrainType>(static_cast<uint8_t>(*target.grain_type));
      info["fields"] = field_list(facade.describe_fields(type));
      // Added only when the statement named a type: All gives "*", while a target without one
      // leaves the key out. The GrainType answer, by contrast, has the key in both cases.
      if (target.grain_type) info["grain_type"] = plural_word(*target.grain_type);
      break;
    }
    case T::Templates: {
      // Begins as an array so that a store without templates answers [] and not null.
      json list = json::array();
      for (const TemplateListEntry& e : facade.list_templates())
        list.push_back({{"name", e.name},
                        {"description", e.description},
                        {"builtin", e.builtin},
                        {"parent", e.parent ? json(*e.parent) : json(nullptr)}});
      info["templates"] = std::move(list);
      break;
    }
    case T::Grammar:
      info["grammar"] = "CAL/1 grammar (simplified BNF)";
      info["version"] = 1;
      info["conformance_level"] = 2;
      info["features"] = text_list({"RECALL", "EXISTS", "ASSEMBLE", "HISTORY", "HISTORY DIFF", "EXPLAIN", "DESCRIBE",
                                    "BATCH", "COALESCE", "SET operations (UNION, INTERSECT, EXCEPT)",
                                    "Pipeline stages (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, "
                                    "OBJECTS, HASHES, GROUP BY, PROJECT)",
                                    "WITH options (superseded, score_breakdown, explanation, "
                                    "contradiction_detection, diversity)",
                                    "LET bindings", "WHERE clause", "ABOUT semantic search",
                                    "SINCE / BETWEEN temporal filters", "RECENT shorthand"});
      info["url"] = kProjectUrl;
      break;
    case T::Queries: {
      json list = json::array();
      for (const QueryListEntry& e : facade.list_queries())
        list.push_back({{"name", e.name},
                        {"description", e.description},
                        {"param_count", e.param_count},
                        {"body_size", e.body_size},
                        {"last_run_at", optional_number(e.last_run_at)},
                        {"updated_at", optional_number(e.updated_at)},
                        {"builtin", e.builtin}});
      info["queries"] = std::move(list);
      break;
    }
    case T::Query: {
      // An empty result is an error that carries the requested name and the statement's span, not
      // an empty description. Everything below may therefore read the entry without a further
      // check.
      const std::optional<QueryEntry> q = facade.get_query(target.name);
      if (!q) return std::unexpected(CalError::saved_query_not_found(target.name, s.span));
      json params = json::array();
      // Whether a parameter is required follows from its default alone. With a default of 5 it
      // shows required false and the default as text; with none it shows required true and null.
      for (const QueryParam& p : q->params)
        params.push_back({{"name", p.name},
                          {"required", !p.default_value},
                          {"default", p.default_value ? json(default_text(*p.default_value)) : json(nullptr)}});
      info["name"] = target.name;
      info["description"] = q->description;
      info["builtin"] = q->builtin;
      info["body"] = q->body;
      // Counted in bytes, not characters: an accented letter that takes two bytes in UTF-8 adds 2.
      // The Queries listing takes its body_size from the store's entry instead.
      info["body_size"] = q->body.size();
      info["params"] = std::move(params);
      break;
    }
  }
  return CalResultPayload{payload::Describe{std::move(info)}};
}

}  // namespace orrindb_cal
