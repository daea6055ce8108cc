/*
 * Checks the field names in a pipeline before it runs and builds the refusal for the first one
 * that does not fit. A name is tried against the common list, then for a colon, then against the
 * fields of the grain type. A refusal carries a hint, found by substring match on the type's own
 * fields or, failing that, by asking whether another type has the name. Nothing here keeps state
 * between calls.
 */
#include "orrindb-cal/src/pipeline_fields.h"

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/grain_type_meta.h"

namespace orrindb_cal {

namespace {

constexpr std::string_view kCommonFields[] = {
    "subject",    "relation",       "object",       "namespace",    "user_id",  "confidence", "importance",
    "score",      "tags",           "type",         "time",         "hash",     "contradicted",
    "verification_status",          "source_type",  "recall_priority",          "epistemic_status",
    "query",      "created_at",     "content",      "summary",      "grain_type", "scope",     "scope_path",
    "priority",   "status",
};
// Adding or removing a name breaks the build until this number is changed with it.
static_assert(std::size(kCommonFields) == 26);

// An index without metadata reads as "*" in messages, which covers a RECALL that names no type.
std::string_view plural_name(uint8_t grain_type) {
  const GrainTypeMeta* meta = grain_type_meta(grain_type);
  return meta ? meta->plural : "*";
}

}  // namespace

bool is_common_field(std::string_view field) {
  return std::ranges::find(kCommonFields, field) != std::end(kCommonFields);
}

CalResult<void> validate_pipeline_fields(uint8_t grain_type, std::string_view field, std::optional<Span> span) {
  if (is_common_field(field) || field.find(':') != std::string_view::npos) return {};
  // Without metadata for the type this test is skipped, so just common names and names with a
  // colon pass.
  if (const GrainTypeMeta* meta = grain_type_meta(grain_type); meta && std::ranges::find(meta->cal_fields, field) !=
                                                                           meta->cal_fields.end())
    return {};
  return std::unexpected(CalError::field_not_available(suggest_field(field, grain_type), std::string(field),
                                                       std::string(plural_name(grain_type)), span));
}

// Each stage is checked against the grain type alone, not against what earlier stages leave. For
// PROJECT the source field is checked and the alias is not; an alias used by a later ORDER BY must
// pass the same test itself.
CalResult<void> validate_pipeline(uint8_t grain_type, std::span<const PipelineStage> stages) {
  using K = PipelineStage::Kind;
  for (const PipelineStage& stage : stages) {
    auto check = [&](std::string_view field) { return validate_pipeline_fields(grain_type, field, stage.span); };
    switch (stage.kind) {
      case K::Select:
        for (const auto& f : stage.fields)
          if (auto r = check(f); !r) return r;
        break;
      case K::OrderBy:
      case K::GroupBy:
        if (auto r = check(stage.field); !r) return r;
        break;
      case K::Project:
        for (const auto& p : stage.project)
          if (auto r = check(p.field); !r) return r;
        break;
      // The remaining kinds are accepted here without looking at their contents.
      default:
        break;
    }
  }
  return {};
}

// The hint is either a bare field name or a whole sentence, so it is text to show, not a name to
// look up.
std::optional<std::string> suggest_field(std::string_view field, uint8_t grain_type) {
  if (const GrainTypeMeta* meta = grain_type_meta(grain_type)) {
    // The first overlap in the list's order wins, not the closest: "count" would match a candidate
    // "step_count", and "step_counts" would too. An empty field is contained in every name and so
    // gets the first candidate.
    for (std::string_view candidate : meta->cal_fields)
      if (candidate.find(field) != std::string_view::npos || field.find(candidate) != std::string_view::npos)
        return std::string(candidate);
  }
  if (is_type_specific_field(field))
    return fmt::format("'{}' exists on a different grain type, not on {}", field, plural_name(grain_type));
  return std::nullopt;
}

}  // namespace orrindb_cal
