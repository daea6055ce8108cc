/*
 * Renders logical expressions as text in two forms and infers the type an expression yields. Both
 * renderers visit the variant, write the text around each part and recurse into sub-expressions
 * with the same output buffer. The debug form spells out structure, down to the plans of
 * subqueries, while the display form shortens to SQL-like text. Type inference also recurses,
 * resolving column names against the schema passed in, and answers Text where nothing more exact
 * is known.
 */
#include "quarn_core/incremental/logical_expr.h"

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;
using quarn_common::debug_quote;

// External functions are compared besides the kind, so that two aggregates of the same kind but
// with different external functions stay unequal.
bool LogicalExpr::AggregateFunction::operator==(const AggregateFunction& o) const {
  // By kind: the function catalogue's own equality holds no count(*) form
  // equal to itself.
  return fun.kind() == o.fun.kind() && fun.external_func() == o.fun.external_func() && args == o.args &&
         distinct == o.distinct;
}

namespace {

// The Some(...) wrapper and the quotes keep an absent text apart from one that reads None: the
// first gives None, the second Some("None").
std::string opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
}

// The switch has no default, so a compiler can warn when an enumerator is added without a case.
// The return after it serves values outside the enumerators.
const char* like_sql(ast::LikeOperator op) {
  switch (op) {
    case ast::LikeOperator::Glob: return "GLOB";
    case ast::LikeOperator::Like: return "LIKE";
    case ast::LikeOperator::Match: return "MATCH";
    case ast::LikeOperator::Regexp: return "REGEXP";
  }
  return "LIKE";
}

// Writes a value as an SQL literal. A quote inside a text is doubled, so it's becomes 'it''s', and
// the bytes 10 and 255 become x'0aff'. What is neither null, numeric nor text is read as a blob,
// so the order of the tests matters.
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
  // Two digits with a leading zero for each byte; without the padding, the bytes 1 and 2 would
  // read as the single byte 12.
  for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
  return out + "'";
}

// The character goes through debug_quote as a one-character string, so it is quoted by the same
// rules as the other texts.
std::string debug_escape(std::optional<char> c) {
  return c ? fmt::format("Some({})", debug_quote(std::string(1, *c))) : std::string("None");
}

}  // namespace

std::string LogicalExpr::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

std::string LogicalExpr::display() const {
  std::string out;
  append_display(out);
  return out;
}

