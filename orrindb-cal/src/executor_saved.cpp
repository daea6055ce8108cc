// Saved queries and templates: DEFINE and DROP of both, under the session's
// quotas, and RUN QUERY.
//
// RUN binds its parameters as literal tokens after lexing the stored body
// (parse_at_depth), never by replacing text: a value cannot add syntax, a
// "$topic" inside a string literal of the body stays text, and a parameter
// whose name begins another's ($id, $identity) cannot touch the longer one.
//
// The stored body's own pipeline stages run on its result before the
// caller's (which the executor entry applies), so "| COUNT" or "| LIMIT 3"
// saved with a query keeps its meaning. Its FORMAT clause is the fallback
// for a caller that reshapes nothing itself.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/let_scope.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline.h"
#include "orrindb-cal/src/pipeline_fields.h"

namespace orrindb_cal {
namespace {

// CAL-E010 when defining `name` would pass the quota. Built-ins and the
// entry being redefined do not count.
template <class Entries>
std::optional<CalError> quota_refusal(std::optional<int32_t> quota, const Entries& entries, std::string_view name,
                                      const std::optional<Span>& span) {
  if (!quota) return std::nullopt;
  const auto counted = static_cast<uint64_t>(
      std::ranges::count_if(entries, [&](const auto& e) { return !e.builtin && e.name != name; }));
  if (static_cast<int64_t>(counted) < *quota) return std::nullopt;
  return CalError::limit_too_large(counted + 1, static_cast<uint64_t>(std::max<int32_t>(*quota, 0)), span);
}

bool mentions_template_syntax(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"CAL-E04", "CAL-E11", "Unknown template", "Invalid template",
                                                  "syntax"};
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// The calling query's options laid over the stored body's.
void merge_caller(CalQuery& body, const CalQuery& caller) {
  for (const WithOption& option : caller.with_options) {
    auto same = std::ranges::find_if(body.with_options, [&](const WithOption& o) { return o.kind == option.kind; });
    if (same != body.with_options.end())
      *same = option;
    else
      body.with_options.push_back(option);
  }
  if (caller.format) body.format = caller.format;
  body.pipeline.insert(body.pipeline.end(), caller.pipeline.begin(), caller.pipeline.end());
  for (const auto& [name, value] : caller.user_vars) body.user_vars.try_emplace(name, value);
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_define_template(const DefineTemplateStmt& s,
                                                                 const CalStoreFacade& facade) const {
  if (auto refused = quota_refusal(max_templates, facade.list_templates(), s.name, s.span))
    return std::unexpected(std::move(*refused));
  std::optional<std::string_view> description;
  if (s.description) description = *s.description;
  std::optional<std::string_view> parent;
  if (s.parent) parent = *s.parent;
  auto defined = facade.define_template(s.name, s.source, description, parent, s.grain_types);
  if (defined) return CalResultPayload{payload::TemplateDefined{s.name}};
  std::string text = defined.error().to_string();
  if (mentions_template_syntax(text)) return std::unexpected(CalError::template_syntax(std::move(text)));
  return std::unexpected(CalError::invalid_template_name(s.name));
}

CalResult<CalResultPayload> CalExecutor::execute_drop_template(const DropTemplateStmt& s,
                                                               const CalStoreFacade& facade) const {
  auto dropped = facade.drop_template(s.name);
  if (!dropped)
    return unsupported("drop_template", fmt::format("DROP TEMPLATE failed: {}", dropped.error().to_string()));
  return CalResultPayload{payload::TemplateDropped{s.name}};
}

CalResult<CalResultPayload> CalExecutor::execute_define_query(const DefineQueryStmt& s,
                                                              const CalStoreFacade& facade) const {
  if (auto refused = quota_refusal(max_saved_queries, facade.list_queries(), s.name, s.span))
    return std::unexpected(std::move(*refused));
  std::optional<std::string_view> description;
  if (s.description) description = *s.description;
  auto defined = facade.define_query(s.name, s.body, description, s.params);
  if (!defined) return std::unexpected(CalError::invalid_query_body(defined.error().to_string()));
  return CalResultPayload{payload::QueryDefined{s.name}};
}

CalResult<CalResultPayload> CalExecutor::execute_drop_query(const DropQueryStmt& s,
                                                            const CalStoreFacade& facade) const {
  auto dropped = facade.drop_query(s.name);
  if (!dropped) return unsupported("drop_query", fmt::format("DROP QUERY failed: {}", dropped.error().to_string()));
  return CalResultPayload{payload::QueryDropped{s.name}};
}

CalResult<CalResultPayload> CalExecutor::execute_run_query(const RunQueryStmt& s, const CalStoreFacade& facade,
                                                           const CalQuery& context, Warnings& warnings) const {
  const std::optional<QueryEntry> stored = facade.get_query(s.name);
  if (!stored) return std::unexpected(CalError::saved_query_not_found(s.name, s.span));

  ParamMap params;
  for (const QueryParam& p : stored->params)
    if (p.default_value) params.insert_or_assign(p.name, *p.default_value);
  for (const auto& [name, value] : s.bindings) params.insert_or_assign(name, value);
  for (const QueryParam& p : stored->params)
    if (!p.default_value && !params.contains(p.name))
      return std::unexpected(CalError::missing_required_parameter(p.name, s.name, s.span));
  for (const auto& [name, value] : s.bindings) {
    const bool declared =
        std::ranges::any_of(stored->params, [&](const QueryParam& p) { return p.name == name; });
    if (!declared)
      warnings.push_back(
          fmt::format("CAL-W006: Parameter \"${}\" supplied but not used in query \"{}\"", name, s.name));
  }

  // One level below the query holding the RUN, as the body was judged when
  // it was defined.
  auto parsed = parse_at_depth(stored->body, params, 1);
  if (!parsed) return std::unexpected(CalError::invalid_query_body(parsed.error().to_string(), s.span));
  CalQuery body = std::move(*parsed);
  const Span position = s.span.value_or(Span{});
  if (auto refused = check_read_only_statement(body.statement, position)) return std::unexpected(std::move(*refused));
  for (const LetBinding& let : body.let_bindings)
    if (let.statement)
      if (auto refused = check_read_only_statement(*let.statement, position))
        return std::unexpected(std::move(*refused));
  for (const CalWarning& w : body.warnings) warnings.push_back(w.to_string());

  const std::vector<PipelineStage> own_stages = body.pipeline;
  merge_caller(body, context);

  const LetScope scope = CTRY(LetScope::evaluate(body.let_bindings, *this, facade, body, warnings));
  std::vector<PipelineStage> stages = own_stages;
  CTRY(scope.bind(body.statement));
  CTRY(scope.bind(body.pipeline));
  CTRY(scope.bind(stages));
  body.let_bindings.clear();
  if (const auto* recall = body.statement.get<RecallStmt>()) {
    auto checked = validate_pipeline(static_cast<uint8_t>(recall->grain_type), stages);
    if (!checked) return std::unexpected(std::move(checked).error());
  }

  CalResultPayload produced = CTRY(execute_statement(body.statement, facade, body, warnings));
  auto [shaped, group_field] = apply_pipeline(std::move(produced), stages, max_limit);
  if (!context.format && context.pipeline.empty() && body.format) {
    std::optional<std::string_view> group_view;
    if (group_field) group_view = *group_field;
    shaped = CTRY(apply_format_clause(std::move(shaped), body.format, group_view, body.user_vars, facade,
                                      std::nullopt, warnings));
  }
  // The run happened whatever the bookkeeping says.
  (void)facade.update_query_last_run(s.name);
  return shaped;
}

}  // namespace orrindb_cal
