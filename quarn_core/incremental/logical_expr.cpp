#include "quarn_core/incremental/logical_expr.h"

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_parser/src/ast/ast_debug.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;
using quarn_common::debug_quote;

bool LogicalExpr::AggregateFunction::operator==(const AggregateFunction& o) const {
  // By kind: the function catalogue's own equality holds no count(*) form
  // equal to itself.
  return fun.kind() == o.fun.kind() && fun.external_func() == o.fun.external_func() && args == o.args &&
         distinct == o.distinct;
}

namespace {

std::string opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
}

std::string debug_list(const std::vector<LogicalExpr>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debug();
  return out + "]";
}

std::string display_list(const std::vector<LogicalExpr>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].display();
  return out;
}

const char* op_sql(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Add: return "+";
    case O::And: return "AND";
    case O::ArrowRight: return "->";
    case O::ArrowRightShift: return "->>";
    case O::BitwiseAnd: return "&";
    case O::BitwiseOr: return "|";
    case O::BitwiseNot: return "~";
    case O::Concat: return "||";
    case O::Equals: return "=";
    case O::Divide: return "/";
    case O::Greater: return ">";
    case O::GreaterEquals: return ">=";
    case O::Is: return "IS";
    case O::IsNot: return "IS NOT";
    case O::LeftShift: return "<<";
    case O::Less: return "<";
    case O::LessEquals: return "<=";
    case O::Modulus: return "%";
    case O::Multiply: return "*";
    case O::NotEquals: return "!=";
    case O::Or: return "OR";
    case O::RightShift: return ">>";
    case O::Subtract: return "-";
    case O::ArrayContains: return "@>";
    case O::ArrayOverlap: return "&&";
  }
  return "?";
}

const char* like_sql(ast::LikeOperator op) {
  switch (op) {
    case ast::LikeOperator::Glob: return "GLOB";
    case ast::LikeOperator::Like: return "LIKE";
    case ast::LikeOperator::Match: return "MATCH";
    case ast::LikeOperator::Regexp: return "REGEXP";
  }
  return "LIKE";
}

std::string display_value(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_numeric()) return v.to_string();
  if (v.is_text()) {
    std::string out = "'";
    for (char c : v.as_text().as_str()) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  std::string out = "x'";
  for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
  return out + "'";
}

std::string debug_escape(std::optional<char> c) {
  return c ? fmt::format("Some({})", debug_quote(std::string(1, *c))) : std::string("None");
}

}  // namespace

