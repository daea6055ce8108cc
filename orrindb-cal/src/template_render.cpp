/*
 * Turns a parsed template and a list of grains into one string that is held to a size limit.
 * render_with_limit either runs render_nodes once over the whole node list or, when the template
 * has sections, hands the grains as a single source to render_sectioned. render_sectioned runs
 * render_nodes once per part and joins the results. render_nodes is the shared recursive step: it
 * appends to its caller's string and asks resolve_variable for values. Errors travel up as
 * CalResult, and the partly written text goes away with the local string that held it.
 */
#include "orrindb-cal/src/template_render.h"

#include <algorithm>
#include <utility>

#include "orrindb-cal/src/grain_renderers.h"
#include "orrindb-cal/src/template_filters.h"
#include "orrindb-cal/src/template_variables.h"

namespace orrindb_cal {
namespace {

using Kind = TemplateNode::Kind;

std::unexpected<CalError> too_large(size_t size, size_t limit) {
  return std::unexpected(CalError::rendered_output_too_large(size, limit));
}

// An unfiltered name that stands for a string stored in the grain is appended straight from there.
// Everything else is resolved, passed through the filters in their written order and turned into
// text last, so a filter receives a number as a number and not as its display form. The first
// failing filter ends the rendering.
CalResult<void> render_variable(const TemplateNode& n, const CalGrainResult* current, size_t index,
                                const RenderContext& ctx, const RenderScope& scope, std::string& out) {
  if (n.filters.empty() && current) {
    if (const std::string* s = direct_string(n.name, *current)) {
      if (n.escape_markup) {
        append_sml_escaped(out, *s);
      } else {
        out.append(*s);
      }
      return {};
    }
  }
  ResolvedValue v = resolve_variable(n.name, current, index, ctx, scope);
  for (const TemplateFilter& f : n.filters) {
    auto next = apply_filter(v, f, ctx.now, ctx.disclosure);
    if (!next) return std::unexpected(std::move(next.error()));
    v = std::move(*next);
  }
  // A text value is read by reference to spare a copy. For the other kinds s refers to shown,
  // which therefore has to be a named local that lives until the append.
  const bool text = v.kind() == ResolvedValue::Kind::Str;
  const std::string shown = text ? std::string() : v.to_display();
  const std::string& s = text ? v.as_str() : shown;
  if (n.escape_markup) {
    append_sml_escaped(out, s);
  } else {
    out.append(s);
  }
  return {};
}

// The element slot for the level: full prefers `element`, the others
// `element_summary`; each falls back to the other.
const TemplateNodes* element_slot(const TemplateSections& s, DisclosureLevel level) {
  const auto& first = level == DisclosureLevel::Full ? s.element : s.element_summary;
  const auto& second = level == DisclosureLevel::Full ? s.element_summary : s.element;
  if (first) return &*first;
  if (second) return &*second;
  return nullptr;
}

// Tells render_sectioned whether it needs the iteration list, which can cost a copy of the grains.
// A slot missing from this list would have its each blocks walk an empty span.
bool any_slot_iterates(const TemplateSections& s) {
  for (const auto* slot : {&s.header, &s.element, &s.element_summary, &s.element_omit, &s.source_break, &s.footer})
    if (*slot && nodes_contain_each(**slot)) return true;
  return false;
}

}  // namespace

RenderSource whole_result_source(std::span<const CalGrainResult> grains) {
  RenderSource s;
  s.grains = grains;
  return s;
}

// The limit is tested only between the grains of an each block. Text, variables and branches
// outside one are not measured here, so a caller has to measure the finished string. On failure,
// out keeps what was appended before the error.
CalResult<void> render_nodes(const TemplateNodes& nodes, std::span<const CalGrainResult> iteration,
                             const CalGrainResult* current, size_t index, const RenderContext& ctx,
                             const RenderScope& scope, std::string& out, size_t limit) {
  for (const TemplateNode& n : nodes) {
    switch (n.kind) {
      case Kind::Text: out.append(n.text); break;
      case Kind::Variable:
        if (auto ok = render_variable(n, current, index, ctx, scope, out); !ok) return ok;
        break;
      case Kind::Each: {
        const size_t count = std::min(iteration.size(), kEachIterationCap);
        for (size_t i = 0; i < count; ++i) {
          // The body gets the same iteration list, so an each nested in an each starts again at
          // the first grain, with current and index replaced by the inner ones.
          if (auto ok = render_nodes(n.body, iteration, &iteration[i], i, ctx, scope, out, limit); !ok) return ok;
          if (out.size() > limit) return too_large(out.size(), limit);
        }
        break;
      }
      case Kind::If:
      case Kind::Inverted: {
        // The condition looks at the resolved value without filters. A name that resolves to Null
        // is falsy, so it takes the else branch of an If and the body of an Inverted.
        const bool truthy = resolve_variable(n.name, current, index, ctx, scope).is_truthy();
        const TemplateNodes* branch = nullptr;
        if (n.kind == Kind::If) {
          branch = truthy ? &n.body : &n.else_branch;
        } else if (!truthy) {
          branch = &n.body;
        }
        if (branch) {
          if (auto ok = render_nodes(*branch, iteration, current, index, ctx, scope, out, limit); !ok) return ok;
        }
        break;
      }
      case Kind::GrainType:
        if (current && current->grain_type == n.name) {
          if (auto ok = render_nodes(n.body, iteration, current, index, ctx, scope, out, limit); !ok) return ok;
        }
        break;
      case Kind::Comment: break;
    }
  }
  return {};
}

CalResult<std::string> render_with_limit(const Template& tmpl, std::span<const CalGrainResult> grains,
                                         const RenderContext& ctx, size_t limit) {
  if (tmpl.sections) {
    // The source must outlive the call, which only borrows it. The null assembly passed below
    // makes the assembly and budget names resolve to Null.
    const RenderSource one = whole_result_source(grains);
    return render_sectioned(*tmpl.sections, std::span(&one, 1), ctx, nullptr, limit);
  }
  std::string out;
  // A first guess of 128 bytes per grain: 1280 for ten grains, and no more than 131072 however
  // many there are.
  out.reserve(128 * std::min<size_t>(grains.size(), 1024));
  if (auto ok = render_nodes(tmpl.nodes, grains, nullptr, 0, ctx, RenderScope{}, out, limit); !ok)
    return std::unexpected(std::move(ok.error()));
  if (out.size() > limit) return too_large(out.size(), limit);
  return out;
}

CalResult<std::string> render_sectioned(const TemplateSections& sections, std::span<const RenderSource> sources,
                                        const RenderContext& ctx, const AssemblyContext* assembly, size_t limit) {
  const TemplateNodes* element = element_slot(sections, ctx.disclosure);

  // Each blocks walk the kept grains of every source. Sources cut from one
  // list one after another (as an assembled result's are) are walked in
  // place; anything else is copied once.
  std::vector<CalGrainResult> copied;
  std::span<const CalGrainResult> iteration;
  if (any_slot_iterates(sections) && !sources.empty()) {
    // Empty sources say nothing about where the next one starts.
    const CalGrainResult* first = nullptr;
    // One past the last grain seen so far. If one source holds 3 grains at p, the next non-empty
    // source must start at p + 3 for the lists to be walked in place.
    const CalGrainResult* next = nullptr;
    bool contiguous = true;
    size_t total = 0;
    for (const RenderSource& s : sources) {
      if (s.grains.empty()) continue;
      if (!first) first = s.grains.data();
      else if (s.grains.data() != next) contiguous = false;
      next = s.grains.data() + s.grains.size();
      total += s.grains.size();
    }
    if (contiguous) {
      iteration = std::span(first, total);
    } else {
      // The vector is filled completely before iteration is pointed at it, since growing it later
      // would leave the span dangling. Omitted grains are not part of the list.
      for (const RenderSource& s : sources) copied.insert(copied.end(), s.grains.begin(), s.grains.end());
      iteration = copied;
    }
  }

  std::string joined;
  std::string part;
  size_t parts = 0;
  size_t running = 0;
  // Renders one part into a reused buffer and appends it to the text. Parts are counted even when
  // empty, so header "H", an empty element and footer "F" give "H", a blank line and "F". The
  // running total leaves out the line feeds, which is why the joined text is measured again at the
  // end.
  auto emit = [&](const TemplateNodes& nodes, const CalGrainResult* current, size_t index,
                  const RenderScope& scope) -> CalResult<void> {
    part.clear();
    if (auto ok = render_nodes(nodes, iteration, current, index, ctx, scope, part, limit); !ok) return ok;
    if (parts++ > 0) joined.push_back('\n');
    joined.append(part);
    running += part.size();
    return {};
  };
  const RenderScope frame{nullptr, 0, assembly};

  if (sections.header) {
    if (auto ok = emit(*sections.header, nullptr, 0, frame); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Numbers the element and omit parts across all sources, as the index that templates see. Two
  // sources with 2 kept and 1 omitted grain each give 0 to 5 when both slots exist; a missing slot
  // uses up no numbers.
  size_t k = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0 && sections.source_break) {
      if (auto ok = emit(*sections.source_break, nullptr, 0, frame); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    const RenderScope scope{&sources[i], i, assembly};
    auto grains_through = [&](const TemplateNodes* slot, std::span<const CalGrainResult> grains) -> CalResult<void> {
      if (!slot) return {};
      for (const CalGrainResult& g : grains) {
        if (auto ok = emit(*slot, &g, k++, scope); !ok) return ok;
        if (running > limit) return too_large(running, limit);
      }
      return {};
    };
    if (auto ok = grains_through(element, sources[i].grains); !ok) return std::unexpected(std::move(ok.error()));
    const TemplateNodes* omit = sections.element_omit ? &*sections.element_omit : nullptr;
    if (auto ok = grains_through(omit, sources[i].omitted); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (sections.footer) {
    if (auto ok = emit(*sections.footer, nullptr, 0, frame); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (joined.size() > limit) return too_large(joined.size(), limit);
  return joined;
}

}  // namespace orrindb_cal
