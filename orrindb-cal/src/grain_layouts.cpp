/*
 * Turns a list of grains into one string per output format. JSON, YAML, CSV, table and triples
 * pick their fields here, while markdown, text and SML get only their frame and call a function
 * supplied by the caller for each grain. Cells and group keys come from one lookup that gives null
 * for a missing field, and each layout decides what to print then. Grouped output goes through
 * collect_groups first, whose groups point back into the caller's list.
 */
#include "orrindb-cal/src/grain_layouts.h"

#include <fmt/format.h>

#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/result_payload.h"
#include "orrindb-text/json_string.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// The member `field` of the grain's fields object, or null when the fields
// are not an object or lack it.
const json* field_of(const CalGrainResult& g, std::string_view field) {
  // get_ref throws when the value is not an object, so this test must come first. The pointer
  // returned below points into the grain itself.
  if (!g.fields.is_object()) return nullptr;
  const auto& members = g.fields.get_ref<const json::object_t&>();
  auto it = members.find(field);
  return it == members.end() ? nullptr : &it->second;
}

std::string_view memories(size_t n) { return n == 1 ? "memory" : "memories"; }

// A key YAML reads as the plain word it is.
bool plain_yaml_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    // Explicit ASCII ranges do not depend on the locale; the bytes of a multi-byte UTF-8 letter
    // fall outside them, so such a key gets quoted.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// Line feeds, carriage returns and (when asked) tabs as two-character