std::string LogicalExpr::debug() const {
  using E = LogicalExpr;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Column>) {
          return fmt::format("Column {{ name: {}, table: {} }}", debug_quote(x.name), opt_text(x.table));
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          return "Literal(" + x.value.debug() + ")";
        } else if constexpr (std::is_same_v<T, E::BinaryExpr>) {
          return fmt::format("BinaryExpr {{ left: {}, op: {}, right: {} }}", x.left->debug(), ast::debug(x.op),
                             x.right->debug());
        } else if constexpr (std::is_same_v<T, E::UnaryExpr>) {
          return fmt::format("UnaryExpr {{ op: {}, expr: {} }}", ast::debug(x.op), x.expr->debug());
        } else if constexpr (std::is_same_v<T, E::AggregateFunction>) {
          return fmt::format("AggregateFunction {{ fun: {}, args: {}, distinct: {} }}", x.fun.debug(),
                             debug_list(x.args), x.distinct);
        } else if constexpr (std::is_same_v<T, E::ScalarFunction>) {
          return fmt::format("ScalarFunction {{ fun: {}, args: {} }}", debug_quote(x.fun), debug_list(x.args));
        } else if constexpr (std::is_same_v<T, E::Case>) {
          std::string pairs = "[";
          for (size_t i = 0; i < x.when_then.size(); ++i) {
            pairs += fmt::format("{}({}, {})", i ? ", " : "", x.when_then[i].first.debug(),
                                 x.when_then[i].second.debug());
          }
          return fmt::format("Case {{ expr: {}, when_then: {}], else_expr: {} }}",
                             x.expr ? "Some(" + (*x.expr)->debug() + ")" : "None", pairs,
                             x.else_expr ? "Some(" + (*x.else_expr)->debug() + ")" : "None");
        } else if constexpr (std::is_same_v<T, E::InList>) {
          return fmt::format("InList {{ expr: {}, list: {}, negated: {} }}", x.expr->debug(), debug_list(x.list),
                             x.negated);
        } else if constexpr (std::is_same_v<T, E::InSubquery>) {
          return fmt::format("InSubquery {{ expr: {}, subquery: {}, negated: {} }}", x.expr->debug(),
                             x.subquery->debug(), x.negated);
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          return fmt::format("Exists {{ subquery: {}, negated: {} }}", x.subquery->debug(), x.negated);
        } else if constexpr (std::is_same_v<T, E::ScalarSubquery>) {
          return "ScalarSubquery(" + x.subquery->debug() + ")";
        } else if constexpr (std::is_same_v<T, E::Alias>) {
          return fmt::format("Alias {{ expr: {}, alias: {} }}", x.expr->debug(), debug_quote(x.alias));
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return fmt::format("IsNull {{ expr: {}, negated: {} }}", x.expr->debug(), x.negated);
        } else if constexpr (std::is_same_v<T, E::Between>) {
          return fmt::format("Between {{ expr: {}, low: {}, high: {}, negated: {} }}", x.expr->debug(),
                             x.low->debug(), x.high->debug(), x.negated);
        } else if constexpr (std::is_same_v<T, E::Like>) {
          return fmt::format("Like {{ expr: {}, pattern: {}, escape: {}, negated: {}, op: {} }}", x.expr->debug(),
                             x.pattern->debug(), debug_escape(x.escape), x.negated, ast::debug(x.op));
        } else {
          static_assert(std::is_same_v<T, E::Cast>);
          return fmt::format("Cast {{ expr: {}, type_name: {} }}", x.expr->debug(),
                             x.type_name ? "Some(" + ast::debug(*x.type_name) + ")" : "None");
        }
      },
      v);
}

std::string LogicalExpr::display() const {
  using E = LogicalExpr;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Column>) {
          return x.table ? *x.table + "." + x.name : x.name;
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          return display_value(x.value);
        } else if constexpr (std::is_same_v<T, E::BinaryExpr>) {
          return fmt::format("({} {} {})", x.left->display(), op_sql(x.op), x.right->display());
        } else if constexpr (std::is_same_v<T, E::UnaryExpr>) {
          static constexpr const char* kOps[] = {"~", "-", "NOT ", "+"};
          return kOps[static_cast<int>(x.op)] + x.expr->display();
        } else if constexpr (std::is_same_v<T, E::AggregateFunction>) {
          return fmt::format("{}({}{})", x.fun.debug(), x.distinct ? "DISTINCT " : "", display_list(x.args));
        } else if constexpr (std::is_same_v<T, E::ScalarFunction>) {
          return fmt::format("{}({})", x.fun, display_list(x.args));
        } else if constexpr (std::is_same_v<T, E::Case>) {
          std::string out = "CASE";
          if (x.expr) out += " " + (*x.expr)->display();
          for (const auto& [w, t] : x.when_then) out += " WHEN " + w.display() + " THEN " + t.display();
          if (x.else_expr) out += " ELSE " + (*x.else_expr)->display();
          return out + " END";
        } else if constexpr (std::is_same_v<T, E::InList>) {
          return fmt::format("{} {}IN ({})", x.expr->display(), x.negated ? "NOT " : "", display_list(x.list));
        } else if constexpr (std::is_same_v<T, E::InSubquery>) {
          return fmt::format("{} {}IN (subquery)", x.expr->display(), x.negated ? "NOT " : "");
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          return x.negated ? "NOT EXISTS (subquery)" : "EXISTS (subquery)";
        } else if constexpr (std::is_same_v<T, E::ScalarSubquery>) {
          return "(subquery)";
        } else if constexpr (std::is_same_v<T, E::Alias>) {
          return x.expr->display() + " AS " + x.alias;
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return x.expr->display() + (x.negated ? " IS NOT NULL" : " IS NULL");
        } else if constexpr (std::is_same_v<T, E::Between>) {
          return fmt::format("{} {}BETWEEN {} AND {}", x.expr->display(), x.negated ? "NOT " : "",
                             x.low->display(), x.high->display());
        } else if constexpr (std::is_same_v<T, E::Like>) {
          std::string out = fmt::format("{} {}{} {}", x.expr->display(), x.negated ? "NOT " : "", like_sql(x.op),
                                        x.pattern->display());
          if (x.escape) out += fmt::format(" ESCAPE '{}'", *x.escape);
          return out;
        } else {
          static_assert(std::is_same_v<T, E::Cast>);
          return fmt::format("CAST({} AS {})", x.expr->display(), x.type_name ? x.type_name->name : "");
        }
      },
      v);
}

