// RECALL: one store request built from the statement, its WHERE and the
// query's WITH options; the hits as grain results; the filters the store
// does not apply; contradiction forks; and FORMAT when no pipeline follows.
#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/grain_type_meta.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline_fields.h"
#include "orrindb-cal/src/recall_request.h"
#include "orrindb-cal/src/recall_results.h"
#include "orrindb-cal/src/set_ops.h"
#include "orrindb-cal/src/where_clause.h"

namespace orrindb_cal {

namespace {

// CAL-E060 for the first type-specific field of the WHERE that the named
// grain type does not have.
CalResult<void> check_where_fields(const Condition& condition, uint8_t type, std::optional<Span> span) {
  const GrainTypeMeta* meta = grain_type_meta(type);
  if (!meta) return {};
  auto known = [&](std::string_view f) { return is_common_field(f) || std::ranges::find(meta->cal_fields, f) != meta->cal_fields.end(); };
  std::vector<std::string_view> names;
  std::vector<ExtractedComparison> comparisons;
  extract_type_specific_conditions_inner(condition, comparisons);
  std::vector<TypeSpecificSetCondition> sets;
  extract_type_specific_set_conditions_inner(condition, sets);
  for (const auto& c : comparisons) names.push_back(c.field);
  for (const auto& s : sets) names.push_back(s.field);
  for (std::string_view f : names)
    if (!known(f))
      return std::unexpected(
          CalError::field_not_available(suggest_field(f, type), std::string(f), std::string(meta->plural), span));
  return {};
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_recall(const RecallStmt& s, const CalStoreFacade& facade,
                                                        const CalQuery& context, Warnings& warnings) const {
  const auto type = static_cast<uint8_t>(s.grain_type);
  const bool consents = s.grain_type == GrainTypePlural::Consents;
  RecallParams p;
  if (s.grain_type != GrainTypePlural::All) p.grain_type = static_cast<orrindb_core::GrainType>(type);
  if (s.about) p.query_text = s.about->text;
  else if (s.like) p.query_text = s.like->text;
  if (s.where_clause)
    CTRY(apply_where_clause(namespace_override, user_override, s.where_clause->condition, p, warnings));
  if (consents) expand_consent_subjects(p);
  apply_time_clauses(s, p, warnings);

  const uint64_t requested = s.limit    ? std::min(*s.limit, max_limit)
                             : s.recent ? std::min(s.recent->count, max_limit)
                                        : default_limit;
  // CONTRADICTIONS looks at as many grains as it may, so that contested
  // ones past the requested size are found, and cuts back afterwards.
  p.limit = s.contradictions ? max_limit : requested;

  CTRY(apply_with_options(context.with_options, p, s.span));
  if (p.exhaustive && !s.about)
    return std::unexpected(CalError::unexpected_token("Add an ABOUT clause: RECALL facts ABOUT \"...\" WITH exhaustive",
                                                      "ABOUT clause (WITH exhaustive requires a semantic search query)",
                                                      "no ABOUT clause", s.span));
  if (namespace_override) p.namespace_ = *namespace_override;
  else if (!p.namespace_) p.namespace_ = facade.default_namespace();
  if (user_override) p.user_id = *user_override;
  // Known before the store is asked, so it is not asked in vain.
  if (s.where_clause) CTRY(check_where_fields(s.where_clause->condition, type, s.span));

  auto hits = facade.recall(p);
  if (!hits) return std::unexpected(map_store_err(std::move(hits.error()), s.span));
  const bool saturated = hits->size() >= *p.limit;
  std::vector<CalGrainResult> results = hits_to_grain_results(std::move(*hits));
  if (!s.about)
    for (auto& r : results) r.is_deterministic = true;

  if (s.where_clause) {
    const Condition& condition = s.where_clause->condition;
    // Subject, relation and object are checked here too: the store applies
    // them on some roads only, and IN lists on none. A consent's subject was
    // rewritten into DIDs above, so it is left to the store.
    const PostFilter filter = build_post_filter(condition, !consents);
    if (!filter.empty()) std::erase_if(results, [&](const CalGrainResult& r) { return !filter.keeps(r); });
  }

  if (s.contradictions) {
    std::optional<std::set<EntityKey>> scope;
    if (s.contradictions->inner) {
      CalQuery sub = context;
      sub.statement = *s.contradictions->inner;
      sub.pipeline.clear();
      sub.format.reset();
      CalResultPayload scoped = CTRY(execute_statement(sub.statement, facade, sub, warnings));
      if (const auto* g = std::get_if<payload::Grains>(&scoped.node)) {
        scope = contradiction_scope_keys(g->grains, p.namespace_);
      } else {
        warnings.emplace_back("CONTRADICTIONS OF (...) sub-query returned no grains; no keys to scope by");
        scope.emplace();
      }
    }
    apply_fork_status(results, facade, true, scope, warnings);
    if (saturated) warnings.push_back(CalWarning::contradictions_scan_capped(max_limit).to_string());
    if (results.size() > requested) results.resize(requested);
  } else if (p.contradiction_detection.value_or(false)) {
    apply_fork_status(results, facade, false, std::nullopt, warnings);
  }

  if (context.pipeline.empty() && context.format)
    return apply_format_clause_to_grains(results, *context.format, std::nullopt, context.user_vars, facade, nullptr,
                                         warnings);
  return grains_payload(std::move(results));
}

}  // namespace orrindb_cal