// Both renderings append to one buffer: a plan nested hundreds of levels
// deep (a long UNION chain in a subquery) renders in linear time.
void LogicalExpr::append_debug(std::string& out) const {
  using E = LogicalExpr;
  // Separators come before every element but the first, so an empty list gives [] and two elements
  // give [x, y].
  auto list = [&](const std::vector<LogicalExpr>& xs) {
    out += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      xs[i].append_debug(out);
    }
    out += ']';
  };
  // An absent child is written as None rather than left out; otherwise a CASE without a base or
  // ELSE could not be told from one that has them.
  auto opt_box = [&](const std::optional<LogicalExprBox>& b) {
    if (!b) {
      out += "None";
      return;
    }
    out += "Some(";
    (*b)->append_debug(out);
    out += ')';
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // For t.a this writes Column { name: "a", table: Some("t") }, and for a bare a the table
        // is None, so the two spellings give different texts even if they name the same column.
        if constexpr (std::is_same_v<T, E::Column>) {
          out += "Column { name: " + debug_quote(x.name) + ", table: " + opt_text(x.table) + " }";
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          out += "Literal(" + x.value.debug() + ")";
        } else if constexpr (std::is_same_v<T, E::BinaryExpr>) {
          out += "BinaryExpr { left: ";
          x.left->append_debug(out);
          out += std::string(", op: ") + ast::debug(x.op) + ", right: ";
          x.right->append_debug(out);
          out += " }";
        } else if constexpr (std::is_same_v<T, E::UnaryExpr>) {
          out += std::string("UnaryExpr { op: ") + ast::debug(x.op) + ", expr: ";
          x.expr->append_debug(out);
          out += " }";
        } else if constexpr (std::is_same_v<T, E::AggregateFunction>) {
          out += "AggregateFunction { fun: " + x.fun.debug() + ", args: ";
          list(x.args);
          // The doubled closing brace is the fmt escape for a single one; the bool prints as true
          // or false.
          out += fmt::format(", distinct: {} }}", x.distinct);
        } else if constexpr (std::is_same_v<T, E::ScalarFunction>) {
          out += "ScalarFunction { fun: " + debug_quote(x.fun) + ", args: ";
          list(x.args);
          out += " }";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          out += "Case { expr: ";
          opt_box(x.expr);
          out += ", when_then: [";
          // Each pair is written in parentheses, condition first: two branches give [(w1, t1),
          // (w2, t2)]. Their order is kept, since CASE takes the first branch that matches.
          for (size_t i = 0; i < x.when_then.size(); ++i) {
            out += i ? ", (" : "(";
            x.when_then[i].first.append_debug(out);
            out += ", ";
            x.when_then[i].second.append_debug(out);
            out += ')';
          }
          out += "], else_expr: ";
          opt_box(x.else_expr);
          out += " }";
        } else if constexpr (std::is_same_v<T, E::InList>) {
          out += "InList { expr: ";
          x.expr->append_debug(out);
          out += ", list: ";
          list(x.list);
          out += fmt::format(", negated: {} }}", x.negated);
        } else if constexpr (std::is_same_v<T, E::InSubquery>) {
          out += "InSubquery { expr: ";
          x.expr->append_debug(out);
          out += ", subquery: ";
          // The whole plan of the subquery is written out, so two IN tests that differ only inside
          // their subqueries have different texts.
          x.subquery->append_debug(out);
          out += fmt::format(", negated: {} }}", x.negated);
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          out += "Exists { subquery: ";
          x.subquery->append_debug(out);
          out += fmt::format(", negated: {} }}", x.negated);
        } else if constexpr (std::is_same_v<T, E::ScalarSubquery>) {
          out += "ScalarSubquery(";
          x.subquery->append_debug(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::Alias>) {
          out += "Alias { expr: ";
          x.expr->append_debug(out);
          out += ", alias: " + debug_quote(x.alias) + " }";
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          out += "IsNull { expr: ";
          x.expr->append_debug(out);
          out += fmt::format(", negated: {} }}", x.negated);
        } else if constexpr (std::is_same_v<T, E::Between>) {
          out += "Between { expr: ";
          x.expr->append_debug(out);
          out += ", low: ";
          x.low->append_debug(out);
          out += ", high: ";
          x.high->append_debug(out);
          out += fmt::format(", negated: {} }}", x.negated);
        } else if constexpr (std::is_same_v<T, E::Like>) {
          out += "Like { expr: ";
          x.expr->append_debug(out);
          out += ", pattern: ";
          x.pattern->append_debug(out);
          out += fmt::format(", escape: {}, negated: {}, op: {} }}", debug_escape(x.escape), x.negated,
                             ast::debug(x.op));
        } else {
          // The last branch asserts its type, so an alternative added to Kind without a branch of
          // its own stops the build here instead of being rendered as a Cast.
          static_assert(std::is_same_v<T, E::Cast>);
          out += "Cast { expr: ";
          x.expr->append_debug(out);
          out += ", type_name: " + (x.type_name ? "Some(" + ast::debug(*x.type_name) + ")" : std::string("None")) + " }";
        }
      },
      v);
}

