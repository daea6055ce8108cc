/*
 * Runs the labelled sources one after another through the executor, then passes their grains
 * through deduplication, the grain cap and the token budget to build a single payload. The order
 * of these stages matters: the cap counts what deduplication left, and the budget is filled from
 * what the cap left. Sources keep their statement order throughout, so the grains come out source
 * after source. Warnings from the stages join the caller's list as they arise, and the first error
 * ends the run without a payload.
 */
#include "orrindb-cal/src/assemble.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "orrindb-cal/src/assemble_budget.h"
#include "orrindb-cal/src/assemble_merge.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/set_ops.h"

namespace orrindb_cal {

uint64_t steady_clock_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge value when made unsigned, so it is held at 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t per_source_limit_ms(size_t sources) {
  // Also keeps the division below from dividing by zero.
  if (sources == 0) return kAssembleSourceLimitMs;
  // One source gets 10000 ms cut to 5000, two get 5000 each, three get 3333 each.
  return std::min<uint64_t>(kAssembleTimeLimitMs / sources, kAssembleSourceLimitMs);
}

bool condition_references_subject(const Condition& condition) {
  using K = Condition::Kind;
  // AND and OR nest to the left thousands deep: an explicit stack.
  std::vector<const Condition*> stack{&condition};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    switch (c->kind) {
      case K::Comparison:
      case K::In:
        if (c->field == "subject") return true;
        break;
      case K::And:
      case K::Or:
        // Right goes on first so that left is popped and examined first; a missing child is
        // skipped.
        if (c->right) stack.push_back(c->right.get());
        if (c->left) stack.push_back(c->left.get());
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

// A source without a query, with a statement other than RECALL, or without a WHERE clause counts
// as unfiltered.
bool has_subject_filter(const NamedSource& source) {
  if (!source.query) return false;
  const auto* recall = source.query->get<RecallStmt>();
  return recall && recall->where_clause && condition_references_subject(recall->where_clause->condition);
}

// CAL-W009, with its closing period, when only some sources filter on subject.
std::optional<std::string> subject_filter_warning(const std::vector<NamedSource>& sources) {
  std::vector<std::string> without;
  for (const auto& s : sources)
    if (!has_subject_filter(s)) without.push_back(s.label);
  // Only a mixture is worth a warning: with three sources of which one filters, the other two are
  // named; if all or none filter, nothing is said.
  if (without.empty() || without.size() == sources.size()) return std::nullopt;
  return CalWarning::sources_without_subject_filter(std::move(without)).to_string() + ".";
}

// Gives 0 when the clock did not advance, so the unsigned subtraction cannot wrap.
uint64_t since(uint64_t start, uint64_t now) { return now > start ? now - start : 0; }

}  // namespace

CalResult<CalResultPayload> AssembleEngine::execute(const CalExecutor& executor, const AssembleStmt& statement,
                                                    const CalStoreFacade& facade, const CalQuery& query,
                                                    std::vector<std::string>& warnings) const {
  const uint64_t start = now();
  // Returns before the clock limits and warnings are worked out, so an empty list adds no warning.
  if (!statement.sources || statement.sources->empty()) return grains_payload({});
  const std::vector<NamedSource>& named = *statement.sources;
  const uint64_t source_limit = per_source_limit_ms(named.size());
  if (auto w = subject_filter_warning(named)) warnings.push_back(std::move(*w));

  std::vector<SourceGrains> sources;
  sources.reserve(named.size());
  for (const NamedSource& source : named) {
    const uint64_t before = now();
    const uint64_t elapsed = since(start, before);
    // Tested only before a source starts: a running source is not interrupted, and one starting at
    // exactly the limit still runs.
    if (elapsed > kAssembleTimeLimitMs)
      return std::unexpected(CalError::query_timeout(elapsed, kAssembleTimeLimitMs, statement.span));
    SourceGrains got{source.label, {}};
    // A source without a query still enters the list with no grains, so it keeps its place when
    // the budget is shared out.
    if (source.query) {
      CalQuery q;
      q.statement = *source.query;
      // A source's own options replace the query's as a whole; the two lists are not merged.
      q.with_options = source.with_options.empty() ? query.with_options : source.with_options;
      q.version = query.version;
      CalResultPayload p = CTRY(executor.execute_statement(q.statement, facade, q, warnings));
      got.grains = operand_grains(std::move(p));
    }
    const uint64_t took = since(before, now());
    if (took > source_limit)
      warnings.push_back(fmt::format("Source \"{}\" took {}ms (limit: {}ms)", source.label, took, source_limit));
    sources.push_back(std::move(got));
  }

  dedup_across_sources(sources, statement.assemble_with, statement.priority);
  if (auto total = cap_sources(sources)) warnings.push_back(cap_warning(*total));

  const uint32_t budget = statement.budget ? statement.budget->tokens : kDefaultAssembleBudget;
  BudgetFill fill = fill_budget(std::move(sources), budget, statement.priority);
  facade.note_assembly_budget(fill.overflowed);

  payload::Assembled out;
  // Read before the move on the next line, after which the size of fill.grains can no longer be
  // relied on.
  out.total_available = fill.grains.size();
  out.grains = std::move(fill.grains);
  out.sources = std::move(fill.sources);
  out.total_tokens = fill.total_tokens;
  out.budget_limit = budget;
  out.progressive = false;
  return CalResultPayload{std::move(out)};
}

}  // namespace orrindb_cal
