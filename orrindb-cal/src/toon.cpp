/*
 * Renders grains as blocks of comma-separated rows, one block per grain type. The document writer
 * groups the grains by type name, writes a header for each group and hands the fields of each
 * grain to a row writer, which either picks fixed members for a registered type or lists the
 * members of an unknown one. Text cells pass through one quoting test, while some numeric cells
 * bypass it or relax it. Missing or wrongly typed members never fail; they become a default or an
 * empty cell, so the columns of a known type stay aligned.
 */
#include "orrindb-cal/src/toon.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-core/registry.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;
using orrindb_core::GrainType;

// Written out because std::isdigit is undefined for negative char values, which UTF-8 bytes can
// be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cell that a TOON reader would not take back as the same text without
// quotes. `numbers` adds the number-like trigger; the skill proficiency
// cell, which holds a number on purpose, goes without it.
bool needs_quotes(std::string_view s, bool numbers) {
  // An empty cell is written as "" so that it differs from a cell left out between two commas.
  if (s.empty()) return true;
  // The comparison is case-sensitive, so True stays bare.
  if (s == "true" || s == "false" || s == "null") return true;
  // Catches a lone - as well as negative numbers, and does so even when `numbers` is false.
  if (s.front() == '-') return true;
  if (s.find_first_of(":\"\\[]{},\n\r\t") != std::string_view::npos) return true;
  // Trimming removes characters at the ends alone, so a changed length means the cell was padded.
  // Inner blanks do not cause quoting.
  if (trim_white_space(s).size() != s.size()) return true;
  return numbers && toon_number_like(s);
}

// Works byte by byte; this leaves UTF-8 intact, because the bytes of a multi-byte character never
// equal one of the ASCII characters escaped here. Other control characters are copied unchanged.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_cell(std::string& out, std::string_view s, bool numbers = true) {
  if (needs_quotes(s, numbers)) {
    append_quoted(out, s);
  } else {
    out.append(s);
  }
}

