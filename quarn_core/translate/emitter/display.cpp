/*
 * Renders a SELECT plan as a small text tree for the debug log, one line per table in join order.
 * plan_text builds each line from a branch marker, which depends only on the table's position, and
 * a description of how that table is read, chosen by testing the kinds of access in turn. Nothing
 * here changes the plan or emits instructions.
 */
#include "quarn_core/translate/emitter/display.h"

#include <fmt/format.h>

#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/log.h"
#include "quarn_core/translate/emitter/eqp_text.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::translate {

namespace {

// "|--" for every table but the last, "`--" for the last; tables after the
// first are indented one step per table before them.
std::string prefix(size_t pos, bool last) {
  // Position 0 gives "|--", position 1 gives "   |--", and position 2 as the last table gives "
  // |  `--".
  std::string out;
  if (pos > 0) {
    out = "   ";
    for (size_t i = 1; i < pos; ++i) out += "|  ";
  }
  return out + (last ? "`--" : "|--");
}

std::string table_line(const JoinedTable& t, bool is_outer) {
  const std::string suffix = is_outer ? " LEFT-JOIN" : "";
  if (const auto* scan = t.op.scan()) {
    if (const auto* b = std::get_if<Scan::BTreeTable>(&scan->v); b && b->index) {
      return fmt::format("SCAN {} USING {}INDEX {}", display_name(t), t.index_is_covering(*b->index) ? "COVERING " : "",
                         b->index->name);
    }
    return fmt::format("SCAN {}", display_name(t));
  }
  if (const auto* search = t.op.search()) {
    const std::string& id = t.identifier;
    if (const auto* in = std::get_if<Search::InSeek>(&search->v); in && in->index) {
      // Only the first index column is shown: an index i on (a, b) gives "SEARCH t USING INDEX i
      // (a=?)".
      const std::string first = in->index->columns.empty() ? "" : fmt::format(" ({}=?)", in->index->columns[0].name);
      return fmt::format("SEARCH {} USING INDEX {}{}{}", id, in->index->name, first, suffix);
    }
    if (const auto* seek = std::get_if<Search::Seek>(&search->v); seek && seek->index) {
      return fmt::format("SEARCH {} USING INDEX {}{}{}", id, seek->index->name,
                         seek_constraint_annotation(seek->index->columns, seek->seek_def), suffix);
    }
    // A search that carries no index, of either kind tested above, ends up here and is shown as a
    // rowid lookup.
    return fmt::format("SEARCH {} USING INTEGER PRIMARY KEY (rowid=?){}", id, suffix);
  }
  if (const auto* q = t.op.index_method_query()) {
    return fmt::format("QUERY INDEX METHOD {}", q->index && q->index->index_method
                                                     ? std::string(q->index->index_method->definition().method_name)
                                                     : std::string());
  }
  if (t.op.hash_join()) return "HASH JOIN";
  if (const auto* m = std::get_if<MultiIndexScanOp>(&t.op.v)) {
    std::string branches;
    for (const auto& b : m->branches) {
      if (!branches.empty()) branches += ", ";
      // A branch without an index is named PRIMARY KEY, so a union of index i1 and such a branch
      // on t reads "MULTI-INDEX OR t (i1, PRIMARY KEY) ".
      branches += b.index ? b.index->name : "PRIMARY KEY";
    }
    const char* label = std::holds_alternative<SetOperation::Union>(m->set_op.v) ? "MULTI-INDEX OR" : "MULTI-INDEX AND";
    // This form ends with a blank, as the other plan texts of its kind do.
    return fmt::format("{} {} ({}) ", label, t.identifier, branches);
  }
  return fmt::format("SCAN {}", display_name(t));
}

}  // namespace

std::string plan_text(const SelectPlan& plan) {
  std::string out = "QUERY PLAN\n";
  const auto& tables = plan.table_references.joined_tables;
  for (size_t pos = 0; pos < plan.join_order.size(); ++pos) {
    const auto& m = plan.join_order[pos];
    // An entry that points past the table list is passed over instead of indexing out of bounds.
    if (m.original_idx >= tables.size()) continue;
    out += prefix(pos, pos + 1 == plan.join_order.size()) + table_line(tables[m.original_idx], m.is_outer) + "\n";
  }
  if (std::holds_alternative<Distinctness::Distinct>(plan.distinctness.v)) out += "USE HASH TABLE FOR DISTINCT\n";
  return out;
}

void log_optimized_plan(const SelectPlan& plan) { QDEBUG("{}", plan_text(plan)); }

}  // namespace quarn_core::translate
