/*
 * Turns the grains of a query result into the output its FORMAT clause asks for.
 * apply_format_clause picks the payloads that carry grains, apply_format_clause_to_grains
 * separates a single format from a list, and format_grain_results makes one text per format, by a
 * fixed layout or by a template. Templates take a longer path: they are parsed, merged with a
 * parent if they came from the registry, then rendered under a byte limit. Errors travel back as
 * values, while warnings collect in the caller's vector.
 */
#include "orrindb-cal/src/format_clause.h"

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/grain_layouts.h"
#include "orrindb-cal/src/grain_renderers.h"
#include "orrindb-cal/src/template_parser.h"
#include "orrindb-cal/src/template_presets.h"
#include "orrindb-cal/src/template_registry.h"
#include "orrindb-cal/src/template_render.h"
#include "orrindb-cal/src/toon.h"

namespace orrindb_cal {
namespace {

// Copies the grains into the payload, so the result does not depend on the storage behind the
// span.
CalResultPayload formatted(std::span<const CalGrainResult> grains, std::string text, const FormatSpec& spec) {
  return {payload::Formatted{std::move(text), std::string(reported_format_name(spec)), grains.size(),
                             std::vector<CalGrainResult>(grains.begin(), grains.end())}};
}

RenderContext render_context(const UserVars& user_vars, size_t grain_count) {
  RenderContext ctx;
  ctx.user_vars = user_vars;
  const uint64_t now = wall_clock_seconds();
  // Clamps before narrowing, so a clock value above INT64_MAX cannot turn into a negative time.
  ctx.now = now > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(now);
  ctx.total_count = grain_count;
  ctx.disclosure = DisclosureLevel::Full;
  return ctx;
}

// Sections over the assembled sources, or over one source of every grain.
CalResult<std::string> render_sections(const TemplateSections& sections, std::span<const CalGrainResult> grains,
                                       const RenderContext& ctx, const AssembledRender* assembled) {
  const AssemblyContext* assembly = assembled ? &assembled->context : nullptr;
  // Without source records the assembly context is still passed on; the grains are then rendered
  // as one source.
  if (assembled && assembled->sources) {
    return render_sectioned(sections, *assembled->sources, ctx, assembly, kMaxRenderedBytes);
  }
  // This local must live until the call returns, because the span below points straight at it.
  const RenderSource one = whole_result_source(grains);
  return render_sectioned(sections, std::span(&one, 1), ctx, assembly, kMaxRenderedBytes);
}

// A registered template's source parsed, `name` being the name it was found
// by; the markup presets escape the values they place in their own markup.
CalResult<Template> parse_registered(const TemplateListEntry& entry, std::string_view name) {
  auto t = parse_template_any(entry.source);
  // Both conditions matter: a user template that bears the name of such a preset is not marked.
  if (t && entry.builtin && preset_escapes_markup(name)) mark_markup_escaped(*t);
  return t;
}

CalResult<std::string> render_named(std::span<const CalGrainResult> grains, const std::string& name,
                                    const UserVars& user_vars, const CalStoreFacade& facade,
                                    const AssembledRender* assembled, std::vector<std::string>& warnings) {
  const std::optional<TemplateListEntry> entry = facade.get_template(name);
  if (!entry) return std::unexpected(CalError::template_not_found(name));
  auto tmpl = parse_registered(*entry, name);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  std::optional<std::string> parent = entry->parent;
  // Built-in templates are left out of this default, so a sectioned preset without a parent
  // renders as it stands.
  if (!parent && tmpl->is_sectioned() && !entry->builtin) parent = "readable";
  if (parent) {
    // One level is followed: the parent's own parent is not looked up. The parent is parsed under
    // its own name, so its markup marking is decided separately from the child's.
    if (const std::optional<TemplateListEntry> p = facade.get_template(*parent)) {
      auto parsed = parse_registered(*p, *parent);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      tmpl = merge_templates(*parsed, *tmpl);
    }
  }
  const RenderContext ctx = render_context(user_vars, grains.size());
  // Sectioned templates leave here, so the iteration warning below concerns plain ones alone.
  if (tmpl->sections) return render_sections(*tmpl->sections, grains, ctx, assembled);
  // With the cap at 200, a template that iterates gets no warning for 200 grains and one for 201.
  // The warning is added before rendering, so it stays in the list even if the rendering then
  // fails.
  if (grains.size() > kEachIterationCap && nodes_contain_each(tmpl->nodes)) {
    warnings.push_back(CalWarning::each_iteration_capped(kEachIterationCap, grains.size(), kEachIterationCap).to_string());
  }
  return render_with_limit(*tmpl, grains, ctx, kMaxRenderedBytes);
}

CalResult<CalResultPayload> rendered(std::span<const CalGrainResult> grains, CalResult<std::string> text,
                                     const FormatSpec& spec) {
  if (!text) return std::unexpected(std::move(text.error()));
  return formatted(grains, std::move(*text), spec);
}

}  // namespace

std::string_view reported_format_name(const FormatSpec& spec) {
  using K = FormatSpec::Kind;
  switch (spec.kind) {
    case K::Preset: return "preset";
    case K::Template:
    case K::TemplateRef:
    case K::TemplateInline: return "template";
    default: return spec.name();
  }
}

AssembledRender assembled_render(const payload::Assembled& a, const std::optional<AssemblyTexts>& texts) {
  AssembledRender r;
  std::span<const CalGrainResult> all(a.grains);
  if (!a.sources.empty()) {
    r.sources.emplace();
    size_t start = 0;
    for (size_t i = 0; i < a.sources.size(); ++i) {
      const SourceMeta& m = a.sources[i];
      // A count past the list's end is cut off there.
      const size_t end = start + std::min<uint64_t>(m.grain_count, all.size() - start);
      // Sources take consecutive slices of the grain list. Counts of 3 and 5 over 6 grains give
      // positions 0 to 2 and 3 to 5. As end never passes the list's size, start cannot either, and
      // the subtraction above does not wrap below zero. Sources are numbered from 1.
      r.sources->push_back(RenderSource{m.label, all.subspan(start, end - start), m.omitted, i + 1, m.tokens_used,
                                        !m.omitted.empty()});
      start = end;
    }
  }
  if (texts) {
    r.context.name = texts->name;
    r.context.intent = texts->intent;
  }
  // Both counts come from the payload's full lists, whatever the slicing above cut off. A missing
  // budget limit reaches the templates as 0.
  r.context.source_count = a.sources.size();
  r.context.grain_count = a.grains.size();
  r.context.total = a.budget_limit.value_or(0);
  r.context.used = a.total_tokens;
  return r;
}

CalResult<CalResultPayload> apply_format_clause(CalResultPayload payload, const std::optional<FormatClause>& clause,
                                                std::optional<std::string_view> group_field,
                                                const UserVars& user_vars, const CalStoreFacade& facade,
                                                const std::optional<AssemblyTexts>& assembly_texts,
                                                std::vector<std::string>& warnings) {
  if (!clause) return payload;
  // The pointer looks into the payload parameter, which dies when this function returns; the
  // results below therefore hold copies of the grains.
  if (const auto* g = std::get_if<payload::Grains>(&payload.node)) {
    return apply_format_clause_to_grains(g->grains, *clause, group_field, user_vars, facade, nullptr, warnings);
  }
  if (const auto* a = std::get_if<payload::Assembled>(&payload.node)) {
    // Holds spans over a's grains and stays on the stack for the whole call that uses it.
    const AssembledRender render = assembled_render(*a, assembly_texts);
    return apply_format_clause_to_grains(a->grains, *clause, group_field, user_vars, facade, &render, warnings);
  }
  return payload;
}

CalResult<CalResultPayload> apply_format_clause_to_grains(std::span<const CalGrainResult> grains,
                                                          const FormatClause& clause,
                                                          std::optional<std::string_view> group_field,
                                                          const UserVars& user_vars, const CalStoreFacade& facade,
                                                          const AssembledRender* assembled,
                                                          std::vector<std::string>& warnings) {
  if (clause.kind == FormatClause::Kind::Single) {
    // Grouped json falls through to the text layout, because a plain grain list has no place for
    // groups. Inside a format list, json is rendered as text too.
    if (clause.single.kind == FormatSpec::Kind::Json && !group_field) {
      return CalResultPayload{
          payload::Grains{std::vector<CalGrainResult>(grains.begin(), grains.end()), grains.size()}};
    }
    return format_grain_results(grains, clause.single, group_field, user_vars, facade, assembled, warnings);
  }
  payload::MultiFormatted multi;
  for (const AliasedFormat& entry : clause.multi) {
    auto r = format_grain_results(grains, entry.format, group_field, user_vars, facade, assembled, warnings);
    // One failing entry fails the whole list and drops the texts made so far; template runs
    // already recorded for earlier entries stay recorded.
    if (!r) return std::unexpected(std::move(r.error()));
    // The get cannot throw, since a successful format_grain_results holds a Formatted payload in
    // each of its branches.
    auto& one = std::get<payload::Formatted>(r->node);
    // Entries without an alias share a key when they report the same name. Two presets both report
    // "preset", so only the second text survives unless one of them has an alias.
    std::string key = entry.alias ? *entry.alias : std::move(one.format);
    // A later entry of the same key replaces the text and keeps the place.
    auto same = std::find_if(multi.formats.begin(), multi.formats.end(),
                             [&](const auto& kv) { return kv.first == key; });
    if (same != multi.formats.end()) {
      same->second = std::move(one.text);
    } else {
      multi.formats.emplace_back(std::move(key), std::move(one.text));
    }
  }
  multi.grain_count = grains.size();
  multi.rendered_grains.assign(grains.begin(), grains.end());
  return CalResultPayload{std::move(multi)};
}

CalResult<CalResultPayload> format_grain_results(std::span<const CalGrainResult> grains, const FormatSpec& spec,
                                                 std::optional<std::string_view> group_field,
                                                 const UserVars& user_vars, const CalStoreFacade& facade,
                                                 const AssembledRender* assembled,
                                                 std::vector<std::string>& warnings) {
  using K = FormatSpec::Kind;
  // The grouping field reaches the json, markdown, text and sml layouts; the other formats ignore
  // it.
  switch (spec.kind) {
    case K::Json: return formatted(grains, json_layout(grains, group_field), spec);
    case K::Yaml: return formatted(grains, yaml_layout(grains), spec);
    case K::Csv: return formatted(grains, csv_layout(grains), spec);
    case K::Table: return formatted(grains, table_layout(grains), spec);
    case K::Triples: return formatted(grains, triples_layout(grains), spec);
    case K::Markdown: return formatted(grains, markdown_layout(grains, group_field, render_grain_markdown), spec);
    case K::Text: return formatted(grains, text_layout(grains, group_field, render_grain_text_line), spec);
    case K::Sml: return formatted(grains, sml_layout(grains, group_field, render_grain_sml, sml_escape), spec);
    case K::Toon: return formatted(grains, toon_document(grains), spec);
    case K::Template: {
      auto nodes = parse_section(spec.text);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      TemplateSections sections;
      // The text fills the element section and nothing else, then takes the same path as an inline
      // template with several sections.
      sections.element = std::move(*nodes);
      return rendered(grains, render_sections(sections, grains, render_context(user_vars, grains.size()), assembled),
                      spec);
    }
    case K::TemplateInline: {
      auto sections = parse_sections(spec.sections);
      if (!sections) return std::unexpected(std::move(sections.error()));
      return rendered(grains, render_sections(*sections, grains, render_context(user_vars, grains.size()), assembled),
                      spec);
    }
    case K::Preset:
    case K::TemplateRef: {
      auto text = render_named(grains, spec.text, user_vars, facade, assembled, warnings);
      if (!text) return std::unexpected(std::move(text.error()));
      // Records the name the query used; a parent merged into the template is not counted as run.
      facade.record_template_run(spec.text);
      return formatted(grains, std::move(*text), spec);
    }
  }
  // The switch has no default label, so a kind without a case above ends here as an error naming
  // the format.
  return std::unexpected(CalError::invalid_query(fmt::format("FORMAT {} is not available", spec.name())));
}

}  // namespace orrindb_cal
