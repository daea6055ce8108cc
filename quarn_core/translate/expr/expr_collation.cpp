/*
 * Works out which collation an expression compares or sorts under, by walking its tree for COLLATE
 * clauses and column reads. get_collseq_parts_from_expr_with_symbols gathers the explicit and the
 * column collation separately, and value_collation and get_collseq_from_expr then choose between
 * them, explicit first. key_collation does a walk of its own, because a sort key ignores
 * subqueries and takes a column's collation only from a direct read. COLLATE names are resolved in
 * collation_or_binary, and no state is kept between calls.
 */
#include "quarn_core/translate/expr/expr_collation.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/optimizer/index_method_plan.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

// The symbol table is asked first, so a collation registered there wins over a built-in one of the
// same name. An unknown name is not reported to the caller.
CollationSeq collation_or_binary(std::string_view name, const ext::SymbolTable* symbols) {
  if (symbols) {
    if (auto c = symbols->resolve_collation(name)) return *c;
  }
  if (auto c = CollationSeq::new_(name)) return *c;
  // A host collation named where no symbol table is at hand: its comparator
  // is the running connection's (collate_text), never the bytes.
  if (auto c = CollationSeq::known_custom(name)) return *c;
  return CollationSeq::binary();
}

namespace {

// A column or a value: a node without operands.
bool is_leaf(const ast::Expr& e) {
  return e.is<ast::Expr::Column>() || e.is<ast::Expr::RowId>() || e.is<ast::Variable>() || e.is<ast::Literal>();
}

}  // namespace

// Fills both slots in one walk and leaves the choice to the caller. In a || (b COLLATE NOCASE),
// a's declared collation goes to column_collation and NOCASE to explicit_collation, while b is not
// looked at.
Result<CollationParts> get_collseq_parts_from_expr_with_symbols(const ast::Expr& e, const TableReferences& refs,
                                                                const ext::SymbolTable* symbols) {
  CollationParts out;
  auto visit = [&](const ast::Expr& n) -> Result<WalkDecision> {
    if (const auto* c = n.as<ast::Expr::Collate>()) {
      if (!out.explicit_collation) out.explicit_collation = collation_or_binary(c->collation.value, symbols);
      return WalkDecision::Prune;
    }
    if (const auto* c = n.as<ast::Expr::Column>()) {
      const schema::Table* t = refs.find_table_by_internal_id(c->table);
      if (!t) return Err(TolveError::parse("table not found"));
      // A value an index method delivers carries no collation.
      if (c->column >= kCoveredColumnBase) return WalkDecision::Descend;
      // Must follow the test above: a number from kCoveredColumnBase up is not a position in
      // columns().
      if (c->column >= t->columns().size()) return Err(TolveError::parse("column not found"));
      // A column that declares no collation leaves the slot empty, so a later column in the walk
      // can still fill it.
      if (!out.column_collation) out.column_collation = t->columns()[c->column].declared_collation();
      return WalkDecision::Descend;
    }
    if (const auto* r = n.as<ast::Expr::RowId>()) {
      const schema::Table* t = refs.find_table_by_internal_id(r->table);
      if (!t) return Err(TolveError::parse("table not found"));
      // A rowid read takes the collation declared on the rowid alias column, if the table has one;
      // without a B-tree or an alias the slot stays as it was.
      if (const auto* bt = t->btree(); bt && !out.column_collation) {
        for (const auto& col : (*bt)->columns) {
          if (col.is_rowid_alias()) {
            out.column_collation = col.declared_collation();
            break;
          }
        }
      }
      return WalkDecision::Descend;
    }
    return WalkDecision::Descend;
  };
  // The planner asks this of both sides of every comparison, and most
  // sides are a column or a value alone, which is all the walk would visit.
  if (is_leaf(e)) {
    QTRY(visit(e));
    return out;
  }
  QTRY(walk_expr(e, visit));
  return out;
}

Result<std::optional<CollationSeq>> key_collation(const ast::Expr& e, const TableReferences& refs,
                                                  const ext::SymbolTable* symbols) {
  using X = ast::Expr;
  std::optional<CollationSeq> found;
  // A sort key is mostly a column alone, which holds no COLLATE.
  if (!is_leaf(e)) QTRY(walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    // Prune only skips a node's operands, and its siblings are still visited, so this test keeps
    // the first COLLATE from being overwritten by a later one.
    if (found) return WalkDecision::Prune;
    if (const auto* c = n.as<X::Collate>()) {
      found = collation_or_binary(c->collation.value, symbols);
      return WalkDecision::Prune;
    }
    // A subquery's COLLATE is its own result's, not this expression's.
    const bool subquery = n.is<X::Subquery>() || n.is<X::Exists>() || n.is<X::InSelect>();
    return subquery ? WalkDecision::Prune : WalkDecision::Descend;
  }));
  if (found) return found;
  // Peels the wrappers that keep a column's collation: +(CAST(a AS TEXT)) comes down to a, while a
  // || b stops at the binary node and gives none. A parenthesized list of several expressions is a
  // row value and stops the loop too.
  const X* cur = &e;
  for (;;) {
    if (const auto* par = cur->as<X::Parenthesized>(); par && par->exprs.size() == 1) {
      cur = &*par->exprs.front();
    } else if (const auto* u = cur->as<X::Unary>(); u && u->op == ast::UnaryOperator::Positive) {
      cur = &*u->expr;
    } else if (const auto* c = cur->as<X::Cast>()) {
      cur = &*c->expr;
    } else {
      break;
    }
  }
  if (cur->is<X::Column>() || cur->is<X::RowId>()) {
    auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(*cur, refs, symbols));
    return parts.column_collation;
  }
  return std::optional<CollationSeq>{};
}

// Passes no symbol table, so a custom collation name is resolved through known_custom alone.
Result<std::optional<CollationSeq>> get_collseq_from_expr(const ast::Expr& e, const TableReferences& refs) {
  auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(e, refs, nullptr));
  if (parts.explicit_collation) return parts.explicit_collation;
  return parts.column_collation;
}

// Unlike key_collation, the visitor does not stop at subquery nodes, and it needs no table
// references because it never looks at columns.
std::optional<CollationSeq> explicit_collation(const ast::Expr& e, const ext::SymbolTable* symbols) {
  std::optional<CollationSeq> out;
  auto visit = [&](const ast::Expr& n) -> Result<WalkDecision> {
    if (out) return WalkDecision::Prune;
    if (const auto* c = n.as<ast::Expr::Collate>()) {
      out = collation_or_binary(c->collation.value, symbols);
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  };
  (void)walk_expr(e, visit);
  return out;
}

// Differs from key_collation for compound expressions: with a declared NOCASE, a || 'x' yields
// NOCASE here and none there.
Result<std::optional<CollationSeq>> value_collation(const ast::Expr& e, const TableReferences& refs,
                                                    const ext::SymbolTable* symbols) {
  const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(e, refs, symbols));
  if (parts.explicit_collation) return parts.explicit_collation;
  if (parts.column_collation) return parts.column_collation;
  // No collation was found, but a column that declares none ends up here as well. Stripping single
  // parentheses tells the cases apart: (b) gives BINARY, b || 'x' gives none.
  const ast::Expr* x = &e;
  while (const auto* par = x->as<ast::Expr::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    x = par->exprs[0].get();
  }
  if (x->is<ast::Expr::Column>() || x->is<ast::Expr::RowId>()) return std::optional(CollationSeq::binary());
  return std::optional<CollationSeq>();
}

}  // namespace quarn_core::translate
