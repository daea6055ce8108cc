// EXPLAIN: how a statement would run, read from its syntax tree alone. The
// only store questions are whether a default namespace and an acting user
// exist; nothing is read or written, so a FORGET of a hash that is not
// stored explains like any other.
#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/executor.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

using K = CalStatement::Kind;

// All gives no name, which leaves the plan's grain type empty for a statement over every type.
// Other values are cast by number, so the plural and singular enums must number their types alike.
std::optional<std::string> singular_name(GrainTypePlural t) {
  if (t == GrainTypePlural::All) return std::nullopt;
  return std::string(as_str(static_cast<GrainTypeSingular>(static_cast<uint8_t>(t))));
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// Gives a stage's argument only for ORDER BY, LIMIT, OFFSET and GROUP BY: a descending sort on
// created_at becomes "ORDER BY created_at DESC". The other stages appear by name alone.
std::string stage_entry(const PipelineStage& stage) {
  using S = PipelineStage::Kind;
  switch (stage.kind) {
    case S::Select: return "SELECT";
    case S::OrderBy: return fmt::format("ORDER BY {} {}", stage.field, stage.descending ? "DESC" : "ASC");
    case S::Limit: return fmt::format("LIMIT {}", stage.value);
    case S::Offset: return fmt::format("OFFSET {}", stage.value);
    case S::Count: return "COUNT";
    case S::First: return "FIRST";
    case S::Subjects: return "SUBJECTS";
    case S::Objects: return "OBJECTS";
    case S::Hashes: return "HASHES";
    case S::GroupBy: return fmt::format("GROUP BY {}", stage.field);
    case S::Project: return "PROJECT";
    case S::Filter: return "WHERE (post-pipeline)";
  }
  // Reached only by a value that no case above lists; the plan would then hold an empty entry for
  // that stage.
  return "";
}

// Judges by the number of index names alone, not by the size of the store or the filters. Whatever
// a case of describe_route puts into index_usage therefore also settles the cost text.
std::string_view cost_class(size_t indexes) {
  if (indexes == 0) return "O(n) full scan";
  if (indexes == 1) return "O(log n) index lookup";
  return "O(log n) hybrid with RRF fusion";
}

// Routing, indexes, per-kind filters and grain type of one statement.
void describe_route(const CalStatement& statement, CalQueryPlan& plan) {
  // Both are references into the plan, so the cases below write straight into the result. The
  // order in which they append is the order the caller sees.
  auto& filters = plan.filters;
  auto& indexes = plan.index_usage;
  switch (statement.kind()) {
    case K::Recall: {
      const auto& r = *statement.get<RecallStmt>();
      plan.grain_type = singular_name(r.grain_type);
      const bool text_search = r.about || r.like;
      // Has to come before the index tests below, which look for subject, relation and object
      // among the collected names.
      if (r.where_clause) collect_filter_names(r.where_clause->condition, filters);
      if (text_search) indexes.emplace_back("bm25_fts");
      // Only the field name counts, not the comparison or its place in the tree, so a subject
      // under OR or NOT also brings in this index.
      if (contains(filters, "subject") || contains(filters, "relation") || contains(filters, "object"))
        indexes.emplace_back("hexastore");
      // ABOUT with a condition on subject lists both indexes and is routed as hybrid_rrf; ABOUT
      // alone is bm25. Without a text search the route is structural, even when no index was
      // listed and the cost text says full scan.
      plan.query_routing = !text_search ? "structural" : contains(indexes, "hexastore") ? "hybrid_rrf" : "bm25";
      // Added once, however many of the three time clauses the statement has.
      if (r.since || r.until || r.between) filters.emplace_back("temporal");
      return;
    }
    case K::Exists: {
      const auto& e = *statement.get<ExistsStmt>();
      plan.grain_type = singular_name(e.grain_type);
      plan.query_routing = "structural";
      // Set without looking at the WHERE: one index name, so the cost text is that of an index
      // lookup even for a statement with no condition.
      indexes = {"hexastore"};
      if (e.where_clause) collect_filter_names(e.where_clause->condition, filters);
      return;
    }
    case K::Assemble: {
      const auto& a = *statement.get<AssembleStmt>();
      // A statement without labelled sources counts as one source. Three labelled ones give
      // "multi_source_assemble(3_sources)" and the filter "sources: 3".
      const size_t n = a.sources ? a.sources->size() : 1;
      plan.query_routing = fmt::format("multi_source_assemble({}_sources)", n);
      indexes = {"bm25_fts", "hexastore"};
      filters.push_back(fmt::format("sources: {}", n));
      if (a.budget) filters.emplace_back("budget_allocation");
      for (size_t i = 0; i < a.assemble_with.size(); ++i) filters.emplace_back("dedup");
      return;
    }
    case K::History: {
      const auto& h = *statement.get<HistoryStmt>();
      plan.query_routing = h.diff_target ? "diff_comparison" : "entity_latest";
      indexes = {"entity_latest", "supersession_chain"};
      filters.emplace_back("hash");
      if (h.diff_target) filters.emplace_back("diff_target");
      // Notes only that a WHERE is there. Its fields are not collected, unlike those of RECALL and
      // EXISTS.
      if (h.where_clause) filters.emplace_back("where_clause");
      return;
    }
    case K::Describe:
      plan.query_routing = "introspection";
      return;
    case K::Batch: {
      const auto& b = *statement.get<BatchStmt>();
      plan.query_routing = "parallel_batch";
      filters.push_back(fmt::format("parallel_execution: {} statements", b.statements.size()));
      if (b.labeled && !b.labeled->empty()) filters.emplace_back("labeled_results");
      // One entry with a FORMAT of its own is enough, and the name is added once however many have
      // one. The pipeline test below works the same way.
      if (std::ranges::any_of(b.statements, [](const BatchEntry& e) { return e.format.has_value(); }))
        filters.emplace_back("per_entry_format");
      if (std::ranges::any_of(b.statements, [](const BatchEntry& e) { return !e.pipeline.empty(); }))
        filters.emplace_back("per_entry_pipeline");
      return;
    }
    case K::Coalesce: {
      const auto& c = *statement.get<CoalesceStmt>();
      plan.grain_type = singular_name(c.grain_type);
      plan.query_routing = "coalesce_fallback";
      indexes = {"bm25_fts", "hexastore"};
      // An empty branch list is reported as 1, and an ELSE is not part of the count but gets its
      // own entry. The size_t is spelled out because std::max cannot deduce one type from a size
      // and the int 1.
      filters.push_back(fmt::format("fallback_chain: {} branches", std::max<size_t>(c.branches.size(), 1)));
      if (c.else_branch) filters.emplace_back("else_fallback");
      return;
    }
    case K::Forget: {
      const auto& target = statement.get<ForgetStmt>()->target;
      plan.query_routing = "destructive_forget";
      indexes = {"blobs_partition"};
      // A hash target keeps the single index name, while a user or scope target adds a second,
      // which moves the cost text from the one-index to the hybrid wording.
      switch (target.kind) {
        case ForgetTarget::Kind::Hash: filters.push_back(fmt::format("hash: {}", target.value)); break;
        case ForgetTarget::Kind::User:
          indexes.emplace_back("key_store");
          filters.push_back(fmt::format("user: {}", target.value));
          break;
        case ForgetTarget::Kind::Scope:
          indexes.emplace_back("key_store");
          filters.push_back(fmt::format("scope: {}", target.value));
          break;
      }
      return;
    }
    case K::Purge: {
      const auto& p = *statement.get<PurgeStmt>();
      plan.query_routing = "destructive_purge_stale";
      indexes = {"blobs_partition", "decay_engine"};
      // Each of these three is listed only when the statement gives it; a missing limit is left
      // out and not shown as a default.
      if (p.min_age_days) filters.push_back("min_age_days: " + orrindb_text::plain_decimal(*p.min_age_days));
      if (p.namespace_) filters.push_back(fmt::format("namespace: {}", *p.namespace_));
      if (p.limit) filters.push_back(fmt::format("batch_limit: {}", *p.limit));
      return;
    }
    case K::DefineTemplate:
      plan.query_routing = "template_registry_write";
      indexes = {"meta_partition"};
      filters.push_back(fmt::format("template_name: {}", statement.get<DefineTemplateStmt>()->name));
      return;
    case K::DropTemplate:
      plan.query_routing = "template_registry_delete";
      indexes = {"meta_partition"};
      filters.push_back(fmt::format("template_name: {}", statement.get<DropTemplateStmt>()->name));
      return;
    case K::DefineQuery:
      plan.query_routing = "query_registry_write";
      indexes = {"meta_partition"};
      filters.push_back(fmt::format("query_name: {}", statement.get<DefineQueryStmt>()->name));
      return;
    case K::DropQuery:
      plan.query_routing = "query_registry_delete";
      indexes = {"meta_partition"};
      filters.push_back(fmt::format("query_name: {}", statement.get<DropQueryStmt>()->name));
      return;
    case K::RunQuery:
      plan.query_routing = "saved_query_execute";
      indexes = {"meta_partition"};
      // Only the name is shown. The saved body is not looked up, so the plan says nothing of the
      // statement inside, and a name that is not stored explains as well.
      filters.push_back(fmt::format("query_name: {}", statement.get<RunQueryStmt>()->name));
      return;
    // These kinds are named one by one, with no default label, so a compiler that warns about
    // unhandled enum values can point out a new kind. They list no index and no filter of their
    // own.
    case K::SetOp:
    case K::Explain:
    case K::Add:
    case K::AddWorkflow:
    case K::Supersede:
    case K::SupersedeWorkflow:
    case K::Accumulate:
    case K::Revert:
      plan.query_routing = "unknown";
      return;
  }
  plan.query_routing = "unknown";
}

}  // namespace

