// Feeds arbitrary bytes to the output-template parser, as a template source
// and as filter values and arguments: every input ends in a template or one
// error value, never a crash. An accepted template is checked further: its
// blocks nest at most five deep, its names pass the check again, parsing is
// repeatable, sectioned sources survive their canonical rewrite, merging
// works both ways, and the json filter writes valid JSON. It is then
// rendered, alone and merged into every preset, over grains whose fields
// come from the same bytes (and, when a slice reads as a JSON object, over
// those fields), plain and as assembled sources, under the full output
// limit and a small one: a rendering never returns more than its limit.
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
#include "orrindb-cal/src/template_registry.h"
#include "orrindb-cal/src/template_render.h"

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

// Grains of several types whose fields hold slices of the input.
std::vector<orrindb_cal::CalGrainResult> grains_from(std::string_view text) {
  using orrindb_cal::CalGrainResult;
  using json = nlohmann::json;
  const auto valid = [](std::string_view s) {
    // Grain fields are valid UTF-8 text; invalid bytes stand in as U+FFFD
    // so that the JSON values can hold them.
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) out.push_back(static_cast<char>(c));
      else out += "\xEF\xBF\xBD";
    }
    return out;
  };
  const std::string a = valid(text.substr(0, 64));
  const std::string b = valid(text.substr(text.size() / 2, 64));
  const auto make = [](std::string type, json fields, std::string hash) {
    CalGrainResult g;
    g.hash = std::move(hash);
    g.grain_type = std::move(type);
    g.fields = std::move(fields);
    g.score = 0.5;
    return g;
  };
  std::vector<CalGrainResult> out;
  out.push_back(make("fact",
                     {{"subject", a}, {"relation", "mg:" + b}, {"object", b}, {"confidence", text.size() / 97.0},
                      {"created_at", static_cast<int64_t>(text.size()) * 1'000'000'000}, {"tags", json::array({a, 3})}},
                     a));
  out.push_back(make("event", {{"content", b}, {"actor", a}, {"created_at", -static_cast<int64_t>(text.size())}}, b));
  out.push_back(make("workflow", {{"nodes", json::array({a, 1, b})}, {"name", b}}, "w"));
  out.push_back(make("state", {{"plan", a}, {"state_value", b}, {"validity", json::object({{"k", a}})}}, "s"));
  out.push_back(make(a, json::array({a}), ""));
  const json parsed = json::parse(text.substr(text.size() > 256 ? text.size() - 256 : 0), nullptr, false);
  if (parsed.is_object()) out.push_back(make("fact", parsed, "j"));
  return out;
}

void check_rendering(const orrindb_cal::Template& t, std::string_view text) {
  using namespace orrindb_cal;
  static const TemplateRegistry presets;
  const std::vector<CalGrainResult> grains = grains_from(text);
  RenderContext ctx;
  ctx.user_vars = {{"v", std::string(text.substr(0, 32))}};
  ctx.now = 1'700'000'000;
  ctx.total_count = grains.size();
  std::vector<RenderSource> sources(2);
  sources[0].label = "first";
  sources[0].grains = std::span(grains).first(2);
  sources[0].omitted = std::span(grains).last(1);
  sources[0].truncated = true;
  sources[1].grains = std::span(grains).subspan(2);
  const AssemblyContext assembly{"ctx", std::string(text.substr(0, 16)), "tokens", 2, grains.size(), 10, 20};
  const auto render = [&](const Template& one) {
    for (size_t limit : {kMaxRenderedBytes, size_t{700}}) {
      auto plain = render_with_limit(one, grains, ctx, limit);
      if (plain && plain->size() > limit) __builtin_trap();
      if (!one.sections) continue;
      auto assembled = render_sectioned(*one.sections, sources, ctx, &assembly, limit);
      if (assembled && assembled->size() > limit) __builtin_trap();
    }
  };
  render(t);
  for (const auto& entry : presets.list()) render(merge_templates(presets.get(entry.name)->template_, t));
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
  check_rendering(*t, text);
  return 0;
}