// escapes, so that a value cannot start a new row or column.
void append_one_line(std::string& out, std::string_view s, bool tabs) {
  for (char c : s) {
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t':
        if (tabs) {
          out.append("\\t");
        } else {
          out.push_back(c);
        }
        break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

std::vector<GrainGroup> collect_groups(std::span<const CalGrainResult> grains, std::string_view field) {
  std::vector<GrainGroup> groups;
  for (const auto& g : grains) {
    std::string key;
    // The string 5 and the number 5 give the same key and merge when adjacent, as do a missing
    // field and an empty string.
    if (const json* v = field_of(g, field)) key = v->is_string() ? v->get<std::string>() : compact_json_text(*v);
    // Only the last group is compared, so one pass keeps the list order. The key is moved after
    // the comparison has read it.
    if (groups.empty() || groups.back().key != key) groups.push_back(GrainGroup{std::move(key), {}});
    // The loop variable must stay a reference: this stores the address of the caller's element,
    // which has to outlive the groups.
    groups.back().grains.push_back(&g);
  }
  return groups;
}

std::string json_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field) {
  std::string out;
  JsonTextWriter w(out, JsonTextWriter::Layout::Pretty);
  w.begin_array();
  if (!group_field) {
    for (const auto& g : grains) write_grain(w, g);
  } else {
    // Members by ascending key, as the value form holds them.
    for (const auto& group : collect_groups(grains, *group_field)) {
      w.begin_object();
      w.key("count");
      w.unsigned_integer(group.grains.size());
      w.key("grains");
      w.begin_array();
      for (const CalGrainResult* g : group.grains) w.value(to_json_value(*g));
      w.end_array();
      w.key("group_key");
      w.string(group.key);
      w.end_object();
    }
  }
  w.end_array();
  return out;
}

std::string yaml_layout(std::span<const CalGrainResult> grains) {
  std::string out;
  for (size_t i = 0; i < grains.size(); ++i) {
    const auto& g = grains[i];
    // Each grain already ends with a line feed, so this one leaves a blank line between grains and
    // none after the last.
    if (i) out.push_back('\n');
    out.append("- hash: ");
    orrindb_text::append_json_string(out, g.hash);
    out.append("\n  grain_type: ");
    orrindb_text::append_json_string(out, g.grain_type);
    out.push_back('\n');
    if (!g.fields.is_object()) continue;
    out.append("  fields:\n");
    for (const auto& [k, v] : g.fields.get_ref<const json::object_t&>()) {
      out.append("    ");
      if (plain_yaml_key(k)) {
        out.append(k);
      } else {
        orrindb_text::append_json_string(out, k);
      }
      out.append(": ");
      // One-line JSON is also YAML flow syntax, so nested arrays and objects need no indentation
      // here.
      append_json_value(out, v);
      out.push_back('\n');
    }
  }
  return out;
}

std::string csv_cell(const CalGrainResult& g, std::string_view field) {
  const json* v = field_of(g, field);
  if (!v) return {};
  // An array or object is quoted by the same rule as a string, so that its
  // commas and quotes stay inside one cell.
  const std::string s = v->is_string() ? v->get<std::string>() : compact_json_text(*v);
  // Only these characters call for quotes. A quote inside is doubled, so say "hi", ok becomes "say
  // ""hi"", ok"; line breaks stay as they are.
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string table_cell(const CalGrainResult& g, std::string_view field) {
  const json* v = field_of(g, field);
  if (!v) return {};
  // A bar inside an array or object is escaped as in a string, so that the
  // row keeps its columns; compact JSON holds no line break.
  const std::string s = v->is_string() ? v->get<std::string>() : compact_json_text(*v);
  std::string out;
  for (char c : s) {
    switch (c) {
      case '|': out.append("\\|"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string csv_layout(std::span<const CalGrainResult> grains) {
  // The names here and the field list in the loop must keep the same order. A missing field still
  // gets its comma, so the columns stay aligned.
  std::string out = "hash,grain_type,subject,relation,object,confidence\n";
  for (const auto& g : grains) {
    out.append(g.hash);
    out.push_back(',');
    out.append(g.grain_type);
    for (std::string_view f : {"subject", "relation", "object", "confidence"}) {
      out.push_back(',');
      out.append(csv_cell(g, f));
    }
    out.push_back('\n');
  }
  return out;
}

std::string table_layout(std::span<const CalGrainResult> grains) {
  std::string out =
      "| hash | grain_type | subject | relation | object | confidence |\n"
      "| --- | --- | --- | --- | --- | --- |\n";
  for (const auto& g : grains) {
    out.append("| ");
    // CSV prints the whole hash, the table its first eight characters; substr clamps the length,
    // so a shorter or empty hash is fine.
    out.append(std::string_view(g.hash).substr(0, 8));
    out.append(" | ");
    out.append(g.grain_type);
    for (std::string_view f : {"subject", "relation", "object", "confidence"}) {
      out.append(" | ");
      out.append(table_cell(g, f));
    }
    out.append(" |\n");
  }
  return out;
}

std::string triples_layout(std::span<const CalGrainResult> grains) {
  std::string out;
  for (const auto& g : grains) {
    // The CSV and table layouts print empty cells for such a grain; here it gives no line at all.
    if (!g.fields.is_object()) continue;
    bool first = true;
    for (std::string_view f : {"subject", "relation", "object"}) {
      if (!first) out.push_back('\t');
      first = false;
      const json* v = field_of(g, f);
      // A missing field and a non-string one both become an underscore: alice, likes and the
      // number 5 give alice, likes and _ with tabs between. An empty string leaves its column
      // empty.
      if (v && v->is_string()) {
        append_one_line(out, v->get_ref<const std::string&>(), true);
      } else {
        out.push_back('_');
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string markdown_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                            MarkdownLineFn line) {
  std::string out;
  if (!group_field) {
    for (const auto& g : grains) line(out, g);
    return out;
  }
  for (const auto& group : collect_groups(grains, *group_field)) {
    fmt::format_to(std::back_inserter(out), "### {} ({} {})\n\n", group.key, group.grains.size(),
                   memories(group.grains.size()));
    for (const CalGrainResult* g : group.grains) line(out, *g);
  }
  return out;
}

std::string text_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                        TextLineFn line) {
  std::string out;
  if (!group_field) {
    for (const auto& g : grains) line(out, g, std::nullopt);
    return out;
  }
  // Kept in a variable because each heading needs the total number of groups.
  const auto groups = collect_groups(grains, *group_field);
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    fmt::format_to(std::back_inserter(out), "--- Group {}/{}: {} ({} {}) ---\n", i + 1, groups.size(), group.key,
                   group.grains.size(), memories(group.grains.size()));
    // Numbers restart at 1 in each group; ungrouped grains get none.
    for (size_t n = 0; n < group.grains.size(); ++n) line(out, *group.grains[n], n + 1);
    if (i + 1 < groups.size()) out.push_back('\n');
  }
  return out;
}

std::string sml_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                       SmlElementFn element, SmlEscapeFn escape) {
  std::string out = "<grains>\n";
  if (!group_field) {
    for (const auto& g : grains) element(out, g, "  ");
  } else {
    for (const auto& group : collect_groups(grains, *group_field)) {
      // The key lands inside a quoted attribute, where an unescaped quote would end it early.
      // Grains in a group are indented by four spaces, others by two.
      fmt::format_to(std::back_inserter(out), "  <group key=\"{}\" count=\"{}\">\n", escape(group.key),
                     group.grains.size());
      for (const CalGrainResult* g : group.grains) element(out, *g, "    ");
      out.append("  </group>\n");
    }
  }
  out.append("</grains>");
  return out;
}

}  // namespace orrindb_cal
