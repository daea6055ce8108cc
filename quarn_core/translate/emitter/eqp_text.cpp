/*
 * Turns the access path chosen for one table into its line of EXPLAIN QUERY PLAN text.
 * format_eqp_detail tests the table's operation kind by kind, from the most specific form to the
 * plainest, and returns at the first match. Searches through a seek append the text of
 * seek_constraint_annotation, which pairs the key columns with the seek's equality prefix and its
 * range bounds. Everything is read from the finished plan; no state is kept and no program code is
 * emitted.
 */
#include "quarn_core/translate/emitter/eqp_text.h"

#include <fmt/format.h>

#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

namespace {


// Which side of the key a bound is on, as sqlite3 prints it: whether the
// bound itself is included does not show.
const char* start_op(SeekOp op) {
  // A descending bound (LE, LT) falls to "<".
  return op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT ? ">" : "<";
}

// The end key stops the scan; the rows kept lie on its other side.
const char* end_op(SeekOp op) {
  // For b < 9 read upwards, the scan stops at the first key GE 9, so GE prints as "<".
  return op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT ? "<" : ">";
}

// A key whose last component is not an expression adds no range term to the annotation.
bool is_expr(const SeekKey& k) { return std::holds_alternative<SeekKeyComponent::Expr>(k.last_component.v); }

}  // namespace

namespace {

// How a key column is named in a plan: an expression as <expr>.
std::string key_name(const schema::IndexColumn& c) {
  return c.pos_in_table == schema::IndexColumn::kExpression ? "<expr>" : c.name;
}

}  // namespace

std::string display_name(const JoinedTable& t) {
  const std::string& name = t.table.name();
  return t.identifier == name ? name : fmt::format("{} AS {}", name, t.identifier);
}

// The first p columns are tied by equality and the range, if there is one, falls on column p. With
// columns (a, b), a prefix of one, a GT start and a GE end this gives " (a=? AND b>? AND b<?)".
std::string seek_constraint_annotation(const std::vector<schema::IndexColumn>& columns, const SeekDef& seek) {
  std::vector<std::string> parts;
  const size_t p = seek.prefix.size();
  for (size_t i = 0; i < p && i < columns.size(); ++i) parts.push_back(key_name(columns[i]) + "=?");
  // A prefix that covers every column leaves none for a range, and columns[p] would be out of
  // bounds.
  if (p < columns.size()) {
    if (is_expr(seek.start)) parts.push_back(key_name(columns[p]) + start_op(seek.start.op) + "?");
    if (is_expr(seek.end)) parts.push_back(key_name(columns[p]) + end_op(seek.end.op) + "?");
  }
  if (parts.empty()) return "";
  return fmt::format(" ({})", fmt::join(parts, " AND "));
}

std::string format_eqp_detail(const JoinedTable& t) {
  // Searches print this identifier alone, so t AS x shows as x, while scans print the full display
  // name.
  const std::string& id = t.identifier;
  if (const auto* scan = t.op.scan()) {
    if (const auto* b = std::get_if<Scan::BTreeTable>(&scan->v); b && b->index) {
      return fmt::format("SCAN {} USING {}INDEX {}", display_name(t), t.index_is_covering(*b->index) ? "COVERING " : "",
                         b->index->name);
    }
    if (const auto* v = std::get_if<Scan::VirtualTable>(&scan->v)) {
      return fmt::format("SCAN {} VIRTUAL TABLE INDEX {}:{}", display_name(t), v->idx_num, v->idx_str.value_or(""));
    }
    return fmt::format("SCAN {}", display_name(t));
  }
  if (const auto* search = t.op.search()) {
    // Must come before the plain index case, which would also match an ephemeral index and print
    // its name.
    if (const auto* seek = std::get_if<Search::Seek>(&search->v); seek && seek->index && seek->index->ephemeral) {
      return fmt::format("SEARCH {} USING AUTOMATIC {}INDEX{}", id,
                         t.index_is_covering(*seek->index) ? "COVERING " : "",
                         seek_constraint_annotation(seek->index->columns, seek->seek_def));
    }
    if (const auto* seek = std::get_if<Search::Seek>(&search->v); seek && seek->index) {
      return fmt::format("SEARCH {} USING {}INDEX {}{}", id, t.index_is_covering(*seek->index) ? "COVERING " : "",
                         seek->index->name, seek_constraint_annotation(seek->index->columns, seek->seek_def));
    }
    if (const auto* seek = std::get_if<Search::Seek>(&search->v)) {
      // A rowid seek has no index columns to name, so a one-column key is made up for the
      // annotation, giving for example " (rowid>?)".
      schema::IndexColumn rowid;
      rowid.name = "rowid";
      rowid.pos_in_table = 0;
      return fmt::format("SEARCH {} USING INTEGER PRIMARY KEY{}", id,
                         seek_constraint_annotation({rowid}, seek->seek_def));
    }
    // Names just the first key column, even when the index has more.
    if (const auto* in = std::get_if<Search::InSeek>(&search->v); in && in->index) {
      const auto& cols = in->index->columns;
      return fmt::format("SEARCH {} USING {}INDEX {}{}", id, t.index_is_covering(*in->index) ? "COVERING " : "",
                         in->index->name,
                         cols.empty() ? std::string() : fmt::format(" ({}=?)", key_name(cols[0])));
    }
    // Reached by an IN seek without an index as well as by a single rowid lookup.
    return fmt::format("SEARCH {} USING INTEGER PRIMARY KEY (rowid=?)", id);
  }
  if (const auto* q = t.op.index_method_query()) {
    return fmt::format("QUERY INDEX METHOD {}", q->index && q->index->index_method
                                                     ? std::string(q->index->index_method->definition().method_name)
                                                     : std::string());
  }
  if (t.op.hash_join()) return fmt::format("HASH JOIN {}", display_name(t));
  if (const auto* multi = std::get_if<MultiIndexScanOp>(&t.op.v)) {
    std::vector<std::string> names;
    // A branch without an index goes through the rowid, so a mixed OR reads like "MULTI-INDEX OR t
    // (i1, PRIMARY KEY)".
    for (const auto& b : multi->branches) names.push_back(b.index ? b.index->name : "PRIMARY KEY");
    const bool intersect = std::holds_alternative<SetOperation::Intersection>(multi->set_op.v);
    return fmt::format("MULTI-INDEX {} {} ({})", intersect ? "AND" : "OR", id, fmt::join(names, ", "));
  }
  return fmt::format("SCAN {}", display_name(t));
}

}  // namespace quarn_core::translate
