/*
 * Resolves the names written in a template to typed values. resolve_variable dispatches on the
 * shape of the name: user variables, underscore names, bare names, then dotted names by prefix.
 * Grain names go on to resolve_grain_var, which computes some values itself and leaves the others
 * to resolve_from_fields. direct_string is a shortcut beside this path for values that are already
 * stored strings, and it has to give the same text as the long way. Unresolvable names become
 * Null, which is falsy and displays as nothing.
 */
#include "orrindb-cal/src/template_variables.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/template_filters.h"
#include "orrindb-cal/src/template_parser.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// A field's string, or nothing when the fields are not an object, lack the
// name or hold something else there.
const std::string* string_field(const json& fields, std::string_view name) {
  if (!fields.is_object()) return nullptr;
  const auto it = fields.find(name);
  if (it == fields.end() || !it->is_string()) return nullptr;
  // The pointer leads into the JSON value itself, so it is good only while the grain's fields live
  // and stay unchanged.
  return it->get_ptr<const std::string*>();
}

// Makes empty text count as absent, so that project_content has a single way to say that there is
// no content.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> field_text(const json& fields, std::string_view name) {
  const std::string* s = string_field(fields, name);
  if (!s) return std::nullopt;
  return non_empty(*s);
}

// Joins the relation words and the object with a blank: relation "x:lives_in" with object "Paris"
// gives "lives in Paris". When one of the two is missing or empty the other stands alone without
// the blank, and with neither there is no content.
std::optional<std::string> fact_content(const json& fields) {
  const std::string* relation = string_field(fields, "relation");
  const std::string words = relation ? relation_words(*relation) : std::string();
  const std::string* object = string_field(fields, "object");
  const std::string_view obj = object ? std::string_view(*object) : std::string_view();
  if (words.empty()) return non_empty(std::string(obj));
  if (obj.empty()) return words;
  std::string out = words;
  out.push_back(' ');
  out.append(obj);
  return out;
}

std::optional<std::string> workflow_content(const json& fields) {
  if (!fields.is_object()) return std::nullopt;
  const auto it = fields.find("nodes");
  if (it == fields.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> steps;
  // Entries that are not strings are passed over without leaving a gap: ["fetch", 3, "store"]
  // gives "fetch -> store".
  for (const json& item : *it)
    if (item.is_string()) steps.push_back(item.get<std::string>());
  return non_empty(join_texts(steps, " -> "));
}

// The first field that is a string, empty or not; a string that is empty is
// chosen and gives no content (it does not fall back).
std::optional<std::string> first_string(const json& fields, std::string_view a, std::string_view b) {
  // Only a string in the first field settles the choice. If that field is missing or holds a
  // number, the second one is read.
  if (const std::string* s = string_field(fields, a)) return non_empty(*s);
  return field_text(fields, b);
}

}  // namespace

std::string relation_words(std::string_view relation) {
  // The last colon counts, so "a:b:part_of" gives "part of". Text that ends in a colon gives no
  // words at all.
  const size_t colon = relation.rfind(':');
  std::string out(colon == std::string_view::npos ? relation : relation.substr(colon + 1));
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::optional<std::string> project_content(const CalGrainResult& grain) {
  const json& f = grain.fields;
  const std::string_view type = grain.grain_type;
  if (type == "fact") return fact_content(f);
  if (type == "event") return field_text(f, "content");
  if (type == "state") return first_string(f, "plan", "state_value");
  if (type == "workflow") return workflow_content(f);
  if (type == "tool" || type == "goal" || type == "observation" || type == "consensus") return field_text(f, "object");
  if (type == "reasoning") return field_text(f, "conclusion");
  if (type == "consent") return field_text(f, "purpose");
  if (type == "skill") return field_text(f, "description");
  if (type == "recommendation") return field_text(f, "summary");
  // Types not named above take this path: content if it is a string, otherwise object.
  return first_string(f, "content", "object");
}

ResolvedValue resolve_from_fields(const json& fields, std::string_view name) {
  if (!fields.is_object()) return ResolvedValue::null();
  const auto it = fields.find(name);
  if (it == fields.end()) return ResolvedValue::null();
  const json& v = *it;
  switch (v.type()) {
    case json::value_t::boolean: return ResolvedValue::boolean(v.get<bool>());
    case json::value_t::number_integer: return ResolvedValue::integer(v.get<int64_t>());
    // The JSON library keeps non-negative integers it parses as unsigned, so ordinary counts
    // arrive here and not in the case above. A value past the signed range, such as
    // 9223372036854775808, becomes a Float, which may round it, and displays as
    // "9223372036854775808.00".
    case json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return ResolvedValue::integer(static_cast<int64_t>(u));
      return ResolvedValue::real(static_cast<double>(u));
    }
    case json::value_t::number_float: return ResolvedValue::real(v.get<double>());
    case json::value_t::string: return ResolvedValue::str(v.get<std::string>());
    case json::value_t::array: {
      std::vector<std::string> items;
      items.reserve(v.size());
      // Strings are taken as they are, without JSON quotes, so that joining the list for display
      // reads as plain text.
      for (const json& item : v) items.push_back(item.is_string() ? item.get<std::string>() : compact_json_text(item));
      return ResolvedValue::list(std::move(items));
    }
    case json::value_t::object: return ResolvedValue::str(compact_json_text(v));
    default: return ResolvedValue::null();
  }
}

