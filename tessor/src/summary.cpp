/*
 * Renders a finding's summary from a fixed table and converts it to and from JSON. render picks
 * the template by id and copies it piece by piece, putting arguments in place of the names in
 * braces. The decoder insists on a template id but not on a known one, since render has a fallback
 * for the others.
 */
#include "tessor/src/summary.h"

#include "tessor/src/json_write.h"

namespace tessor {

namespace {

struct Template {
  std::string_view id;
  std::string_view text;
};

// Two ids share "{text}". The texts hold U+00D7, U+2014, U+2192 and U+2265.
constexpr Template kTemplates[] = {
    {"contradiction.functional", "\"{subject}\" holds {count} live values for functional relation \"{relation}\""},
    {"tool_failure.cluster", "Tool \"{tool}\" failed {count} times ({rate}% of calls): {signature}"},
    {"staleness.expired", "Expire \"{subject}\": past its declared valid_to ({age_days}d ago)"},
    {"fork.multi_head", "Entity \"{entity}\" has {count} competing heads"},
    {"skill.stall",
     "Skill \"{skill}\" isn't improving: practiced {practice_count}\u00D7 but proficiency is still {proficiency}"},
    {"goal.stagnation", "Goal \"{goal}\" is stalled: active {age_days}d with {progress} progress"},
    {"cold.grain", "Cold memory: \"{subject}\" ({age_days}d old) has never been recalled \u2014 retire candidate"},
    {"coverage.gap",
     "Recurring question with no matching memory: \"{query}\" asked {count}\u00D7 ({empty_rate}% empty)"},
    {"budget.pressure",
     "Assembly budget overflowed on {overflow_rate}% of {samples} recalls \u2014 raise the budget or curate memory"},
    {"outcome.regression", "Applied recommendation regressed: {metric} moved {baseline} \u2192 {current}"},
    {"llm.discover", "{text}"},
    {"command.finding", "{text}"},
    {"duplicate.near", "Consolidate {count} near-duplicate observations (similarity \u2265 {threshold})"},
    {"duplicate.exact", "Consolidate {count} exact-duplicate grains for \"{subject}\""},
};

// With an unknown id "x.y" and no summary argument this renders as "x.y: {summary}".
constexpr std::string_view kFallback = "{template_id}: {summary}";

}  // namespace

std::string Summary::render() const {
  std::string_view text = kFallback;
  for (const Template& t : kTemplates) {
    if (t.id == template_id) {
      text = t.text;
      break;
    }
  }
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  // One pass over the template only. Inserted arguments go straight to out and are not scanned, so
  // braces inside an argument stay as they are. For duplicate.exact, count 3 and subject bob give:
  // Consolidate 3 exact-duplicate grains for "bob".
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) close = text.size();  // every table text closes its braces
    std::string_view name = text.substr(open + 1, close - open - 1);
    // Tested before args, so an argument with this name cannot replace the real id.
    if (name == "template_id") {
      out += template_id;
    } else if (auto it = args.find(name); it != args.end()) {
      if (it->second.is_string()) {
        out += it->second.get_ref<const std::string&>();
      } else {
        write_json(out, it->second);
      }
    } else {
      out += '{';
      out += name;
      out += '}';
    }
    // When no closing brace was found, this goes one past the end and the loop stops.
    i = close + 1;
  }
  return out;
}

Json Summary::to_json() const { return Json{{"args", Json(args)}, {"template_id", template_id}}; }

Decoded<Summary> decode_summary(const JsonNode& node) {
  // The order matters: the visitor below gets an index into this list, 0 for template_id and 1 for
  // args.
  static constexpr std::string_view kFields[] = {"template_id", "args"};
  static const RecordShape kShape{"Summary", kFields};
  Summary out;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    if (field == 0) {
      auto s = decode_string(v);
      if (!s) return std::unexpected(std::move(s).error());
      out.template_id = std::move(*s);
    } else {
      auto o = decode_object(v);
      if (!o) return std::unexpected(std::move(o).error());
      out.args = std::move(o->get_ref<JsonMap&>());
    }
    return {};
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // Without args the summary keeps an empty map; without template_id it is an error.
  if (!visit->has(0)) return std::unexpected(visit->missing(kShape, 0));
  return out;
}

}  // namespace tessor