// Meant for reading, not for comparing: different expressions can give the same text, as any two
// EXISTS tests of equal negation do. Use the debug form where the text has to identify the
// expression.
void LogicalExpr::append_display(std::string& out) const {
  using E = LogicalExpr;
  // Unlike the list helper of the debug form this adds no brackets; the callers write the
  // parentheses around it.
  auto list = [&](const std::vector<LogicalExpr>& xs) {
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      xs[i].append_display(out);
    }
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Column>) {
          // Names are written bare, without quoting, and the qualifier comes first when there is
          // one: t.a, or just a.
          if (x.table) out += *x.table + ".";
          out += x.name;
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          out += display_value(x.value);
        } else if constexpr (std::is_same_v<T, E::BinaryExpr>) {
          // Binary operations are always parenthesized, so the tree's grouping stays visible
          // without precedence rules: a + b * 2 shows as (a + (b * 2)).
          out += '(';
          x.left->append_display(out);
          out += " " + ast::to_sql(x.op) + " ";
          x.right->append_display(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::UnaryExpr>) {
          // Indexed by the operator's numeric value, so the entries must stay in the order in
          // which ast::UnaryOperator declares its enumerators. Only NOT carries a space, to part
          // it from its operand: -a, but NOT a.
          static constexpr const char* kOps[] = {"~", "-", "NOT ", "+"};
          out += kOps[static_cast<int>(x.op)];
          x.expr->append_display(out);
        } else if constexpr (std::is_same_v<T, E::AggregateFunction>) {
          out += x.fun.debug() + "(" + (x.distinct ? "DISTINCT " : "");
          list(x.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::ScalarFunction>) {
          out += x.fun + "(";
          list(x.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::Case>) {
          // The base and the ELSE part appear only when present: CASE x WHEN 1 THEN 'a' ELSE 'b'
          // END, or CASE WHEN c THEN 1 END without both.
          out += "CASE";
          if (x.expr) {
            out += ' ';
            (*x.expr)->append_display(out);
          }
          for (const auto& [w, t] : x.when_then) {
            out += " WHEN ";
            w.append_display(out);
            out += " THEN ";
            t.append_display(out);
          }
          if (x.else_expr) {
            out += " ELSE ";
            (*x.else_expr)->append_display(out);
          }
          out += " END";
        } else if constexpr (std::is_same_v<T, E::InList>) {
          x.expr->append_display(out);
          out += x.negated ? " NOT IN (" : " IN (";
          list(x.list);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::InSubquery>) {
          x.expr->append_display(out);
          // The plan is replaced by a placeholder, which keeps the text short however large the
          // subquery is.
          out += x.negated ? " NOT IN (subquery)" : " IN (subquery)";
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          out += x.negated ? "NOT EXISTS (subquery)" : "EXISTS (subquery)";
        } else if constexpr (std::is_same_v<T, E::ScalarSubquery>) {
          out += "(subquery)";
        } else if constexpr (std::is_same_v<T, E::Alias>) {
          x.expr->append_display(out);
          out += " AS " + x.alias;
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          x.expr->append_display(out);
          out += x.negated ? " IS NOT NULL" : " IS NULL";
        } else if constexpr (std::is_same_v<T, E::Between>) {
          x.expr->append_display(out);
          out += x.negated ? " NOT BETWEEN " : " BETWEEN ";
          x.low->append_display(out);
          out += " AND ";
          x.high->append_display(out);
        } else if constexpr (std::is_same_v<T, E::Like>) {
          x.expr->append_display(out);
          // The operator word comes from the node, so a negated GLOB shows as a NOT GLOB p.
          out += std::string(x.negated ? " NOT " : " ") + like_sql(x.op) + " ";
          x.pattern->append_display(out);
          if (x.escape) out += fmt::format(" ESCAPE '{}'", *x.escape);
        } else {
          static_assert(std::is_same_v<T, E::Cast>);
          out += "CAST(";
          x.expr->append_display(out);
          out += " AS " + (x.type_name ? x.type_name->name : std::string()) + ")";
        }
      },
      v);
}

// Follows nested aliases in a loop until another kind of expression is reached; (a AS x) AS y
// gives a. The result is a reference into the argument, or the argument itself when it has no
// alias, so it must not outlive the expression passed in.
const LogicalExpr& strip_alias(const LogicalExpr& e) {
  const LogicalExpr* cur = &e;
  while (const auto* a = cur->as<LogicalExpr::Alias>()) cur = a->expr.get();
  return *cur;
}

