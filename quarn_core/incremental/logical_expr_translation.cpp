// Translation of syntax-tree expressions into logical expressions. Column
// references stay names; later stages resolve them against the schema of
// the node that evaluates them.
#include "quarn_core/incremental/logical_expr_translation.h"

#include "quarn_common/ascii_case.h"
#include "quarn_core/incremental/logical_plan_builder.h"
#include "quarn_core/util.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;
using quarn_common::eq_ignore_ascii_case;

namespace {

// Puts the debug form of the syntax node into the message, so the error shows which expression was
// refused.
TolveError unsupported(const ast::Expr& e) {
  return TolveError::parse("Unsupported expression type in logical plan: " + ast::debug(e));
}

// Removes one pair of enclosing quotes when both are there, then turns each doubled quote into
// one: 'it''s' becomes it's, and '' becomes the empty text. The size test keeps a lone quote from
// counting as both the opening and the closing one.
std::string unquote_string(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // The first quote of the pair has just been copied, so the index steps over the second.
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

// Gives 0 to 15, or -1 for a character that is not a hexadecimal digit; callers must test for that
// before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Asks for at least one character after the prefix, so 0x alone does not count.
bool has_hex_prefix(std::string_view s) { return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

}  // namespace

// Decides whether a call by this name is an aggregate; nullopt means it is not. Names match
// without regard to ASCII case. The ones in the table are aggregates with any number of arguments,
// so the count is not checked for them.
std::optional<functions::AggFunc> parse_aggregate_function(std::string_view name, size_t arg_count) {
  using K = functions::AggFunc::Kind;
  static constexpr std::pair<std::string_view, K> kAnyCount[] = {
      {"avg", K::Avg}, {"count", K::Count}, {"group_concat", K::GroupConcat}, {"string_agg", K::StringAgg},
      {"sum", K::Sum}, {"total", K::Total}, {"array_agg", K::ArrayAgg}};
  for (const auto& [n, k] : kAnyCount) {
    if (eq_ignore_ascii_case(name, n)) return functions::AggFunc(k);
  }
  // With one argument max and min aggregate over rows; with another count they are not aggregates,
  // so max(a, b) ends up as a scalar function in build_function_call.
  if (arg_count == 1 && eq_ignore_ascii_case(name, "max")) return functions::AggFunc(K::Max);
  if (arg_count == 1 && eq_ignore_ascii_case(name, "min")) return functions::AggFunc(K::Min);
  return std::nullopt;
}

// Stops at the first aggregate found. Subqueries are not entered: an aggregate inside one belongs
// to the subquery, not to the select around it.
bool expr_has_aggregate(const ast::Expr& e) {
  using X = ast::Expr;
  auto any = [](const ast::ExprList& list) {
    for (const auto& x : list) {
      if (expr_has_aggregate(*x)) return true;
    }
    return false;
  };
  if (const auto* f = e.as<X::FunctionCall>()) {
    // Either the call itself is an aggregate or one lies among its arguments: abs(sum(a)) is true
    // through the argument, though abs is not an aggregate.
    return parse_aggregate_function(f->name.value, f->args.size()).has_value() || any(f->args);
  }
  // The star form counts as zero arguments, so count(*) is an aggregate while max(*) is not.
  if (const auto* f = e.as<X::FunctionCallStar>()) return parse_aggregate_function(f->name.value, 0).has_value();
  if (const auto* b = e.as<X::Binary>()) return expr_has_aggregate(*b->lhs) || expr_has_aggregate(*b->rhs);
  if (const auto* c = e.as<X::Case>()) {
    for (const auto& [w, t] : c->when_then_pairs) {
      if (expr_has_aggregate(*w) || expr_has_aggregate(*t)) return true;
    }
    return c->else_expr && expr_has_aggregate(**c->else_expr);
  }
  if (const auto* p = e.as<X::Parenthesized>()) return any(p->exprs);
  if (const auto* u = e.as<X::Unary>()) return expr_has_aggregate(*u->expr);
  return false;
}

// Names a result column from its expression: t.a gives a, sum(x) gives sum, count(*) gives
// count(*), and a + 1 gives expr. The names need not be unique, since two computed columns both
// become expr.
std::string expr_to_column_name(const ast::Expr& e) {
  using X = ast::Expr;
  if (const auto* id = e.as<X::Id>()) return id->name.value;
  if (const auto* q = e.as<X::Qualified>()) return q->column.value;
  if (const auto* f = e.as<X::FunctionCall>()) return f->name.value;
  if (const auto* f = e.as<X::FunctionCallStar>()) return f->name.value + "(*)";
  return "expr";
}

// Gives a name only when the query spelled out an alias. Star columns, columns without an alias
// and names marked as ImplicitColumnName give nullopt, so a caller can tell a chosen name from a
// derived one.
std::optional<std::string> written_alias(const ast::ResultColumn& column) {
  const auto* e = std::get_if<ast::ResultColumn::Expr>(&column.v);
  if (!e || !e->alias || e->alias->kind == ast::As::Kind::ImplicitColumnName) return std::nullopt;
  return e->alias->name.value;
}

// Turns a literal of the syntax tree into a value. The alternatives are tested one by one, and
// what remains at the end is refused as temporal.
Result<LogicalExpr> LogicalPlanBuilder::build_literal(const ast::Literal& literal) {
  using L = ast::Literal;
  if (const auto* n = std::get_if<L::Numeric>(&literal.v)) {
    // Read as the engine reads a numeric literal: hexadecimal as the 64-bit
    // integer it denotes, a decimal integer that fits as an integer, any
    // other number as a real (NULL for a NaN).
    auto value = util::parse_numeric_literal(n->text);
    if (value) return LogicalExpr::literal(std::move(*value));
    // Reached only when the number could not be parsed. An oversized hexadecimal literal is an
    // error; other text is kept as a text value.
    if (has_hex_prefix(n->text)) return Err(TolveError::parse("hex literal too big: " + n->text));
    return LogicalExpr::literal(Value::text(n->text));
  }
  if (const auto* s = std::get_if<L::String>(&literal.v)) return LogicalExpr::literal(Value::text(unquote_string(s->text)));
  if (const auto* b = std::get_if<L::Blob>(&literal.v)) {
    // The text is read as bare digits, two per byte: 0aff gives the bytes 10 and 255.
    const std::string& hex = b->text;
    Value::Blob bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_digit(hex[i]);
      // With an odd number of digits the last one has no partner, so lo becomes -1 and the literal
      // is refused: in 0af the digit f stands alone at index 2.
      const int lo = i + 1 < hex.size() ? hex_digit(hex[i + 1]) : -1;
      if (hi < 0 || lo < 0) return Err(unsupported(ast::Expr(literal)));
      // The shift binds tighter than the or: for af this is 10 << 4 | 15, which is 175.
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return LogicalExpr::literal(Value::blob(std::move(bytes)));
  }
  // true and false may arrive as keywords too and become the same integers as the dedicated
  // alternatives below. Other keywords become their own text.
  if (const auto* k = std::get_if<L::Keyword>(&literal.v)) {
    if (eq_ignore_ascii_case(k->text, "true")) return LogicalExpr::literal(Value::integer(1));
    if (eq_ignore_ascii_case(k->text, "false")) return LogicalExpr::literal(Value::integer(0));
    return LogicalExpr::literal(Value::text(k->text));
  }
  if (std::holds_alternative<L::Null>(literal.v)) return LogicalExpr::literal(Value::null());
  if (std::holds_alternative<L::True>(literal.v)) return LogicalExpr::literal(Value::integer(1));
  if (std::holds_alternative<L::False>(literal.v)) return LogicalExpr::literal(Value::integer(0));
  return Err(TolveError::parse("Temporal literals not yet supported"));
}

// Translates the arguments first and then classes the call by its name and argument count.
// Arguments go through build_expr, so nested calls are classed by the same rules and an error in
// any of them ends the translation.
Result<LogicalExpr> LogicalPlanBuilder::build_function_call(const ast::Expr::FunctionCall& call,
                                                            const LogicalSchema& schema) {
  if (call.filter_over.over_clause) {
    return Err(TolveError::parse("Unsupported expression type: window functions are not yet supported"));
  }
  std::vector<LogicalExpr> args;
  args.reserve(call.args.size());
  for (const auto& a : call.args) args.push_back(QTRY(build_expr(*a, schema)));
  if (auto agg = parse_aggregate_function(call.name.value, call.args.size())) {
    const bool distinct = call.distinctness == ast::Distinctness::Distinct;
    return LogicalExpr::AggregateFunction{std::move(*agg), std::move(args), distinct};
  }
  return LogicalExpr::ScalarFunction{call.name.value, std::move(args)};
}

Result<LogicalExpr> LogicalPlanBuilder::build_function_star(const ast::Expr::FunctionCallStar& call,
                                                            const LogicalSchema& schema) {
  // count(*) OVER (...) is a window too: taken as a plain aggregate it would
  // count every row of the view instead of each row's frame.
  if (call.filter_over.over_clause) {
    return Err(TolveError::parse("Unsupported expression type: window functions are not yet supported"));
  }
  // An aggregate with an empty argument list is the logical form of count(*); count(a) has the
  // same name but one argument.
  if (auto agg = parse_aggregate_function(call.name.value, 0)) {
    return LogicalExpr::AggregateFunction{std::move(*agg), {}, false};
  }
  // Both a failed lookup and an unknown name fall through to the error at the end, hence the two
  // tests.
  auto resolved = functions::Func::resolve_function(call.name.value, 0);
  if (resolved && *resolved) {
    const auto* json = (*resolved)->get_if<functions::JsonFunc>();
    if (json && (*json == functions::JsonFunc::JsonObject || *json == functions::JsonFunc::JsonbObject)) {
      std::vector<LogicalExpr> args;
      args.reserve(schema.columns.size() * 2);
      // Expands the star into a name and value pair for each column: with columns a and b,
      // json_object(*) becomes json_object('a', a, 'b', b). The schema passed in fixes the pairs
      // and their order here, and the column references carry no qualifier.
      for (const auto& c : schema.columns) {
        args.push_back(LogicalExpr::literal(Value::text(c.name)));
        args.push_back(LogicalExpr::column(c.name));
      }
      return LogicalExpr::ScalarFunction{call.name.value, std::move(args)};
    }
  }
  return Err(TolveError::parse("Function " + call.name.value + "(*) is not supported"));
}

// A QTRY stands first in a braced initializer or not at all: returning from
// the middle of one would skip destroying the members already built.
Result<LogicalExpr> LogicalPlanBuilder::build_expr(const ast::Expr& e, const LogicalSchema& schema) {
  using X = ast::Expr;
  using E = LogicalExpr;
  // Translates one operand and boxes it for the nodes that own a single child; errors pass through
  // unchanged.
  auto sub = [&](const ast::Expr& x) -> Result<LogicalExprBox> { return LogicalExprBox(QTRY(build_expr(x, schema))); };
  auto list = [&](const ast::ExprList& xs) -> Result<std::vector<LogicalExpr>> {
    std::vector<LogicalExpr> out;
    out.reserve(xs.size());
    for (const auto& x : xs) out.push_back(QTRY(build_expr(*x, schema)));
    return out;
  };
  auto is_null_literal = [](const ast::Expr& x) {
    const auto* l = x.as<ast::Literal>();
    return l && std::holds_alternative<ast::Literal::Null>(l->v);
  };

  if (const auto* id = e.as<X::Id>()) return E::column(id->name.value);
  if (const auto* q = e.as<X::Qualified>()) return E::column(q->column.value, q->table.value);
  // Database and table are joined into one qualifier, so d.t.a becomes the column a with the table
  // text d.t.
  if (const auto* d = e.as<X::DoublyQualified>()) return E::column(d->column.value, d->schema.value + "." + d->table.value);
  if (const auto* l = e.as<ast::Literal>()) return build_literal(*l);
  if (const auto* b = e.as<X::Binary>()) {
    // Only a literal NULL on the right takes this path, giving the same node as the postfix null
    // tests below; a IS 1 and NULL IS a stay binary expressions.
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && is_null_literal(*b->rhs)) {
      return E::IsNull{QTRY(sub(*b->lhs)), b->op == ast::Operator::IsNot};
    }
    // Left goes before right, so if both operands fail, the left one's error is reported.
    auto left = QTRY(sub(*b->lhs));
    auto right = QTRY(sub(*b->rhs));
    return E::BinaryExpr{std::move(left), b->op, std::move(right)};
  }
  if (const auto* u = e.as<X::Unary>()) {
    auto operand = QTRY(sub(*u->expr));
    return E::UnaryExpr{u->op, std::move(operand)};
  }
  if (const auto* b = e.as<X::Between>()) {
    auto expr = QTRY(sub(*b->lhs));
    auto low = QTRY(sub(*b->start));
    auto high = QTRY(sub(*b->end));
    return E::Between{std::move(expr), std::move(low), std::move(high), b->not_};
  }
  if (const auto* c = e.as<X::Case>()) {
    // The result is filled in step by step, because the base and the ELSE part are optional and
    // the number of branches varies. Parts the query leaves out stay unset, and the branches keep
    // their written order.
    E::Case out;
    if (c->base) out.expr = QTRY(sub(**c->base));
    for (const auto& [w, t] : c->when_then_pairs) {
      auto when = QTRY(build_expr(*w, schema));
      out.when_then.emplace_back(std::move(when), QTRY(build_expr(*t, schema)));
    }
    if (c->else_expr) out.else_expr = QTRY(sub(**c->else_expr));
    return out;
  }
  if (const auto* c = e.as<X::Cast>()) return E::Cast{QTRY(sub(*c->expr)), c->type_name};
  // Both null tests share one node and differ only in the negated flag.
  if (const auto* n = e.as<X::IsNull>()) return E::IsNull{QTRY(sub(*n->expr)), false};
  if (const auto* n = e.as<X::NotNull>()) return E::IsNull{QTRY(sub(*n->expr)), true};
  if (const auto* in = e.as<X::InList>()) {
    auto expr = QTRY(sub(*in->lhs));
    auto items = QTRY(list(in->rhs));
    return E::InList{std::move(expr), std::move(items), in->not_};
  }
  if (const auto* in = e.as<X::InSelect>()) {
    auto expr = QTRY(sub(*in->lhs));
    // Unlike the operand, the subquery is built without the schema at hand: build_select receives
    // only the select.
    auto subquery = QTRY(build_select(in->rhs));
    return E::InSubquery{std::move(expr), std::move(subquery), in->not_};
  }
  if (const auto* x = e.as<X::Exists>()) return E::Exists{QTRY(build_select(x->select)), false};
  if (const auto* s = e.as<X::Subquery>()) return E::ScalarSubquery{QTRY(build_select(s->select))};
  if (const auto* l = e.as<X::Like>()) {
    auto expr = QTRY(sub(*l->lhs));
    auto pattern = QTRY(sub(*l->rhs));
    std::optional<char> escape;
    if (l->escape) {
      const auto* lit = (*l->escape)->as<ast::Literal>();
      const auto* s = lit ? std::get_if<ast::Literal::String>(&lit->v) : nullptr;
      // A string literal supplies the escape character: its quotes are removed and the first
      // character is taken. '!' gives !, and '''' strips to two quotes, whose first is the quote
      // itself. An empty literal leaves the escape unset.
      if (s) {
        std::string_view text = s->text;
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
        if (!text.empty()) escape = text.front();
      }
    }
    return E::Like{std::move(expr), std::move(pattern), escape, l->not_, l->op};
  }
  if (const auto* p = e.as<X::Parenthesized>()) {
    // (a) is a; a row value (a, b) has no logical form: keeping one of its
    // elements would turn (a, b) = (1, 2) into a = 1.
    if (p->exprs.size() != 1) return Err(unsupported(e));
    return build_expr(*p->exprs.front(), schema);
  }
  if (const auto* f = e.as<X::FunctionCall>()) return build_function_call(*f, schema);
  if (const auto* f = e.as<X::FunctionCallStar>()) return build_function_star(*f, schema);
  // No branch above matched, so the expression is refused with an error rather than given an
  // approximate form.
  return Err(unsupported(e));
}

}  // namespace quarn_core::incremental
