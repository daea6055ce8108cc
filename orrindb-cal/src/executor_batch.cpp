// BATCH: each entry runs as a query of its own, one after another, under
// the same session gates; a failing entry is reported in place rather than
// failing the batch, since the entries before it may have written.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline.h"

namespace orrindb_cal {

CalResult<CalResultPayload> CalExecutor::execute_batch(const BatchStmt& s, const CalStoreFacade& facade,
                                                       Warnings& warnings) const {
  payload::Batch out;
  if (s.labeled) {
    std::set<std::string> labels;
    for (const auto& [label, entry] : *s.labeled) {
      if (!labels.insert(label).second) return std::unexpected(CalError::duplicate_source_label(label, s.span));
      CalResultPayload p = CTRY(execute_batch_entry(entry, facade, warnings));
      out.results.emplace_back(label, std::move(p));
    }
  } else {
    for (size_t i = 0; i < s.statements.size(); ++i) {
      CalResultPayload p = CTRY(execute_batch_entry(s.statements[i], facade, warnings));
      out.results.emplace_back(fmt::format("{}", i), std::move(p));
    }
  }
  return CalResultPayload{std::move(out)};
}

CalResult<CalResultPayload> CalExecutor::execute_batch_entry(const BatchEntry& entry, const CalStoreFacade& facade,
                                                             Warnings& warnings) const {
  if (!entry.statement) return unsupported("batch", "empty BATCH entry");  // the parser never leaves one
  CalQuery q;
  q.statement = *entry.statement;
  q.pipeline = entry.pipeline;
  q.with_options = entry.with_options;
  q.format = entry.format;
  q.user_vars = entry.user_vars;
  // The statement runs without the FORMAT clause, which is applied below:
  // a RECALL would otherwise render in place, and a FORMAT failure would
  // pass for the statement's own and be reported inside the batch.
  std::optional<FormatClause> format = std::exchange(q.format, std::nullopt);
  auto ran = execute_statement(q.statement, facade, q, warnings);
  CalResultPayload p = ran ? std::move(*ran)
                           : unsupported(std::string(q.statement.kind_name()), ran.error().to_string());
  auto [piped, group] = apply_pipeline(std::move(p), q.pipeline, max_limit);
  std::optional<std::string_view> group_view;
  if (group) group_view = *group;
  return apply_format_clause(std::move(piped), format, group_view, q.user_vars, facade, std::nullopt, warnings);
}

}  // namespace orrindb_cal
