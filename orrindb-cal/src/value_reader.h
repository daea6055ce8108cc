#pragma once
// Reading CAL values and saved-query parameters back from the JSON that the
// tree writers produce, and the fields of the stored saved-query and
// template records. Beyond the written form a Value may also be a
// two-element array [tag, member], "kind" may stand anywhere among the
// members, and inside array values the tag may be a variant index 0..5.
// Messages follow the stored records' established wording: "missing field
// `kind`", "duplicate field `value`", "unknown variant `x`, expected one of
// ...", "invalid length 1, expected ...", "invalid type: ..., expected ...".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/json_doc.h"
#include "orrindb-core/json_records.h"

namespace orrindb_cal {

JsonResult<Value> read_value(const JsonNode& n);
// null means absent.
JsonResult<std::optional<Value>> read_optional_value(const JsonNode& n);
JsonResult<QueryParam> read_query_param(const JsonNode& n);
JsonResult<std::vector<QueryParam>> read_query_params(const JsonNode& n);
JsonResult<std::vector<std::string>> read_string_list(const JsonNode& n);
JsonResult<std::optional<std::string>> read_optional_string(const JsonNode& n);
JsonResult<std::optional<uint64_t>> read_optional_u64(const JsonNode& n);

// A skill's strategies: an array whose elements are objects with
// `condition` and `workflow` texts and an optional `description` (text or
// null; other members ignored), or arrays of exactly those three values in
// that order. Kinds are checked as members are met, missing fields after.
JsonResult<std::vector<orrindb_core::SkillStrategy>> read_skill_strategies(const JsonNode& n);

// The same readers over JSON text.
JsonResult<Value> read_value(std::string_view json_text);
JsonResult<QueryParam> read_query_param(std::string_view json_text);
JsonResult<std::vector<QueryParam>> read_query_params(std::string_view json_text);
JsonResult<std::vector<orrindb_core::SkillStrategy>> read_skill_strategies(std::string_view json_text);

// Any JSON text as the grain model's JSON value: an integer as an unsigned or
// a negative 64-bit integer where it fits, else (and every fraction or
// exponent) as a double; a member given twice keeps its last value. The
// first reads an object ("invalid type: sequence, expected a map" for
// anything else), the second an array ("expected a sequence"), the third
// any value.
JsonResult<orrindb_core::Json> read_json_object(std::string_view json_text);
JsonResult<orrindb_core::Json> read_json_value(std::string_view json_text);
JsonResult<orrindb_core::Json> read_json_array(std::string_view json_text);

// A saved query as stored under "qry:<name>".
struct PersistedQuery {
  std::string body;
  std::vector<QueryParam> params;
  std::string description;
  std::optional<uint64_t> last_run_at;
  std::optional<uint64_t> updated_at;
  friend bool operator==(const PersistedQuery&, const PersistedQuery&) = default;
};

// A user template as stored under "tpl:<name>".
struct PersistedTemplate {
  std::string source;
  std::string description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::optional<uint64_t> last_run_at;
  std::optional<uint64_t> updated_at;
  friend bool operator==(const PersistedTemplate&, const PersistedTemplate&) = default;
};

JsonResult<PersistedQuery> read_persisted_query(std::string_view json_text);
JsonResult<PersistedTemplate> read_persisted_template(std::string_view json_text);

}  // namespace orrindb_cal
