#pragma once
// A query's FORMAT clause applied to its result payload. No clause leaves the
// payload as it is; over the grains of a grains or assembled payload, FORMAT
// json without grouping gives the grain list back as a grains payload, every
// other format a `formatted` payload (one text and the name of the format
// that made it), and a format list a `multi_formatted` payload (one text per
// key). Pure computation over the values passed in, except that templates
// reach the registry through the store facade and read the wall clock.
//
// Templates: FORMAT template "..." is one element section; preset(...) and
// named templates come from the facade, merged into their parent (a
// sectioned user template without one extends "readable"); a missing parent
// renders the template alone. A plain template that iterates over more than
// 200 grains adds CAL-W011. A run is recorded only after a rendering
// succeeded.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/result_payload.h"
#include "orrindb-cal/src/template_render_context.h"

namespace orrindb_cal {

// What an assembled result gives its templates: its sources (absent when it
// has no source records) and the assembly context.
struct AssembledRender {
  std::optional<std::vector<RenderSource>> sources;
  AssemblyContext context;
};

// The two texts the executor passes with an ASSEMBLE result: its context
// name (or topic) and its FOR text.
struct AssemblyTexts {
  std::string name;
  std::string intent;
};

// The sources and assembly context of an assembled payload; the result
// borrows the payload's grains.
AssembledRender assembled_render(const payload::Assembled& a, const std::optional<AssemblyTexts>& texts);

CalResult<CalResultPayload> apply_format_clause(CalResultPayload payload, const std::optional<FormatClause>& clause,
                                                std::optional<std::string_view> group_field,
                                                const UserVars& user_vars, const CalStoreFacade& facade,
                                                const std::optional<AssemblyTexts>& assembly_texts,
                                                std::vector<std::string>& warnings);

CalResult<CalResultPayload> apply_format_clause_to_grains(std::span<const CalGrainResult> grains,
                                                          const FormatClause& clause,
                                                          std::optional<std::string_view> group_field,
                                                          const UserVars& user_vars, const CalStoreFacade& facade,
                                                          const AssembledRender* assembled,
                                                          std::vector<std::string>& warnings);

// One format over the grains: always a `formatted` payload, or the error.
CalResult<CalResultPayload> format_grain_results(std::span<const CalGrainResult> grains, const FormatSpec& spec,
                                                 std::optional<std::string_view> group_field,
                                                 const UserVars& user_vars, const CalStoreFacade& facade,
                                                 const AssembledRender* assembled,
                                                 std::vector<std::string>& warnings);

// The name a format's result reports: "sml" .. "table", "preset" for a
// preset, "template" for the three template forms.
std::string_view reported_format_name(const FormatSpec& spec);

}  // namespace orrindb_cal
