/*
 * The parsing helpers form a chain: parse_one takes the first command, parse_query narrows it to a
 * SELECT, and expr_of passes the first column's tree to sx for rendering. A failure at any of
 * these steps travels up as std::unexpected, so a test sees the parser's own error. sx recurses
 * through the tree, partly by way of sx_list. error_of and expect_rejected drive a parser directly
 * because they need the error and not the tree. Every call builds its own Parser, so no state
 * passes between cases. Test tables compare the rendered strings exactly, down to the spaces.
 */
#pragma once
// Helpers for parser tests: parse one command, and render expressions as
// compact prefix forms so that tables of cases stay readable.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace parser_test {

using namespace quarn_parser;

// The switch has no default, so a compiler can warn when an enumerator is added without a text; a
// value outside the list falls through to "?".
inline std::string op_text(ast::Operator op) {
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
    // One word, so that the operator stays a single item in the prefix form.
    case O::IsNot: return "ISNOT";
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

// Puts only the opening quote in front, enough to tell a quoted name from a bare one: 'x' gives 'x
// with no closing quote, and a name without a recorded quote gives its value alone.
inline std::string name_text(const ast::Name& n) {
  return n.quote ? std::string(1, *n.quote) + n.value : n.value;
}

// Declared ahead because sx_list and sx call each other.
std::string sx(const ast::Expr& e);

// Every item brings its own leading space, so an empty list adds nothing and callers put no
// separator before the call.
inline std::string sx_list(const ast::ExprList& l) {
  std::string s;
  for (const auto& x : l) s += " " + sx(*x);
  return s;
}

// The columns and clauses of a subquery do not show, so two different simple selects render alike.
inline std::string sx_select(const ast::Select& s) {
  // Only the shape that expression tests need.
  return s.body.compounds.empty() ? "select" : "compound";
}

// Renders a tree with the operator first and a pair of parentheses per composite node, which makes
// the grouping visible: 1 + 2 * 3 gives (+ 1 (* 2 3)), and the other grouping would give (* (+ 1
// 2) 3).
inline std::string sx(const ast::Expr& e) {
  using E = ast::Expr;
  // The generic lambda is instantiated once per alternative, and if constexpr drops the branches
  // whose members that alternative lacks. std::visit needs one return type, hence the explicit
  // std::string.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::Binary>) {
          return "(" + op_text(v.op) + " " + sx(*v.lhs) + " " + sx(*v.rhs) + ")";
        } else if constexpr (std::is_same_v<T, E::Unary>) {
          // The words neg and pos keep the signs apart from the binary operators: (neg 1) against
          // (- 1 2).
          const char* o = v.op == ast::UnaryOperator::Not        ? "NOT"
                          : v.op == ast::UnaryOperator::Negative ? "neg"
                          : v.op == ast::UnaryOperator::Positive ? "pos"
                                                                 : "~";
          return std::string("(") + o + " " + sx(*v.expr) + ")";
        } else if constexpr (std::is_same_v<T, ast::Literal>) {
          // A literal is itself a variant and needs a second visit. The last else takes whatever
          // is not named above it, so a new literal kind needs its own branch or it prints as
          // CURRENT_TIMESTAMP.
          return std::visit(
              [](const auto& l) -> std::string {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, ast::Literal::Numeric>) return l.text;
                else if constexpr (std::is_same_v<L, ast::Literal::String>) return l.text;
                else if constexpr (std::is_same_v<L, ast::Literal::Blob>) return "x'" + l.text + "'";
                else if constexpr (std::is_same_v<L, ast::Literal::Keyword>) return "kw:" + l.text;
                else if constexpr (std::is_same_v<L, ast::Literal::Null>) return "NULL";
                else if constexpr (std::is_same_v<L, ast::Literal::True>) return "TRUE";
                else if constexpr (std::is_same_v<L, ast::Literal::False>) return "FALSE";
                else if constexpr (std::is_same_v<L, ast::Literal::CurrentDate>) return "CURRENT_DATE";
                else if constexpr (std::is_same_v<L, ast::Literal::CurrentTime>) return "CURRENT_TIME";
                else return "CURRENT_TIMESTAMP";
              },
              v.v);
        } else if constexpr (std::is_same_v<T, E::Id>) {
          return name_text(v.name);
        } else if constexpr (std::is_same_v<T, E::Qualified>) {
          return name_text(v.table) + "." + name_text(v.column);
        } else if constexpr (std::is_same_v<T, E::DoublyQualified>) {
          return name_text(v.schema) + "." + name_text(v.table) + "." + name_text(v.column);
        } else if constexpr (std::is_same_v<T, E::Between>) {
          // The operands are the tested value, the lower bound and the upper bound: 1 NOT BETWEEN
          // 2 AND 3 gives (NOTBETWEEN 1 2 3).
          return std::string("(") + (v.not_ ? "NOTBETWEEN " : "BETWEEN ") + sx(*v.lhs) + " " + sx(*v.start) +
                 " " + sx(*v.end) + ")";
        } else if constexpr (std::is_same_v<T, E::Like>) {
          const char* o = v.op == ast::LikeOperator::Glob    ? "GLOB"
                          : v.op == ast::LikeOperator::Like  ? "LIKE"
                          : v.op == ast::LikeOperator::Match ? "MATCH"
                                                             : "REGEXP";
          // escape is an optional holding a pointer, hence the two dereferences; with one present
          // the form ends in " esc " and its expression.
          return std::string("(") + (v.not_ ? "NOT" : "") + o + " " + sx(*v.lhs) + " " + sx(*v.rhs) +
                 (v.escape ? " esc " + sx(**v.escape) : "") + ")";
        } else if constexpr (std::is_same_v<T, E::InList>) {
          // The brackets mark where the list begins, even when it is empty: 1 IN (2, 3) gives (IN
          // 1 [ 2 3 ]).
          return std::string("(") + (v.not_ ? "NOTIN " : "IN ") + sx(*v.lhs) + " [" + sx_list(v.rhs) + " ])";
        } else if constexpr (std::is_same_v<T, E::InSelect>) {
          return std::string("(") + (v.not_ ? "NOTIN " : "IN ") + sx(*v.lhs) + " " + sx_select(v.rhs) + ")";
        } else if constexpr (std::is_same_v<T, E::InTable>) {
          // The schema shows only when given, and the argument parentheses always do: a IN main.t
          // gives (IN a main.t( )).
          std::string n = (v.rhs.db_name ? name_text(*v.rhs.db_name) + "." : "") + name_text(v.rhs.name);
          return std::string("(") + (v.not_ ? "NOTIN " : "IN ") + sx(*v.lhs) + " " + n + "(" + sx_list(v.args) + " ))";
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return "(ISNULL " + sx(*v.expr) + ")";
        } else if constexpr (std::is_same_v<T, E::NotNull>) {
          return "(NOTNULL " + sx(*v.expr) + ")";
        } else if constexpr (std::is_same_v<T, E::Collate>) {
          return "(COLLATE " + sx(*v.expr) + " " + name_text(v.collation) + ")";
        } else if constexpr (std::is_same_v<T, E::Parenthesized>) {
          // Written parentheses stay visible, so (1) gives (paren 1) and differs from a plain 1;
          // several items follow one another in the same form.
          return "(paren" + sx_list(v.exprs) + ")";
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          std::string s = "(call " + name_text(v.name);
          // An explicit ALL prints, so it differs from a call that names neither word.
          if (v.distinctness) s += *v.distinctness == ast::Distinctness::Distinct ? " DISTINCT" : " ALL";
          s += sx_list(v.args);
          // ORDER BY and WITHIN GROUP show only their number of terms, and OVER only its presence;
          // their contents need checks on the tree itself.
          if (!v.order_by.empty()) s += " orderby" + std::to_string(v.order_by.size());
          if (!v.within_group.empty()) s += " within" + std::to_string(v.within_group.size());
          if (v.filter_over.filter_clause) s += " filter " + sx(**v.filter_over.filter_clause);
          if (v.filter_over.over_clause) s += " over";
          return s + ")";
        } else if constexpr (std::is_same_v<T, E::FunctionCallStar>) {
          std::string s = "(call* " + name_text(v.name);
          if (v.filter_over.filter_clause) s += " filter " + sx(**v.filter_over.filter_clause);
          if (v.filter_over.over_clause) s += " over";
          return s + ")";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          std::string s = "(CASE";
          if (v.base) s += " base " + sx(**v.base);
          for (const auto& [w, t] : v.when_then_pairs) s += " when " + sx(*w) + " then " + sx(*t);
          if (v.else_expr) s += " else " + sx(**v.else_expr);
          return s + ")";
        } else if constexpr (std::is_same_v<T, E::Cast>) {
          // A cast without a type prints "-" in its place.
          return "(CAST " + sx(*v.expr) + " " + (v.type_name ? v.type_name->name : "-") + ")";
        } else if constexpr (std::is_same_v<T, E::Raise>) {
          return std::string("(RAISE ") + ast::resolve_type_name(v.resolve) + (v.message ? " " + sx(**v.message) : "") + ")";
        } else if constexpr (std::is_same_v<T, ast::Variable>) {
          return "?" + std::to_string(v.index) + (v.name ? "=" + *v.name : "");
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          return "(EXISTS " + sx_select(v.select) + ")";
        } else if constexpr (std::is_same_v<T, E::Subquery>) {
          return "(subquery " + sx_select(v.select) + ")";
        } else if constexpr (std::is_same_v<T, E::Default>) {
          return "DEFAULT";
        } else {
          // Keeps the visit compiling when Expr gains an alternative that has no branch here.
          return "<other>";
        }
      },
      e.v);
}

