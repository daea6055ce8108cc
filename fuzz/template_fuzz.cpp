// Feeds arbitrary bytes to the output-template parser, as a template source
// and as filter values and arguments: every input ends in a template or one
// error value, never a crash. An accepted template is checked further: its
// blocks nest at most five deep, its names pass the check again, parsing is
// repeatable, sectioned sources survive their canonical rewrite, merging
// works both ways, and the json filter writes valid JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orrindb-cal/src/template_filters.h"
#include "orrindb-cal/src/template_parser.h"

namespace {

size_t block_depth(const orrindb_cal::TemplateNodes& nodes) {
  size_t deepest = 0;
  for (const auto& n : nodes) {
    if (n.kind == orrindb_cal::TemplateNode::Kind::Text || n.kind == orrindb_cal::TemplateNode::Kind::Variable ||
        n.kind == orrindb_cal::TemplateNode::Kind::Comment)
      continue;
    const size_t d = 1 + std::max(block_depth(n.body), block_depth(n.else_branch));
    deepest = std::max(deepest, d);
  }
  return deepest;
}

void check_nodes(const orrindb_cal::TemplateNodes& nodes) {
  if (block_depth(nodes) > orrindb_cal::kMaxTemplateDepth) __builtin_trap();
  if (!orrindb_cal::validate_variables(nodes)) __builtin_trap();
  (void)orrindb_cal::nodes_contain_each(nodes);
}

void check_filters(std::string_view text) {
  using namespace orrindb_cal;
  static constexpr std::string_view kNames[] = {"json",     "join",     "date",     "percent",   "default",
                                                "truncate", "relative", "humanize", "uppercase", "lowercase"};
  std::vector<ResolvedValue> values;
  values.push_back(ResolvedValue::str(std::string(text)));
  values.push_back(ResolvedValue::integer(1700000000));
  values.push_back(ResolvedValue::list({std::string(text), "x"}));
  for (std::string_view name : kNames) {
    for (const ResolvedValue& v : values) {
      for (const std::optional<std::string>& arg : {std::optional<std::string>(), std::optional<std::string>(text)}) {
        auto r = apply_filter(v, TemplateFilter{std::string(name), arg}, 1700000000, DisclosureLevel::Summary);
        if (!r) __builtin_trap();
        if (name == "json" && !nlohmann::json::accept(r->as_str())) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_filters(text.substr(0, 512));
  auto t = parse_template_any(text);
  if (!t) {
    (void)t.error().to_string();
    return 0;
  }
  const Template copy = *t;
  if (!(copy == *t)) __builtin_trap();
  auto again = parse_template_any(text);
  if (!again || !(*again == *t)) __builtin_trap();
  if (t->sections) {
    const auto& s = *t->sections;
    for (const auto* slot : {&s.header, &s.element, &s.element_summary, &s.element_omit, &s.source_break, &s.footer})
      if (*slot) check_nodes(**slot);
    const std::optional<TemplateSectionSources> sources = parse_sectioned_source(text);
    if (!sources) __builtin_trap();
    if (parse_sectioned_source(sources->to_source()) != sources) __builtin_trap();
  } else {
    check_nodes(t->nodes);
  }
  const Template down = merge_templates(*t, *t);
  const Template up = merge_templates(Template{}, *t);
  if (down.source != t->source || up.source != t->source) __builtin_trap();
  // A child's block can land one level deeper, inside the parent's each.
  if (!t->sections && (block_depth(down.nodes) > kMaxTemplateDepth + 1 || !validate_variables(down.nodes)))
    __builtin_trap();
  return 0;
}
