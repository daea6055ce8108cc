/*
 * Answers questions about an expression tree by testing its node kind and recursing into the parts
 * that decide the result; no instructions are emitted. Column affinity comes from the table
 * references, or from the resolver for a self-table column, a register or a subquery result, and a
 * missing source yields "no affinity" rather than an error. expr_data_type builds on those
 * affinities to say which kinds of value may appear. expr_vector_size counts values and also
 * validates, so the first arity mismatch it meets below a node is returned as the error.
 */
#include "quarn_core/translate/expr/expr_affinity.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

bool is_numeric_kind(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

// Table id 0 asks the resolver first, since a self-table column need not appear in `refs`; when
// the resolver has no answer the ordinary lookup still runs. An unknown table or an out-of-range
// column index gives no affinity instead of reading past the column list.
ExprAffinityInfo column_affinity(const ast::Expr::Column& c, const TableReferences* refs, const Resolver* resolver) {
  if (c.table.id == 0 && resolver) {
    if (auto a = resolver->self_table_column_affinity(c.column)) return ExprAffinityInfo::of(*a);
  }
  if (!refs) return ExprAffinityInfo::none();
  const schema::Table* t = refs->find_table_by_internal_id(c.table);
  if (!t) return ExprAffinityInfo::none();
  const auto& cols = t->columns();
  if (c.column >= cols.size()) return ExprAffinityInfo::none();
  // For a b-tree table the affinity also depends on whether the table is STRICT, so the flag has
  // to be passed along with the column.
  if (const auto* bt = t->btree()) return ExprAffinityInfo::of(cols[c.column].affinity_with_strict((*bt)->is_strict));
  // A subquery column of an expression without affinity has none either.
  if (t->subquery() && cols[c.column].ty_str().empty()) return ExprAffinityInfo::none();
  return ExprAffinityInfo::of(cols[c.column].affinity());
}

// The bits are those of expr_data_type: 7 is 1+2+4, nothing ruled out; 6 is text or blob, without
// the number bit; 5 is number or blob, without the text bit.
uint8_t mask_of_affinity(ExprAffinityInfo a) {
  if (!a.has_affinity || a.affinity == Affinity::Blob) return 7;
  if (a.affinity == Affinity::Text) return 6;
  return 5;
}

// The tests run in order and whatever is left counts as a number. NULL gives 0 so that it adds
// nothing when masks are combined: a CASE yielding NULL or 'x' gives 0 | 2 = 2. The current-time
// literals count as text.
uint8_t literal_kind(const ast::Literal& l) {
  return std::visit(
      [](const auto& k) -> uint8_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ast::Literal::Null>) return 0;
        if constexpr (std::is_same_v<K, ast::Literal::String> || std::is_same_v<K, ast::Literal::CurrentDate> ||
                      std::is_same_v<K, ast::Literal::CurrentTime> ||
                      std::is_same_v<K, ast::Literal::CurrentTimestamp>) {
          return 2;
        }
        if constexpr (std::is_same_v<K, ast::Literal::Blob>) return 4;
        return 1;
      },
      l.v);
}

TolveError size_error(std::string msg) { return TolveError::parse(std::move(msg)); }

// The size of `e`, which must be 1; `message` makes the error from it.
template <class Message>
Result<void> expect_one(const ast::Expr& e, Message&& message) {
  // An error found inside `e` is passed on before its own size is judged, so the innermost problem
  // is the one reported. `message` runs only on failure, which keeps the formatting off the normal
  // path.
  const size_t n = QTRY(expr_vector_size(e));
  if (n != 1) return Err(size_error(message(n)));
  return {};
}

// These operators accept operands of several values and still yield a single one; expr_vector_size
// rejects row operands for the others.
bool is_row_comparison(ast::Operator op) {
  switch (op) {
    case ast::Operator::Equals:
    case ast::Operator::Greater:
    case ast::Operator::GreaterEquals:
    case ast::Operator::Is:
    case ast::Operator::IsNot:
    case ast::Operator::Less:
    case ast::Operator::LessEquals:
    case ast::Operator::NotEquals:
      return true;
    default:
      return false;
  }
}

}  // namespace