// Looks a key up without ever inserting it, and gives null when the fields are not an object. The
// pointer, and the views that the helpers below take from it, borrow from `fields` and must not
// outlive it.
const json* member(const json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  const auto& members = fields.get_ref<const json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// The member's string, or the empty text.
std::string_view str(const json& f, std::string_view key) {
  const json* v = member(f, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// The member's string when it is one; nullopt for a missing or other value.
std::optional<std::string_view> str_if(const json& f, std::string_view key) {
  const json* v = member(f, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// The value of the first key present (not the first string): a present key
// that holds something else stops the search and gives `fallback`.
std::string_view first_present(const json& f, std::initializer_list<std::string_view> keys,
                               std::string_view fallback) {
  for (std::string_view k : keys) {
    if (const json* v = member(f, k)) {
      // With role null and speaker "bob", the search ends at role and the result is the fallback,
      // not bob.
      return v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : fallback;
    }
  }
  return fallback;
}

// Strictly the JSON boolean: the string "true" or the number 1 counts as false.
bool is_true(const json& f, std::string_view key) {
  const json* v = member(f, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Text joined by `sep` when both are non-empty, else whichever is.
void append_joined_cell(std::string& out, std::string_view a, std::string_view sep, std::string_view b) {
  // With both texts empty this still writes one cell, "", so the column is not lost.
  if (a.empty() || b.empty()) {
    append_cell(out, a.empty() ? b : a);
    return;
  }
  std::string both;
  both.reserve(a.size() + sep.size() + b.size());
  both.append(a).append(sep).append(b);
  // Quoting is decided on the joined text. Deciding it per part could put quotes in the middle of
  // a cell.
  append_cell(out, both);
}

size_t array_size(const json& f, std::string_view key) {
  const json* v = member(f, key);
  return v && v->is_array() ? v->size() : 0;
}

// The agreement count as a signed integer; a double (3.0 included), a value
// past the signed range or anything else counts 0.
int64_t agreement_count(const json& f) {
  const json* v = member(f, "agreement_count");
  if (!v) return 0;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values, and reading a large one as int64_t would change its value.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

// Each case writes its cells in a fixed order, which has to agree with the display columns that
// the registry lists for the type. There is no default case, so a grain type without a case here
// would produce an empty row.
void append_known_row(std::string& out, GrainType type, const json& f) {
  switch (type) {
    case GrainType::Fact: {
      append_cell(out, str(f, "subject"));
      out.push_back(',');
      append_joined_cell(out, str(f, "relation"), " ", str(f, "object"));
      out.push_back(',');
      // Without a numeric confidence the row ends in its comma, an empty last cell with no quotes.
      if (const json* c = member(f, "confidence"); c && c->is_number()) {
        out.append(toon_canonicalize(c->get<double>()));
      }
      return;
    }
    case GrainType::Event: {
      append_cell(out, first_present(f, {"role", "speaker"}, "user"));
      out.push_back(',');
      append_cell(out, str(f, "created_at"));
      out.push_back(',');
      append_cell(out, str(f, "content"));
      return;
    }
    case GrainType::State: {
      const json* ctx = member(f, "context_data");
      // The fallback state covers both a context_data that is not an object and one with none of
      // the three keys.
      const std::string_view label =
          ctx && ctx->is_object() ? first_present(*ctx, {"label", "description", "title"}, "state") : "state";
      append_cell(out, label);
      out.push_back(',');
      append_cell(out, label);
      return;
    }
    case GrainType::Workflow: {
      append_cell(out, str(f, "trigger"));
      out.push_back(',');
      // This text contains a comma, so it comes out quoted, as in "3 nodes, 2 edges".
      append_cell(out, fmt::format("{} nodes, {} edges", array_size(f, "nodes"), array_size(f, "edges")));
      return;
    }
    case GrainType::Tool: {
      // The default replaces a missing or non-string name; a name that is an empty string is kept
      // and written as "".
      append_cell(out, str_if(f, "tool_name").value_or("unknown"));
      // The separators are part of the literal, so the status cell skips the quoting test.
      out.append(is_true(f, "is_error") ? ",fail," : ",ok,");
      append_cell(out, first_present(f, {"tool_content", "content"}, ""));
      return;
    }
    case GrainType::Observation: {
      append_cell(out, str_if(f, "observer_id").value_or("?"));
      out.push_back(',');
      // The separator holds a colon, so a cell with both parts is quoted: "bob: tea". A lone
      // subject can stay bare.
      append_joined_cell(out, str(f, "subject"), ": ", str(f, "object"));
      return;
    }
    case GrainType::Goal: {
      append_cell(out, str_if(f, "subject").value_or(str(f, "description")));
      out.push_back(',');
      append_cell(out, str(f, "description"));
      out.push_back(',');
      append_cell(out, first_present(f, {"goal_state", "state"}, "active"));
      return;
    }
    case GrainType::Reasoning: {
      append_cell(out, str_if(f, "inference_method").value_or("reasoning"));
      out.push_back(',');
      append_cell(out, str(f, "conclusion"));
      return;
    }
    case GrainType::Consensus: {
      // The default - begins with a minus and is therefore written in quotes.
      append_cell(out, str_if(f, "threshold").value_or("-"));
      // Written straight to the output so that the count stays bare, even when negative.
      fmt::format_to(std::back_inserter(out), ",{},", agreement_count(f));
      append_cell(out, str(f, "agreed_content"));
      return;
    }
    case GrainType::Consent: {
      append_cell(out, str(f, "subject_did"));
      out.push_back(',');
      append_cell(out, str(f, "grantee_did"));
      out.append(is_true(f, "is_withdrawal") ? ",withdraws," : ",grants,");
      append_cell(out, str(f, "scope"));
      return;
    }
    case GrainType::Skill: {
      append_cell(out, str(f, "name"));
      out.push_back(',');
      append_cell(out, str(f, "domain"));
      out.push_back(',');
      const json* p = member(f, "proficiency");
      // A proficiency of 0.8 stays bare because number-like text is allowed here; a missing one
      // becomes "".
      append_cell(out, p && p->is_number() ? toon_canonicalize(p->get<double>()) : std::string(), false);
      return;
    }
  }
}

// A type the registry does not know: one cell per member, in key order;
// fields that are not an object are one cell of their JSON text. A value
// that is not a string is written as JSON, so a number there stays a bare
// number; only a string that reads as one is quoted.
void append_other_row(std::string& out, const json& f) {
  // An object without members writes nothing, which leaves an empty line for the grain.
  if (!f.is_object()) {
    append_cell(out, compact_json_text(f), false);
    return;
  }
  std::string text;
  bool first = true;
  for (const auto& [k, v] : f.get_ref<const json::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    if (v.is_string()) {
      append_cell(out, v.get_ref<const std::string&>());
    } else {
      text.clear();
      append_json_value(text, v);
      // The remaining quoting rules still apply to JSON text: 42 stays bare, but true, null and
      // [1,2] are quoted.
      append_cell(out, text, false);
    }
  }
}

void append_row(std::string& out, std::string_view grain_type, const json& fields) {
  if (const auto type = orrindb_core::registry::from_str(grain_type)) {
    append_known_row(out, *type, fields);
  } else {
    append_other_row(out, fields);
  }
}

}  // namespace

// Scans once from left to right and succeeds if the whole text was consumed. Digits before and
// after the point share one count, so .5 and 5. both pass while a lone point does not. 1.2.3 stops
// at the second point and fails.
bool toon_number_like(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so 1e and 1e+ are ordinary text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::string toon_escape_simple(std::string_view cell) {
  std::string out;
  append_cell(out, cell);
  return out;
}

std::string toon_canonicalize(double v) {
  if (!std::isfinite(v)) return "null";
  return orrindb_text::plain_decimal(v);
}

std::string toon_row_from_fields(std::string_view grain_type, const nlohmann::json& fields) {
  std::string out;
  append_row(out, grain_type, fields);
  return out;
}

std::string toon_document(std::span<const CalGrainResult> grains) {
  // Type names in byte order; a group keeps its grains' order.
  std::map<std::string_view, std::vector<const CalGrainResult*>> groups;
  // Stores pointers to the caller's grains instead of copies, so the groups are valid only while
  // `grains` is.
  for (const auto& g : grains) groups[g.grain_type].push_back(&g);
  std::string out;
  for (const auto& [name, members] : groups) {
    // Each block writes a header, so non-empty output means that a block came before this one.
    if (!out.empty()) out.append("\n\n");
    if (const auto type = orrindb_core::registry::from_str(name)) {
      const auto& meta = orrindb_core::meta(*type);
      // Doubled braces are fmt's escape for a literal brace; the middle pair is the placeholder
      // for the columns.
      fmt::format_to(std::back_inserter(out), "{}[{}]{{{}}}:", meta.plural, members.size(),
                     fmt::join(meta.display_columns, ","));
    } else {
      fmt::format_to(std::back_inserter(out), "{}[{}]{{content}}:", name, members.size());
    }
    for (const CalGrainResult* g : members) {
      // The line feed goes before each row, which is why none follows the last one.
      out.push_back('\n');
      append_row(out, name, g->fields);
    }
  }
  return out;
}

}  // namespace orrindb_cal
