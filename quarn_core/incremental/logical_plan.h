#pragma once
// The logical plan of a materialized view's query: the relational form
// that the circuit compiler turns into incremental operators. Nodes are
// immutable once built; children and schemas are shared (SharedRef), so a
// common table expression's plan is held, not copied, wherever it is used,
// and a copied plan means the same as its original. Equality compares the
// trees, literals by value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_schema.h"

namespace quarn_core::incremental {

enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };
const char* debug(JoinType t);

struct SortExpr {
  LogicalExpr expr;
  bool asc = true;
  bool nulls_first = false;  // only when NULLS FIRST was written
  bool operator==(const SortExpr&) const = default;
};

struct LogicalPlan {
  struct Projection {
    PlanRef input;
    std::vector<LogicalExpr> exprs;
    SchemaRef schema;
    bool operator==(const Projection&) const = default;
  };
  struct Filter {
    PlanRef input;
    LogicalExpr predicate;
    bool operator==(const Filter&) const = default;
  };
  // Output: the grouping columns, then one column per aggregate call.
  struct Aggregate {
    PlanRef input;
    std::vector<LogicalExpr> group_expr;
    std::vector<LogicalExpr> aggr_expr;
    SchemaRef schema;
    bool operator==(const Aggregate&) const = default;
  };
  struct Join {
    PlanRef left;
    PlanRef right;
    JoinType join_type = JoinType::Inner;
    // Equality pairs: the first over the left input, the second over the right.
    std::vector<std::pair<LogicalExpr, LogicalExpr>> on;
    std::optional<LogicalExpr> filter;
    SchemaRef schema;
    bool operator==(const Join&) const = default;
  };
  struct Sort {
    PlanRef input;
    std::vector<SortExpr> exprs;
    bool operator==(const Sort&) const = default;
  };
  struct Limit {
    PlanRef input;
    std::optional<uint64_t> skip;
    std::optional<uint64_t> fetch;
    bool operator==(const Limit&) const = default;
  };
  struct TableScan {
    std::string table_name;  // as written
    std::optional<std::string> alias;
    SchemaRef schema;
    std::optional<std::vector<size_t>> projection;  // never set by the builder
    bool operator==(const TableScan&) const = default;
  };
  struct Union {
    std::vector<PlanRef> inputs;
    bool all = false;
    SchemaRef schema;
    bool operator==(const Union&) const = default;
  };
  struct Distinct {
    PlanRef input;
    bool operator==(const Distinct&) const = default;
  };
  struct EmptyRelation {
    bool produce_one_row = false;
    SchemaRef schema;
    bool operator==(const EmptyRelation&) const = default;
  };
  struct Values {
    std::vector<std::vector<LogicalExpr>> rows;
    SchemaRef schema;
    bool operator==(const Values&) const = default;
  };
  struct WithCTE {
    std::map<std::string, PlanRef> ctes;
    PlanRef body;
    bool operator==(const WithCTE&) const = default;
  };
  struct CTERef {
    std::string name;
    SchemaRef schema;
    bool operator==(const CTERef&) const = default;
  };

  using Kind = std::variant<Projection, Filter, Aggregate, Join, Sort, Limit, TableScan, Union, Distinct,
                            EmptyRelation, Values, WithCTE, CTERef>;
  static constexpr const char* kNames[] = {"Projection", "Filter",    "Aggregate",     "Join",   "Sort",
                                           "Limit",      "TableScan", "Union",         "Distinct", "EmptyRelation",
                                           "Values",     "WithCTE",   "CTERef"};
  Kind v;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, LogicalPlan> &&
             quarn_parser::ast::is_variant_alternative<std::remove_cvref_t<T>, Kind>::value)
  LogicalPlan(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit from any variant

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  const char* name() const { return kNames[v.index()]; }

  bool operator==(const LogicalPlan&) const = default;

  // The columns this node produces: its own schema, or its input's (Filter,
  // Sort, Limit, Distinct) or its body's (WithCTE).
  const SchemaRef& schema() const;

  // One line, every field by name: the form inside an expression's debug().
  std::string debug() const;
  void append_debug(std::string& out) const;
  // An indented tree, one node a line with its fields in short form; what
  // tests and logs read.
  std::string display() const;
};

// A new shared node from one of the plan's variants.
template <class Node>
PlanRef make_plan(Node node) {
  return PlanRef(LogicalPlan(std::move(node)));
}

}  // namespace quarn_core::incremental
