/*
 * Appends one grain to the caller's string as a markdown bullet, a plain text line or an SML
 * element. The typed lookups treat a missing field and one of the wrong type alike, so the
 * renderers need no error path for either. Markdown picks a head by which fields hold text and
 * then adds annotations in one bracket; text has a shorter chain of choices; SML walks the fields
 * in key order. The string views used point into the grain, which must stay unchanged during the
 * call.
 */
#include "orrindb-cal/src/grain_renderers.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <limits>

#include "orrindb-cal/src/json_text.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

constexpr int64_t kMsPerDay = 86'400'000;

const json* member(const json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  const auto& members = fields.get_ref<const json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// The member's string, or the empty text for anything else.
std::string_view string_of(const json& fields, std::string_view key) {
  const json* v = member(fields, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::optional<double> number_of(const json& fields, std::string_view key) {
  const json* v = member(fields, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A signed integer member; an unsigned one past the signed range, a double
// or anything else is absent.
std::optional<int64_t> integer_of(const json& fields, std::string_view key) {
  const json* v = member(fields, key);
  if (!v) return std::nullopt;
  // In nlohmann::json is_number_integer is also true for unsigned values, hence the second test.
  // The parser stores non-negative integers as unsigned, so a parsed 12 takes the branch below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// A string's content, any other value's compact JSON text.
void append_text_of(std::string& out, const json& v) {
  if (v.is_string()) {
    out.append(v.get_ref<const std::string&>());
  } else {
    append_json_value(out, v);
  }
}

// The proleptic Gregorian date of a day count from 1970-01-01, by the
// era-of-400-years method, which needs no table and no loop.
void append_civil_date(std::string& out, int64_t days) {
  // Counts from 0000-03-01 instead, so that a leap day ends its year. Input 0 becomes 719,468: era
  // 4, day 135,080 of the era, year 369, day 306 of that year, month index 10, hence 1970-01-01.
  days += 719'468;
  // Division truncates toward zero, so a negative count is lowered first to round down; this keeps
  // the day of the era within 0 to 146,096.
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t doe = days - era * 146'097;
  // Takes out the leap days so far before dividing by 365. The last term matters only on the era's
  // final day, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths run 31, 30, 31, 30, 31, which is 153 days per five months; this
  // replaces a table.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", year, month, day);
}

// Two digits after the point, rounded from the double's exact value with
// ties to even (0.857 gives 0.86, 0.125 gives 0.12).
void append_two_places(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{:.2f}", v); }

// Fields that say where a grain came from rather than what it says; the
// fallback head of a grain without a recognised shape leaves them out.
bool bookkeeping_key(std::string_view k) {
  static constexpr std::array<std::string_view, 8> kKeys = {"type",        "namespace",    "created_at",
                                                            "confidence",  "observer_id",  "derived_from",
                                                            "superseded_by", "observer_type"};
  for (std::string_view b : kKeys) {
    if (k == b) return true;
  }
  return false;
}

// The first case that fits wins, so their order shapes the output: with subject, relation and
// content but no object, the second case prints relation and content and drops the subject. Empty
// strings count as absent. The fields must be an object, because the last case reads them as one.
void append_markdown_head(std::string& out, const json& f) {
  const std::string_view subject = string_of(f, "subject");
  const std::string_view relation = string_of(f, "relation");
  const std::string_view object = string_of(f, "object");
  const std::string_view content = string_of(f, "content");
  const std::string_view tool_name = string_of(f, "tool_name");
  const std::string_view name = string_of(f, "name");
  std::string_view text;
  for (std::string_view key : {"content", "body", "tool_content", "description"}) {
    text = string_of(f, key);
    if (!text.empty()) break;
  }
  auto put = [&out](auto&&... parts) { (out.append(parts), ...); };

  if (!subject.empty() && !relation.empty() && !object.empty()) {
    put("**", subject, "** ", relation, " ", object);
  } else if (!relation.empty() && !content.empty()) {
    put("**", relation, "**: ", content);
  } else if (!tool_name.empty()) {
    const json* is_error = member(f, "is_error");
    // Only a boolean true means failure; a missing flag or the string "true" gives "returned".
    const bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
    put("**", tool_name, "** ", failed ? "failed" : "returned");
    if (!text.empty()) put(": ", text);
  } else if (!name.empty()) {
    put("**", name, "**");
    if (!text.empty()) put(" \u2014 ", text);
    // Proficiency 0.857 with practice_count 12 gives (proficiency 0.86, practised 12×). Without a
    // proficiency the count is not printed.
    if (const auto proficiency = number_of(f, "proficiency")) {
      out.append(" (proficiency ");
      append_two_places(out, *proficiency);
      fmt::format_to(std::back_inserter(out), ", practised {}\u00d7)", integer_of(f, "practice_count").value_or(0));
    }
  } else if (!subject.empty() && !text.empty()) {
    put("**", subject, "**: ", text);
    if (const json* state = member(f, "goal_state"); state && state->is_string()) {
      put(" (", state->get_ref<const std::string&>());
      if (const auto progress = number_of(f, "progress")) {
        out.append(", ");
        orrindb_text::append_plain_decimal(out, *progress * 100);
        out.append("% done");
      }
      out.push_back(')');
    }
  } else if (!subject.empty()) {
    put("**", subject, "**");
  } else if (!text.empty() && !relation.empty()) {
    // The second case has already taken any non-empty content, so this text comes from body,
    // tool_content or description.
    put("**", relation, "**: ", text);
  } else if (!text.empty()) {
    out.append(text);
  } else {
    // Lists the other fields by ascending key: type fact with relation likes gives "relation:
    // likes".
    bool first = true;
    for (const auto& [k, v] : f.get_ref<const json::object_t&>()) {
      if (bookkeeping_key(k)) continue;
      if (!first) out.append(", ");
      first = false;
      put(k, ": ");
      append_text_of(out, v);
    }
  }
}

}  // namespace

void render_grain_markdown(std::string& out, const CalGrainResult& g) {
  const json& f = g.fields;
  if (!f.is_object()) {
    out.push_back('\n');
    return;
  }
  out.append("- ");
  append_markdown_head(out, f);

  bool any = false;
  // The first call opens the bracket and later ones add a comma. Confidence 0.857, created_at
  // 86,400,000 and a superseded_by field give *(0.86, 1970-01-02, superseded)*.
  auto annotation = [&] {
    out.append(any ? ", " : " *(");
    any = true;
  };
  if (const auto confidence = number_of(f, "confidence"); confidence && *confidence < 1.0) {
    annotation();
    append_two_places(out, *confidence);
  }
  if (const json* at = member(f, "created_at"); at && at->is_number_integer()) {
    // Milliseconds past the signed range still name a (far) day.
    const bool positive = at->is_number_unsigned() ? at->get<uint64_t>() >= 1 : at->get<int64_t>() >= 1;
    if (positive) {
      annotation();
      // Dividing before the cast makes even the largest unsigned value fit, at about 213.5 billion
      // days.
      const int64_t days = at->is_number_unsigned() ? static_cast<int64_t>(at->get<uint64_t>() / kMsPerDay)
                                                    : at->get<int64_t>() / kMsPerDay;
      append_civil_date(out, days);
    }
  }
  if (member(f, "superseded_by")) {
    annotation();
    out.append("superseded");
  }
  if (any) out.append(")*");
  out.push_back('\n');
}

void render_grain_text_line(std::string& out, const CalGrainResult& g, std::optional<uint64_t> number) {
  const json& f = g.fields;
  // Returns before the number is written, so such a grain leaves a gap in the numbering.
  if (!f.is_object()) return;
  if (number) fmt::format_to(std::back_inserter(out), "[{}] ", *number);
  const std::string_view subject = string_of(f, "subject");
  const std::string_view relation = string_of(f, "relation");
  const std::string_view object = string_of(f, "object");
  if (!subject.empty() && !relation.empty() && !object.empty()) {
    out.append(subject).append(" ").append(relation).append(" ").append(object).push_back('\n');
    return;
  }
  // Any string will do here, so empty content still gives its own line, not the bracketed
  // fallback.
  if (const json* content = member(f, "content"); content && content->is_string()) {
    if (!relation.empty()) out.append(relation).append(": ");
    out.append(content->get_ref<const std::string&>()).push_back('\n');
    return;
  }
  out.append("[").append(g.grain_type).append(": ").append(std::string_view(g.hash).substr(0, 8)).append("]\n");
}

void render_grain_sml(std::string& out, const CalGrainResult& g, std::string_view indent) {
  const json& f = g.fields;
  out.append(indent).append("<grain type=\"");
  append_sml_escaped(out, g.grain_type);
  out.push_back('"');
  if (const std::string_view relation = string_of(f, "relation"); !relation.empty()) {
    out.append(" relation=\"");
    append_sml_escaped(out, relation);
    out.push_back('"');
  }
  out.append(">\n");
  if (f.is_object()) {
    // Reused for each array or object, whose JSON holds quotes and so must be built before it can
    // be escaped.
    std::string text;
    for (const auto& [k, v] : f.get_ref<const json::object_t&>()) {
      out.append(indent).append("  <");
      append_sml_escaped(out, k);
      out.push_back('>');
      if (v.is_string()) {
        append_sml_escaped(out, v.get_ref<const std::string&>());
      } else if (v.is_primitive()) {
        append_json_value(out, v);  // a number, true, false or null: nothing to escape
      } else {
        text.clear();
        append_json_value(text, v);
        append_sml_escaped(out, text);
      }
      out.append("</");
      append_sml_escaped(out, k);
      out.append(">\n");
    }
  }
  out.append(indent).append("</grain>\n");
}

void append_sml_escaped(std::string& out, std::string_view text) {
  // One pass gives the same text as the four replacements in turn: only the
  // first one's ampersands could be met again, and they are never touched.
  static constexpr std::array<bool, 256> kMarkup = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"'}) t[c] = true;
    return t;
  }();
  // Start of the text not yet copied. For a<b, index 1 copies a and the entity and sets this to 2;
  // the final append adds b.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte above 127 would give a negative index without the cast.
    if (!kMarkup[static_cast<unsigned char>(text[i])]) continue;
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: entity = "&quot;"; break;
    }
    out.append(text.substr(plain, i - plain)).append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string sml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sml_escaped(out, text);
  return out;
}

}  // namespace orrindb_cal