// Appends to what the list already holds and skips names found there, so each field shows once, at
// its first place. For subject = "a" AND (role = "x" OR subject = "b") an empty list becomes
// subject, role.
void collect_filter_names(const Condition& condition, std::vector<std::string>& names) {
  // for_each_condition visits left before right, each node before its
  // operands: the fields come out in the order they are written.
  for_each_condition(condition, [&](const Condition& c) {
    switch (c.kind) {
      case Condition::Kind::And:
      case Condition::Kind::Or:
      case Condition::Kind::Not:
        break;
      // Every kind that is not a connective is taken as a test on a field, so a new leaf kind is
      // collected without a change here, provided it sets its field.
      default:
        if (!contains(names, c.field)) names.push_back(c.field);
    }
    return true;
  });
}

// Returns a plain payload and not a CalResult, as no step here has an error to report.
CalResultPayload CalExecutor::execute_explain(const CalStatement& inner, const CalStoreFacade& facade,
                                              std::span<const PipelineStage> pipeline) const {
  CalQueryPlan plan;
  plan.statement_type = std::string(inner.kind_name());
  // Must run before the cost line below, which counts the indexes it lists. It also comes before
  // the session entries, so the statement's own filters stand first.
  describe_route(inner, plan);

  // An override takes precedence: the flag is then false even if the store has a default
  // namespace, and the store is not asked. At most one of the two namespace entries is added.
  const bool session_namespace = !namespace_override && facade.default_namespace().has_value();
  if (namespace_override)
    plan.filters.emplace_back("namespace_override (capability token)");
  else if (session_namespace)
    plan.filters.emplace_back("namespace_scope (session)");
  if (user_override)
    plan.filters.emplace_back("user_id_override (capability token)");
  else if (facade.active_user())
    plan.filters.emplace_back("user_id_scope (session)");
  if (!tier1_enabled) plan.filters.emplace_back("tier1_disabled (read-only mode)");

  // Follows the same precedence as the filters above, so the two agree. One index and a session
  // namespace end up as "O(log n) index lookup (namespace: from session)".
  const std::string_view note = namespace_override ? "(namespace: from capability token)"
                                : session_namespace ? "(namespace: from session)"
                                                    : "(namespace: not set)";
  plan.estimated_cost = fmt::format("{} {}", cost_class(plan.index_usage.size()), note);

  // The statement itself is the first step and the stages follow in the order given, so the list
  // has one entry more than the pipeline and is not empty without one.
  plan.pipeline.push_back(fmt::format("execute_{}", plan.statement_type));
  for (const PipelineStage& stage : pipeline) plan.pipeline.push_back(stage_entry(stage));
  return CalResultPayload{payload::Explain{std::move(plan)}};
}

}  // namespace orrindb_cal