// Tries the variants one after another and recurses with the same schema. Only the expression's
// shape and the declared column types are used; nothing is evaluated.
schema::Type infer_expr_type(const LogicalExpr& e, const LogicalSchema& schema) {
  using E = LogicalExpr;
  using schema::Type;
  using O = ast::Operator;
  if (const auto* c = e.as<E::Column>()) {
    auto found = schema.find_column(c->name, c->table);
    // The lookup takes the qualifier into account as well as the name.
    return found ? found->second->ty : Type::Text;
  }
  if (const auto* l = e.as<E::Literal>()) {
    const Value& v = l->value;
    // Null, integer and float are tested first, which leaves only blob and text for the last line.
    if (v.is_null()) return Type::Null;
    if (v.is_integer()) return Type::Integer;
    if (v.is_float()) return Type::Real;
    return v.is_blob() ? Type::Blob : Type::Text;
  }
  if (const auto* b = e.as<E::BinaryExpr>()) {
    switch (b->op) {
      case O::Add: case O::Subtract: case O::Multiply: {
        // A Null operand decides the result before the integer test, and on the left it saves the
        // visit to the right side. So 1 + 2 is Integer, 1 + 2.5 is Real and 1 + NULL is Null. A
        // Text operand also leads to Real.
        const Type l = infer_expr_type(*b->left, schema);
        if (l == Type::Null) return Type::Null;
        const Type r = infer_expr_type(*b->right, schema);
        if (r == Type::Null) return Type::Null;
        return l == Type::Integer && r == Type::Integer ? Type::Integer : Type::Real;
      }
      // Division is typed Real even for two integers, without looking at the operands.
      case O::Divide: return Type::Real;
      // Needs two Integer operands to stay Integer; there is no separate Null case here as there
      // is for addition.
      case O::Modulus:
        return infer_expr_type(*b->left, schema) == Type::Integer && infer_expr_type(*b->right, schema) == Type::Integer
                   ? Type::Integer
                   : Type::Real;
      // Comparisons and logical operators yield truth values, which SQLite-style SQL represents as
      // the integers 0 and 1.
      case O::And: case O::Or: case O::Equals: case O::NotEquals: case O::Greater: case O::GreaterEquals:
      case O::Less: case O::LessEquals: case O::Is: case O::IsNot:
        return Type::Integer;
      default: return Type::Text;
    }
  }
  if (const auto* u = e.as<E::UnaryExpr>()) {
    // A sign keeps its operand's type, so -1.5 is Real; the remaining unary operators give Integer
    // whatever they are applied to.
    const bool sign = u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive;
    return sign ? infer_expr_type(*u->expr, schema) : Type::Integer;
  }
  if (const auto* a = e.as<E::AggregateFunction>()) {
    using K = functions::AggFunc::Kind;
    // The function's kind alone decides and the arguments are not consulted: a sum over an Integer
    // column is Real.
    switch (a->fun.kind()) {
      case K::Avg: case K::Sum: case K::Total: case K::PercentileCont: return Type::Real;
      case K::Count: case K::Count0: return Type::Integer;
      case K::ArrayAgg: return Type::Blob;
      default: return Type::Text;
    }
  }
  // These are all predicates, so their type is that of a truth value, whatever the operands are.
  if (e.is<E::InList>() || e.is<E::InSubquery>() || e.is<E::Exists>() || e.is<E::IsNull>() || e.is<E::Between>() ||
      e.is<E::Like>()) {
    return Type::Integer;
  }
  // An alias renames without changing the value, so the type is that of the expression beneath.
  if (const auto* a = e.as<E::Alias>()) return infer_expr_type(*a->expr, schema);
  return Type::Text;  // scalar functions, CASE, subqueries, CAST
}

}  // namespace quarn_core::incremental
