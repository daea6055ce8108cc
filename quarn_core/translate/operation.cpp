/*
 * Answers questions about a table's chosen access without changing it: which index it reads
 * through, which side of a join term belongs to the build or probe table, and which affinities a
 * seek key needs. The join helpers resolve a key through the statement's term list and return
 * references into it, so that list must outlive their use.
 */
#include "quarn_core/translate/operation.h"

#include "quarn_core/invariant.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::translate {

namespace {
// index() returns a reference, so its null answer needs an object that outlives the call.
const std::shared_ptr<schema::Index> kNoIndex;

const ast::Expr& unwrap_term(const ast::Expr* e) {
  while (const auto* p = e->as<ast::Expr::Parenthesized>()) {
    // Parentheses around several expressions form a row value, not a grouping, so unwrapping stops
    // there.
    if (p->exprs.size() != 1) break;
    e = p->exprs[0].get();
  }
  return *e;
}

const ast::Expr& key_operand(const HashJoinKey& key, const std::vector<WhereTerm>& terms, bool build) {
  const ast::Expr& term = unwrap_term(&terms.at(key.where_clause_idx).expr);
  const auto* bin = term.as<ast::Expr::Binary>();
  // The planner makes a hash-join key only of an equality term between the
  // two tables, so any query reaches here with a binary comparison.
  if (!bin) invariant_broken("a hash-join key is not a binary comparison");
  // For a = b with build_side Lhs, the build call gives true == true and takes a; the probe call
  // gives true == false and takes b.
  const bool left = (key.build_side == BinaryExprSide::Lhs) == build;
  return left ? *bin->lhs : *bin->rhs;
}
}  // namespace

const std::shared_ptr<schema::Index>& Operation::index() const {
  if (const auto* s = scan()) {
    if (const auto* b = std::get_if<Scan::BTreeTable>(&s->v)) return b->index;
    return kNoIndex;
  }
  if (const auto* s = search()) {
    if (const auto* k = std::get_if<Search::Seek>(&s->v)) return k->index;
    if (const auto* k = std::get_if<Search::InSeek>(&s->v)) return k->index;
    return kNoIndex;
  }
  if (const auto* q = index_method_query()) return q->index;
  return kNoIndex;
}

const ast::Expr& get_build_expr(const HashJoinKey& key, const std::vector<WhereTerm>& terms) {
  return key_operand(key, terms, true);
}

const ast::Expr& get_probe_expr(const HashJoinKey& key, const std::vector<WhereTerm>& terms) {
  return key_operand(key, terms, false);
}

std::optional<std::shared_ptr<const std::string>> synthesized_seek_affinity_str(size_t num_key_columns,
                                                                                bool has_rowid,
                                                                                const SeekDef& seek_def) {
  std::string s;
  // A prefix column without an equality counts as BLOB, so every column keeps its position in the
  // string.
  for (const auto& c : seek_def.prefix) s += affinity_letter(c.affinity().value_or(Affinity::Blob));
  // Only the start key is read; the end key adds no letter.
  const auto& last = seek_def.start.last_component.v;
  if (std::holds_alternative<SeekKeyComponent::Expr>(last)) {
    s += affinity_letter(seek_def.start.affinity);
  } else if (std::holds_alternative<SeekKeyComponent::Null>(last)) {
    s += 'A';
  }
  const size_t want = num_key_columns + (has_rowid ? 1 : 0);
  // With three key columns, a rowid and one prefix letter, three A's are added to reach four.
  if (s.size() < want) s.append(want - s.size(), 'A');
  if (s.find_first_not_of('A') == std::string::npos) return std::nullopt;
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace quarn_core::translate
