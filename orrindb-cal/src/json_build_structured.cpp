/*
 * Builds skills and workflows, the two grain types whose fields hold lists, records or references
 * to each other. Both builders stop at the first problem and return it as a refusal. A workflow's
 * nodes are read first, because its edges, bindings and retries are each checked against them. The
 * common keys are left to the caller, apart from a skill's proficiency, which is written straight
 * into the common confidence.
 */
#include "orrindb-cal/src/json_build_structured.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "orrindb-text/number_text.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-cal/src/value_reader.h"

namespace orrindb_cal {

using orrindb_core::Result;
using orrindb_core::Skill;
using orrindb_core::Workflow;

namespace {

Result<std::string> non_blank_skill_text(const Json& fields, std::string_view key) {
  // A missing text and a blank one give the same refusal. An accepted text is returned untrimmed.
  auto text = string_field(fields, key);
  if (!text || is_blank(*text)) return refuse(fmt::format("skill requires non-empty '{}'", key));
  return std::move(*text);
}

// Strategies go through the strict record reader so that a refusal reads as
// that reader's ("missing field `workflow`"). Strings that are not UTF-8 are
// written with U+FFFD rather than refused, so the text form always exists.
Result<std::vector<orrindb_core::SkillStrategy>> read_strategies(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto read = read_skill_strategies(std::string_view(text));
  if (!read) return refuse(fmt::format("skill 'strategies' invalid: {}", read.error().message));
  return std::move(*read);
}

// A linear search in the node list; the comparison is exact, so ids differing in case or blanks
// are different nodes.
bool is_node(const std::vector<std::string>& nodes, std::string_view id) {
  return std::ranges::find(nodes, id) != nodes.end();
}

}  // namespace

Result<Skill> build_skill_from_json(const Json& fields) {
  auto name = non_blank_skill_text(fields, "name");
  if (!name) return orrindb_core::Err(name.error());
  auto description = non_blank_skill_text(fields, "description");
  if (!description) return orrindb_core::Err(description.error());
  Skill skill(std::move(*name), std::move(*description));

  // Each key is paired with the address of its member, so one loop body serves them all. A key
  // that yields no string leaves the member as the constructor set it.
  for (auto [key, slot] : {std::pair{"instructions", &skill.instructions}, std::pair{"when_to_use", &skill.when_to_use},
                           std::pair{"version", &skill.version}, std::pair{"domain", &skill.domain}}) {
    if (auto v = string_field(fields, key)) *slot = std::move(*v);
  }
  for (auto [key, slot] :
       {std::pair{"allowed_tools", &skill.allowed_tools}, std::pair{"resources", &skill.resources},
        std::pair{"dependencies", &skill.dependencies}, std::pair{"input_modalities", &skill.input_modalities},
        std::pair{"output_modalities", &skill.output_modalities}}) {
    *slot = string_list_field(fields, key);
  }
  if (auto v = string_field(fields, "holder_did")) skill.holder_did = std::move(*v);

  // The proficiency is the grain's confidence: one number for both.
  if (auto p = number_field(fields, "proficiency")) {
    if (!(*p >= 0.0 && *p <= 1.0))
      return refuse(fmt::format("proficiency must be between 0.0 and 1.0, got {}", orrindb_text::plain_decimal(*p)));
    // apply_common_fields runs after this and overwrites the value when the fields also hold
    // "confidence": proficiency 0.7 with confidence 0.9 ends as 0.9.
    skill.common.confidence = *p;
  }
  if (auto n = integer_field(fields, "practice_count"); n && *n >= 0)
    skill.practice_count = static_cast<uint32_t>(*n);
  if (auto t = integer_field(fields, "last_practiced_at")) skill.last_practiced_at = *t;
  // Unlike the optional texts above, strategies that cannot be read refuse the whole skill instead
  // of counting as absent.
  if (const Json* s = find_field(fields, "strategies")) {
    auto strategies = read_strategies(*s);
    if (!strategies) return orrindb_core::Err(strategies.error());
    skill.strategies = std::move(*strategies);
  }
  if (const Json* t = find_field(fields, "transferable"); t && t->is_boolean()) skill.transferable = t->get<bool>();
  return skill;
}

Result<Workflow> build_workflow_from_json(const Json& fields) {
  std::vector<std::string> nodes = string_list_field(fields, "nodes");
  // The set holds views into the strings of `nodes`, so the vector must not change during the
  // loop; the views are not used once it is moved into the workflow. For the nodes a, b, a the
  // third insert fails and 'a' is reported.
  std::unordered_set<std::string_view> seen(nodes.size());
  for (const std::string& id : nodes)
    if (!seen.insert(id).second) return refuse(fmt::format("workflow nodes contain duplicate ID: '{}'", id));
  Workflow wf(std::move(nodes));

  // Edges that are not an array are skipped as if absent, but a bad entry inside an array refuses
  // the workflow. The index in the messages counts from 0, so the second edge is edges[1].
  if (const Json* edges = find_field(fields, "edges"); edges && edges->is_array()) {
    size_t i = 0;
    for (const Json& e : *edges) {
      if (!e.is_object()) return refuse(fmt::format("workflow edges[{}] must be an object", i));
      auto src = string_field(e, "src");
      if (!src) return refuse(fmt::format("workflow edges[{}] requires string 'src'", i));
      auto dst = string_field(e, "dst");
      if (!dst) return refuse(fmt::format("workflow edges[{}] requires string 'dst'", i));
      if (!is_node(wf.nodes, *src))
        return refuse(fmt::format("workflow edges[{}].src '{}' does not reference a known node", i, *src));
      if (!is_node(wf.nodes, *dst))
        return refuse(fmt::format("workflow edges[{}].dst '{}' does not reference a known node", i, *dst));
      const Json* cycles = find_field(e, "max_cycles");
      // The ids are moved only here, after the checks whose messages still quote them. A missing
      // "max_cycles" and one that low_u32 yields nothing for both leave the limit unset.
      wf.edges.push_back({std::move(*src), std::move(*dst), string_field(e, "cond"),
                          cycles ? low_u32(*cycles) : std::nullopt});
      ++i;
    }
  }
  if (const Json* bindings = find_field(fields, "bindings"); bindings && bindings->is_object()) {
    for (const auto& [key, value] : bindings->items()) {
      // The key is checked before the value's kind: an unknown node refuses the workflow whatever
      // its value, while a known node with a value that is not a string is merely skipped.
      if (!is_node(wf.nodes, key))
        return refuse(fmt::format("workflow bindings key '{}' does not reference a known node", key));
      if (value.is_string()) wf.bindings.emplace(key, value.get<std::string>());
    }
  }
  if (const Json* retries = find_field(fields, "retries"); retries && retries->is_object()) {
    for (const auto& [key, value] : retries->items()) {
      if (!is_node(wf.nodes, key))
        return refuse(fmt::format("workflow retries key '{}' does not reference a known node", key));
      // As with the bindings, a value that gives no number drops the entry without a refusal.
      if (auto n = low_u32(value)) wf.retries.emplace(key, *n);
    }
  }
  if (auto t = string_field(fields, "trigger")) wf.trigger = std::move(*t);
  return wf;
}

}  // namespace orrindb_cal