// With both sides known and neither numeric the answer is Blob even for two Text columns. An
// Integer column against a Text one gives Numeric, while an Integer column against a literal,
// which has no affinity, gives Integer.
Affinity comparison_affinity(ExprAffinityInfo lhs, ExprAffinityInfo rhs) {
  if (lhs.has_affinity && rhs.has_affinity) {
    return is_numeric_kind(lhs.affinity) || is_numeric_kind(rhs.affinity) ? Affinity::Numeric : Affinity::Blob;
  }
  if (lhs.has_affinity) return lhs.affinity;
  if (rhs.has_affinity) return rhs.affinity;
  return Affinity::Blob;
}

// COLLATE and single parentheses are looked through, but an operator's result has no affinity:
// `(a)` keeps that of column a, `a + 1` reaches the last return and has none.
ExprAffinityInfo get_expr_affinity_info(const ast::Expr& e, const TableReferences* refs, const Resolver* resolver) {
  if (const auto* c = e.as<ast::Expr::Column>()) return column_affinity(*c, refs, resolver);
  if (e.is<ast::Expr::RowId>()) return ExprAffinityInfo::of(Affinity::Integer);
  if (const auto* c = e.as<ast::Expr::Cast>()) {
    if (!c->type_name) return ExprAffinityInfo::none();
    return ExprAffinityInfo::of(affinity(c->type_name->name));
  }
  if (const auto* c = e.as<ast::Expr::Collate>()) return get_expr_affinity_info(*c->expr, refs, resolver);
  if (const auto* p = e.as<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() == 1) return get_expr_affinity_info(*p->exprs[0], refs, resolver);
    return ExprAffinityInfo::none();
  }
  if (const auto* r = e.as<ast::Expr::Register>()) {
    if (resolver) {
      if (auto a = resolver->register_affinity(r->reg)) return ExprAffinityInfo::of(*a);
    }
    return ExprAffinityInfo::none();
  }
  if (const auto* s = e.as<ast::Expr::SubqueryResult>()) {
    const auto* rv = std::get_if<ast::SubqueryType::RowValue>(&s->query_type.v);
    // Only a row value of exactly one register has an affinity to ask for; a wider row, another
    // kind of subquery or a null resolver ends in none.
    if (rv && rv->num_regs == 1 && resolver) return resolver->subquery_result_affinity(s->subquery_id);
    return ExprAffinityInfo::none();
  }
  return ExprAffinityInfo::none();
}

uint8_t expr_data_type(const ast::Expr& e, const TableReferences* refs) {
  if (const auto* l = e.as<ast::Literal>()) return literal_kind(*l);
  // Concatenation may give text or a blob, hence 2 | 4 = 6.
  if (const auto* b = e.as<ast::Expr::Binary>()) return b->op == ast::Operator::Concat ? 6 : 1;
  // The result is the union over the THEN and ELSE branches; the WHEN conditions do not count
  // because their values are not returned. A missing ELSE yields NULL, whose mask is 0, so it
  // needs no bit.
  if (const auto* c = e.as<ast::Expr::Case>()) {
    uint8_t m = 0;
    for (const auto& [w, t] : c->when_then_pairs) m |= expr_data_type(*t, refs);
    if (c->else_expr) m |= expr_data_type(**c->else_expr, refs);
    return m;
  }
  if (e.is<ast::Expr::Cast>() || e.is<ast::Expr::Column>() || e.is<ast::Expr::RowId>() ||
      e.is<ast::Expr::Subquery>()) {
    // No resolver is at hand here, so a column that `refs` cannot find has no affinity and gets
    // the full mask 7.
    return mask_of_affinity(get_expr_affinity_info(e, refs, nullptr));
  }
  // What a function or a bound variable yields is not known from the expression, so no kind is
  // ruled out.
  if (e.is<ast::Expr::FunctionCall>() || e.is<ast::Expr::FunctionCallStar>() || e.is<ast::Variable>()) return 7;
  if (const auto* c = e.as<ast::Expr::Collate>()) return expr_data_type(*c->expr, refs);
  if (const auto* p = e.as<ast::Expr::Parenthesized>()) {
    return p->exprs.size() == 1 ? expr_data_type(*p->exprs[0], refs) : 1;
  }
  if (const auto* u = e.as<ast::Expr::Unary>()) {
    // Unary plus leaves its operand's value as it is, so the operand's kinds carry over.
    return u->op == ast::UnaryOperator::Positive ? expr_data_type(*u->expr, refs) : 1;
  }
  return 1;
}