// Parses exactly one command.
inline parser::ParseResult<ast::Cmd> parse_one(std::string_view sql) {
  parser::Parser p(sql);
  auto r = p.next_cmd();
  if (!r) return std::unexpected(std::move(r).error());
  // Success with an empty optional means the input held no command, as with an empty string; it is
  // turned into an error so that callers have one failure path.
  if (!*r) return std::unexpected(error::Error::custom("no command"));
  return std::move(**r);
}

inline parser::ParseResult<ast::Select> parse_query(std::string_view sql) {
  auto c = parse_one(sql);
  if (!c) return std::unexpected(std::move(c).error());
  auto* s = c->stmt.as<ast::Select>();
  if (!s) return std::unexpected(error::Error::custom("not a query"));
  // s points into c, so the query is moved out before c is destroyed.
  return std::move(*s);
}

// The first result column's expression of SELECT <expr>.
inline parser::ParseResult<std::string> expr_of(std::string_view expr) {
  std::string sql = "SELECT " + std::string(expr);
  auto s = parse_query(sql);
  if (!s) return std::unexpected(std::move(s).error());
  const auto& core = std::get<ast::OneSelect::Select>(s->body.select.v);
  return sx(*std::get<ast::ResultColumn::Expr>(core.columns.at(0).v).expr);
}

// The error text of a failing input, or "OK".
inline std::string error_of(std::string_view sql) {
  parser::Parser p(sql);
  while (true) {
    auto r = p.next_cmd();
    if (!r) return r.error().to_string();
    if (!*r) return "OK";
  }
}

// An input the parser must reject: its message and, where given, the tokens
// the error says were expected.
struct Rejected {
  std::string sql;
  std::string message;
  std::string expected_display;  // checked for unexpected-token errors when set
};

// The first command of each input fails as described.
inline void expect_rejected(std::span<const Rejected> cases) {
  for (const auto& c : cases) {
    parser::Parser p(c.sql);
    auto r = p.next_cmd();
    // error() needs a failed result, so this has to be an ASSERT. It leaves only this function:
    // the remaining cases are not run, but the calling test continues.
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().to_string(), c.message) << c.sql;
    if (!c.expected_display.empty()) {
      EXPECT_EQ(r.error().expected_display(), c.expected_display) << c.sql;
    }
  }
}

}  // namespace parser_test