// The names computed here are tested before the field names, so they hide fields of the same name.
// That makes "grain.content" the projected content, while a bare "content" is looked up as a
// field.
ResolvedValue resolve_grain_var(std::string_view rest, const CalGrainResult& grain, int64_t now,
                                DisclosureLevel level) {
  if (rest == "type") return ResolvedValue::str(grain.grain_type);
  if (rest == "hash") return ResolvedValue::str(grain.hash);
  if (rest == "score") return ResolvedValue::real(grain.score);
  if (rest == "content") {
    std::optional<std::string> c = project_content(grain);
    return c ? ResolvedValue::str(std::move(*c)) : ResolvedValue::null();
  }
  // These two describe the level of the rendering, not the grain. At the headlines level both are
  // false.
  if (rest == "is_full") return ResolvedValue::boolean(level == DisclosureLevel::Full);
  if (rest == "is_summary") return ResolvedValue::boolean(level == DisclosureLevel::Summary);
  if (rest == "relative_time") {
    const json& f = grain.fields;
    if (!f.is_object()) return ResolvedValue::null();
    const auto it = f.find("created_at");
    if (it == f.end()) return ResolvedValue::null();
    if (it->is_number_integer()) return ResolvedValue::str(humanize_time(it->get<int64_t>(), now));
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ResolvedValue::str(humanize_time(static_cast<int64_t>(it->get<uint64_t>()), now));
    return ResolvedValue::null();
  }
  if (rest == "humanized_relation") {
    const std::string* r = string_field(grain.fields, "relation");
    return r ? ResolvedValue::str(relation_words(*r)) : ResolvedValue::null();
  }
  // Only names accepted by is_template_grain_field reach the fields. Anything else is Null even if
  // the grain happens to store a value under it.
  if (is_template_grain_field(rest)) return resolve_from_fields(grain.fields, rest);
  return ResolvedValue::null();
}

// Answers only where resolve_variable would give a text that already exists in the grain. A null
// result means that the caller must take the full path, not that the value is missing. The pointer
// borrows from the grain.
const std::string* direct_string(std::string_view name, const CalGrainResult& grain) {
  if (name.starts_with("grain.")) {
    name.remove_prefix(6);
    if (name == "type") return &grain.grain_type;
    if (name == "hash") return &grain.hash;
    if (name == "content") return nullptr;  // the projection, not the field
  } else {
    if (name == "grain_type") return &grain.grain_type;
    if (name == "hash") return &grain.hash;
  }
  if (!is_template_grain_field(name)) return nullptr;
  return string_field(grain.fields, name);
}