const LogicalExpr& strip_alias(const LogicalExpr& e) {
  const LogicalExpr* cur = &e;
  while (const auto* a = cur->as<LogicalExpr::Alias>()) cur = a->expr.get();
  return *cur;
}

schema::Type infer_expr_type(const LogicalExpr& e, const LogicalSchema& schema) {
  using E = LogicalExpr;
  using schema::Type;
  using O = ast::Operator;
  if (const auto* c = e.as<E::Column>()) {
    auto found = schema.find_column(c->name, c->table);
    return found ? found->second->ty : Type::Text;
  }
  if (const auto* l = e.as<E::Literal>()) {
    const Value& v = l->value;
    if (v.is_null()) return Type::Null;
    if (v.is_integer()) return Type::Integer;
    if (v.is_float()) return Type::Real;
    return v.is_blob() ? Type::Blob : Type::Text;
  }
  if (const auto* b = e.as<E::BinaryExpr>()) {
    switch (b->op) {
      case O::Add: case O::Subtract: case O::Multiply: {
        const Type l = infer_expr_type(*b->left, schema);
        if (l == Type::Null) return Type::Null;
        const Type r = infer_expr_type(*b->right, schema);
        if (r == Type::Null) return Type::Null;
        return l == Type::Integer && r == Type::Integer ? Type::Integer : Type::Real;
      }
      case O::Divide: return Type::Real;
      case O::Modulus:
        return infer_expr_type(*b->left, schema) == Type::Integer && infer_expr_type(*b->right, schema) == Type::Integer
                   ? Type::Integer
                   : Type::Real;
      case O::And: case O::Or: case O::Equals: case O::NotEquals: case O::Greater: case O::GreaterEquals:
      case O::Less: case O::LessEquals: case O::Is: case O::IsNot:
        return Type::Integer;
      default: return Type::Text;
    }
  }
  if (const auto* u = e.as<E::UnaryExpr>()) {
    const bool sign = u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive;
    return sign ? infer_expr_type(*u->expr, schema) : Type::Integer;
  }
  if (const auto* a = e.as<E::AggregateFunction>()) {
    using K = functions::AggFunc::Kind;
    switch (a->fun.kind()) {
      case K::Avg: case K::Sum: case K::Total: case K::PercentileCont: return Type::Real;
      case K::Count: case K::Count0: return Type::Integer;
      case K::ArrayAgg: return Type::Blob;
      default: return Type::Text;
    }
  }
  if (e.is<E::InList>() || e.is<E::InSubquery>() || e.is<E::Exists>() || e.is<E::IsNull>() || e.is<E::Between>() ||
      e.is<E::Like>()) {
    return Type::Integer;
  }
  if (const auto* a = e.as<E::Alias>()) return infer_expr_type(*a->expr, schema);
  return Type::Text;  // scalar functions, CASE, subqueries, CAST
}

}  // namespace quarn_core::incremental
