#pragma once
// Rendering a parsed output template over the grains of a result.
//
// A plain template renders its nodes once; its each blocks iterate over at
// most the first 200 grains, and after every grain the output is measured
// against the limit. A sectioned template renders its header, one element
// part per grain of each source (the element or element-summary slot by
// disclosure level, then one element-omit part per omitted grain), a source
// break between sources and its footer, and joins the parts with line feeds;
// the running total is measured after every element part and the joined
// text at the end. An output over the limit is CAL-E050 and no text.
//
// Values go out as they read, except variables marked `escape_markup`,
// which are SML-escaped (the markup presets mark their own variables).
// Pure over borrowed inputs; any number of renderings may run at once.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/template_nodes.h"
#include "orrindb-cal/src/template_render_context.h"

namespace orrindb_cal {

// A sectioned template renders as its sections over one unlabelled source of
// all the grains. A plain template's finished text is measured once more, so
// text after its last each block cannot carry it past the limit either.
CalResult<std::string> render_with_limit(const Template& tmpl, std::span<const CalGrainResult> grains,
                                         const RenderContext& ctx, size_t limit);

CalResult<std::string> render_sectioned(const TemplateSections& sections, std::span<const RenderSource> sources,
                                        const RenderContext& ctx, const AssemblyContext* assembly, size_t limit);

// The nodes appended to `out`. `iteration` is what each blocks walk;
// `current` (with its `index`) is the grain being rendered, or null.
CalResult<void> render_nodes(const TemplateNodes& nodes, std::span<const CalGrainResult> iteration,
                             const CalGrainResult* current, size_t index, const RenderContext& ctx,
                             const RenderScope& scope, std::string& out, size_t limit);

// The one source of a result that is not assembled: no label, all grains,
// nothing omitted.
RenderSource whole_result_source(std::span<const CalGrainResult> grains);

}  // namespace orrindb_cal
