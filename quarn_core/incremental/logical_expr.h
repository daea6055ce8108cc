#pragma once
// The expressions of a view's logical plan. Names are left unresolved: a
// column reference is looked up in the schema of the node that evaluates
// it. Sub-expressions are owned (copies are deep); subqueries are shared
// plans, immutable once built.
//
// debug() names every variant and field and quotes every text, so that two
// expressions render alike exactly when they are built alike: aggregation
// planning uses it as the key that finds a repeated aggregate call.
// display() is the short SQL-like form of the plan's debug listing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/functions/func.h"
#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/incremental/shared_ref.h"
#include "quarn_core/type_class.h"
#include "quarn_core/value.h"
#include "quarn_parser/src/ast/box.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::incremental {

struct LogicalPlan;
using PlanRef = SharedRef<LogicalPlan>;

struct LogicalExpr;
using LogicalExprBox = quarn_parser::ast::Box<LogicalExpr>;

struct LogicalExpr {
  struct Column {
    std::string name;
    std::optional<std::string> table;  // the qualifier as written: t, or d.t
    bool operator==(const Column&) const = default;
  };
  struct Literal {
    Value value;
    // By value: 1 equals 1.0.
    bool operator==(const Literal&) const = default;
  };
  struct BinaryExpr {
    LogicalExprBox left;
    quarn_parser::ast::Operator op = quarn_parser::ast::Operator::Add;
    LogicalExprBox right;
    bool operator==(const BinaryExpr&) const = default;
  };
  struct UnaryExpr {
    quarn_parser::ast::UnaryOperator op = quarn_parser::ast::UnaryOperator::Negative;
    LogicalExprBox expr;
    bool operator==(const UnaryExpr&) const = default;
  };
  struct AggregateFunction {
    functions::AggFunc fun = functions::AggFunc::Kind::Count;
    std::vector<LogicalExpr> args;
    bool distinct = false;
    bool operator==(const AggregateFunction&) const;
  };
  struct ScalarFunction {
    std::string fun;  // as written
    std::vector<LogicalExpr> args;
    bool operator==(const ScalarFunction&) const = default;
  };
  struct Case {
    std::optional<LogicalExprBox> expr;
    std::vector<std::pair<LogicalExpr, LogicalExpr>> when_then;
    std::optional<LogicalExprBox> else_expr;
    bool operator==(const Case&) const = default;
  };
  struct InList {
    LogicalExprBox expr;
    std::vector<LogicalExpr> list;
    bool negated = false;
    bool operator==(const InList&) const = default;
  };
  struct InSubquery {
    LogicalExprBox expr;
    PlanRef subquery;
    bool negated = false;
    bool operator==(const InSubquery&) const = default;
  };
  struct Exists {
    PlanRef subquery;
    bool negated = false;
    bool operator==(const Exists&) const = default;
  };
  struct ScalarSubquery {
    PlanRef subquery;
    bool operator==(const ScalarSubquery&) const = default;
  };
  struct Alias {
    LogicalExprBox expr;
    std::string alias;
    bool operator==(const Alias&) const = default;
  };
  struct IsNull {
    LogicalExprBox expr;
    bool negated = false;  // IS NOT NULL
    bool operator==(const IsNull&) const = default;
  };
  struct Between {
    LogicalExprBox expr;
    LogicalExprBox low;
    LogicalExprBox high;
    bool negated = false;
    bool operator==(const Between&) const = default;
  };
  // LIKE, GLOB, MATCH or REGEXP: the operator is kept, since GLOB matches
  // case-sensitively with wildcards of its own and the other two call
  // functions of their own.
  struct Like {
    LogicalExprBox expr;
    LogicalExprBox pattern;
    std::optional<char> escape;
    bool negated = false;
    quarn_parser::ast::LikeOperator op = quarn_parser::ast::LikeOperator::Like;
    bool operator==(const Like&) const = default;
  };
  struct Cast {
    LogicalExprBox expr;
    std::optional<quarn_parser::ast::Type> type_name;
    bool operator==(const Cast&) const = default;
  };

  using Kind = std::variant<Column, Literal, BinaryExpr, UnaryExpr, AggregateFunction, ScalarFunction, Case, InList,
                            InSubquery, Exists, ScalarSubquery, Alias, IsNull, Between, Like, Cast>;
  Kind v;

  LogicalExpr() : v(Literal{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, LogicalExpr> &&
             quarn_parser::ast::is_variant_alternative<std::remove_cvref_t<T>, Kind>::value)
  LogicalExpr(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit from any variant

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }

  bool operator==(const LogicalExpr&) const = default;

  static LogicalExpr column(std::string name, std::optional<std::string> table = std::nullopt) {
    return Column{std::move(name), std::move(table)};
  }
  static LogicalExpr literal(Value v) { return Literal{std::move(v)}; }

  // Column { name: "a", table: None }, BinaryExpr { left: .., op: Add, right: .. }, ...
  std::string debug() const;
  // a, t.a, (a + 1), Sum(DISTINCT a), 'it''s', x'0a', a IS NOT NULL, ...
  std::string display() const;
  // The same texts, appended to `out`.
  void append_debug(std::string& out) const;
  void append_display(std::string& out) const;
};

// The expression without its Alias wrappers.
const LogicalExpr& strip_alias(const LogicalExpr& e);

// The type of `e` evaluated against `schema`; never fails (an unknown column
// is Text).
schema::Type infer_expr_type(const LogicalExpr& e, const LogicalSchema& schema);

}  // namespace quarn_core::incremental