Result<size_t> expr_vector_size(const ast::Expr& e) {
  using X = ast::Expr;
  // The leaves most terms are made of hold one value: answered before the
  // walk down the composite kinds below.
  if (e.is<X::Column>() || e.is<ast::Variable>() || e.is<ast::Literal>() || e.is<X::RowId>()) return 1;
  if (const auto* p = e.as<X::Parenthesized>()) {
    // Single parentheses are transparent, so `((a, b))` counts 2 just as `(a, b)` does. For a real
    // list only the number of components is taken; the components themselves are not examined.
    if (p->exprs.size() == 1) return expr_vector_size(*p->exprs[0]);
    return p->exprs.size();
  }
  if (const auto* f = e.as<X::FunctionCall>()) {
    for (size_t i = 0; i < f->args.size(); ++i) {
      QTRY_VOID(expect_one(*f->args[i], [&](size_t n) { return fmt::format("argument {} to function call {} must return 1 value. Got: ({})", i + 1,
                           f->name.value, n); }));
    }
    return 1;
  }
  if (const auto* c = e.as<X::Case>()) {
    if (c->base) QTRY_VOID(expect_one(**c->base, [&](size_t n) { return fmt::format("base expression in CASE must return 1 value. Got: ({})", n); }));
    for (const auto& [w, t] : c->when_then_pairs) {
      QTRY_VOID(expect_one(*w, [&](size_t n) { return fmt::format("when expression in CASE must return 1 value. Got: ({})", n); }));
      QTRY_VOID(expect_one(*t, [&](size_t n) { return fmt::format("then expression in CASE must return 1 value. Got: ({})", n); }));
    }
    if (c->else_expr) QTRY_VOID(expect_one(**c->else_expr, [&](size_t n) { return fmt::format("else expression in CASE must return 1 value. Got: ({})", n); }));
    return 1;
  }
  // Rows are allowed here as long as all three operands have the same width: `(a, b) BETWEEN (1,
  // 2) AND (3, 4)` passes, and the result is still one value.
  if (const auto* b = e.as<X::Between>()) {
    const size_t l = QTRY(expr_vector_size(*b->lhs));
    const size_t s = QTRY(expr_vector_size(*b->start));
    const size_t t = QTRY(expr_vector_size(*b->end));
    if (l != s || l != t) {
      return Err(size_error(fmt::format(
          "all arguments to BETWEEN must return the same number of values. Got: ({}) BETWEEN ({}) AND ({})", l, s, t)));
    }
    return 1;
  }
  if (const auto* l = e.as<X::Like>()) {
    // MATCH is exempt from the check on its left operand, so a column list may stand there; the
    // right operand is checked for every operator of this node.
    if (l->op != ast::LikeOperator::Match) {
      QTRY_VOID(expect_one(*l->lhs, [&](size_t n) { return fmt::format("left operand of LIKE must return 1 value. Got: ({})", n); }));
    }
    QTRY_VOID(expect_one(*l->rhs, [&](size_t n) { return fmt::format("right operand of LIKE must return 1 value. Got: ({})", n); }));
    return 1;
  }
  if (const auto* b = e.as<X::Binary>()) {
    const size_t l = QTRY(expr_vector_size(*b->lhs));
    const size_t r = QTRY(expr_vector_size(*b->rhs));
    if (l != r) {
      const std::string op = ast::to_sql(b->op);
      return Err(size_error(fmt::format(
          "all arguments to binary operator {} must return the same number of values. Got: ({}) {} ({})", op, l, op,
          r)));
    }
    // Equal widths are not enough. `(1, 2) < (3, 4)` yields one value, but `(1, 2) + (3, 4)` also
    // matches 2 against 2 and must still fail, as arithmetic has no row form.
    if (l <= 1 || is_row_comparison(b->op)) return 1;
    return Err(size_error("row value misused"));
  }
  // Each list item is measured against the left side, so `(a, b) IN ((1, 2), (3, 4))` passes and
  // `(a, b) IN (1)` fails. An empty list passes once the left side is valid.
  if (const auto* in = e.as<X::InList>()) {
    const size_t l = QTRY(expr_vector_size(*in->lhs));
    for (const auto& x : in->rhs) {
      const size_t r = QTRY(expr_vector_size(*x));
      if (r != l) {
        return Err(size_error(fmt::format(
            "all arguments to IN list must return the same number of values, got: ({}) IN ({})", l, r)));
      }
    }
    return 1;
  }
  if (const auto* c = e.as<X::Cast>()) {
    QTRY_VOID(expect_one(*c->expr, [&](size_t n) { return fmt::format("argument to CAST must return 1 value. Got: ({})", n); }));
    return 1;
  }
  if (const auto* c = e.as<X::Collate>()) {
    QTRY_VOID(expect_one(*c->expr, [&](size_t n) { return fmt::format("argument to COLLATE must return 1 value. Got: ({})", n); }));
    return 1;
  }
  if (const auto* c = e.as<X::NotNull>()) {
    QTRY_VOID(expect_one(*c->expr, [&](size_t n) { return fmt::format("argument to NOT NULL must return 1 value. Got: ({})", n); }));
    return 1;
  }
  if (const auto* c = e.as<X::IsNull>()) {
    QTRY_VOID(expect_one(*c->expr, [&](size_t n) { return fmt::format("argument to IS NULL must return 1 value. Got: ({})", n); }));
    return 1;
  }
  if (const auto* u = e.as<X::Unary>()) {
    QTRY_VOID(expect_one(*u->expr, [&](size_t n) { return fmt::format("argument to unary operator {} must return 1 value. Got: ({})", ast::to_sql(u->op), n); }));
    return 1;
  }
  if (const auto* s = e.as<X::SubqueryResult>()) {
    // A row-valued subquery is as wide as the registers it fills, which lets it stand opposite a
    // parenthesized row.
    if (const auto* rv = std::get_if<ast::SubqueryType::RowValue>(&s->query_type.v)) return rv->num_regs;
    return 1;
  }
  if (e.is<X::InSelect>()) return Err(size_error("InSelect is not supported in this position"));
  if (e.is<X::Subquery>()) return Err(size_error("Scalar subquery is not supported in this context"));
  if (e.is<X::InTable>()) return Err(size_error("InTable is not supported in this position"));
  return 1;
}

// The first and last characters are dropped without looking at them, so the caller must pass a
// whole quoted token; anything shorter than two characters gives an empty string.
std::string sanitize_string(std::string_view literal) {
  if (literal.size() < 2) return {};
  std::string_view inner = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Stepping over the second quote of a pair at once keeps pairs from overlapping: four quotes
    // in a row inside the literal become two, not one or three.
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

Result<std::pair<ast::Expr, size_t>> unwrap_parens_owned(ast::Expr e) {
  size_t levels = 0;
  while (auto* p = e.as<ast::Expr::Parenthesized>()) {
    // A list of several expressions is a row value and cannot be reduced to one, so it fails at
    // whatever depth it is met; `((x))` gives x and 2.
    if (p->exprs.size() != 1) return Err(TolveError::parse("expected single expression in parentheses"));
    // The inner expression is owned by `e`. It must be moved into a local first, because assigning
    // to `e` replaces the node that holds it.
    ast::Expr inner = std::move(*p->exprs[0]);
    e = std::move(inner);
    ++levels;
  }
  return std::pair{std::move(e), levels};
}

}  // namespace quarn_core::translate