ResolvedValue resolve_variable(std::string_view name, const CalGrainResult* current, size_t index,
                               const RenderContext& ctx, const RenderScope& scope) {
  // Dispatch on the first byte first: this runs once per variable per grain.
  if (name.empty()) return ResolvedValue::null();
  if (name.front() == '$') {
    const auto it = ctx.user_vars.find(std::string(name.substr(1)));
    return it == ctx.user_vars.end() ? ResolvedValue::null() : ResolvedValue::str(it->second);
  }
  if (name.front() == '_') {
    if (name == "_now") return ResolvedValue::integer(ctx.now);
    // This is the total from the context, not the length of the list being walked.
    if (name == "_count") return ResolvedValue::integer(static_cast<int64_t>(ctx.total_count));
    if (name == "_index") return ResolvedValue::integer(current ? static_cast<int64_t>(index) : 0);
    if (name == "_first") return ResolvedValue::boolean(current && index == 0);
    // Adding to the index avoids subtracting from a total that may be 0. With a total of 5 this
    // holds at index 4.
    if (name == "_last") return ResolvedValue::boolean(current && index + 1 == ctx.total_count);
    return ResolvedValue::null();
  }
  if (name.find('.') == std::string_view::npos) {
    // Tested before the check for a current grain, so it also works in headers, footers and text
    // outside each blocks.
    if (name == "timestamp") return ResolvedValue::integer(ctx.now);
    if (!current) return ResolvedValue::null();
    if (name == "hash") return ResolvedValue::str(current->hash);
    if (name == "score") return ResolvedValue::real(current->score);
    if (name == "grain_type") return ResolvedValue::str(current->grain_type);
    if (is_template_grain_field(name)) return resolve_from_fields(current->fields, name);
    return ResolvedValue::null();
  }
  if (name == "disclosure.level") return ResolvedValue::str(std::string(disclosure_level_name(ctx.disclosure)));

  // The split is at the first dot, so any further dots stay in rest.
  const size_t dot = name.find('.');
  const std::string_view prefix = name.substr(0, dot);
  const std::string_view rest = name.substr(dot + 1);
  if (prefix == "grain") {
    return current ? resolve_grain_var(rest, *current, ctx.now, ctx.disclosure) : ResolvedValue::null();
  }
  // Holds an unsigned count at the largest signed value, where a plain cast would turn it
  // negative.
  auto count = [](uint64_t n) {
    return ResolvedValue::integer(static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
  };
  if (prefix == "assembly" || prefix == "budget") {
    const AssemblyContext* a = scope.assembly;
    if (!a) return ResolvedValue::null();
    if (prefix == "assembly") {
      if (rest == "name") return ResolvedValue::str(a->name);
      if (rest == "intent") return ResolvedValue::str(a->intent);
      if (rest == "source_count") return count(a->source_count);
      if (rest == "grain_count") return count(a->grain_count);
      return ResolvedValue::null();
    }
    if (rest == "total") return count(a->total);
    if (rest == "used") return count(a->used);
    // Guards the unsigned subtraction: 30 used of 100 leaves 70, while 120 used of 100 gives 0
    // instead of wrapping to a huge number.
    if (rest == "remaining") return count(a->used > a->total ? 0 : a->total - a->used);
    // Without a limit the total is 0, and the test avoids dividing by it. The ratio is not capped:
    // 120 used of 100 gives 1.2, shown as "1.20".
    if (rest == "utilization")
      return ResolvedValue::real(a->total == 0 ? 0.0 : static_cast<double>(a->used) / static_cast<double>(a->total));
    if (rest == "unit") return ResolvedValue::str(a->unit);
    return ResolvedValue::null();
  }
  if (prefix == "source") {
    const RenderSource* s = scope.source;
    // Headers, footers, source breaks and plain templates are rendered without a source, so these
    // names are Null there.
    if (!s) return ResolvedValue::null();
    if (rest == "label") return ResolvedValue::str(s->label);
    // Counts from 0, unlike priority, which counts from 1.
    if (rest == "index") return count(scope.source_index);
    if (rest == "priority") return count(s->priority);
    if (rest == "truncated") return ResolvedValue::boolean(s->truncated);
    // Kept grains only; the omitted ones are not included.
    if (rest == "grain_count") return count(s->grains.size());
    if (rest == "tokens_used") return count(s->tokens_used);
    return ResolvedValue::null();
  }
  return ResolvedValue::null();
}

}  // namespace orrindb_cal
