#pragma once
// Syntax tree of a query: SELECT with WITH, compound arms, ORDER BY and LIMIT,
// cores with FROM, joins, GROUP BY and WINDOW, and VALUES lists.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn_parser/src/ast/box.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/node_fields.h"
#include "quarn_parser/src/ast/window.h"

namespace quarn_parser::ast {

struct Select;
struct SelectTable;
struct FromClause;

// An alias: AS name, an elided alias (expr name), or the result column's own
// source text recorded as its name when no alias was written.
struct As {
  enum class Kind : uint8_t { As, Elided, ImplicitColumnName };
  Kind kind = Kind::As;
  Name name;
  bool operator==(const As&) const = default;
};

struct ResultColumn {
  struct Expr { Box<ast::Expr> expr; std::optional<As> alias; QAST_TUPLE(expr, alias) bool operator==(const Expr&) const; };
  struct Star { QAST_UNIT() bool operator==(const Star&) const = default; };
  struct TableStar { Name name; QAST_TUPLE(name) bool operator==(const TableStar&) const = default; };
  using Kind = std::variant<Expr, Star, TableStar>;
  static constexpr const char* kNames[] = {"Expr", "Star", "TableStar"};
  Kind v;
  bool operator==(const ResultColumn&) const;
};

// INDEXED BY name / NOT INDEXED.
struct Indexed {
  struct IndexedBy { Name name; QAST_TUPLE(name) bool operator==(const IndexedBy&) const = default; };
  struct NotIndexed { QAST_UNIT() bool operator==(const NotIndexed&) const = default; };
  using Kind = std::variant<IndexedBy, NotIndexed>;
  static constexpr const char* kNames[] = {"IndexedBy", "NotIndexed"};
  Kind v;
  bool operator==(const Indexed&) const = default;
};

// The keywords of one join as a set of flags.
struct JoinType {
  static constexpr uint8_t INNER = 0x01;
  static constexpr uint8_t CROSS = 0x02;
  static constexpr uint8_t NATURAL = 0x04;
  static constexpr uint8_t LEFT = 0x08;
  static constexpr uint8_t RIGHT = 0x10;
  static constexpr uint8_t OUTER = 0x20;

  uint8_t bits = 0;

  constexpr JoinType() = default;
  constexpr explicit JoinType(uint8_t b) : bits(b) {}
  constexpr bool contains(JoinType o) const { return (bits & o.bits) == o.bits; }
  constexpr bool contains(uint8_t flags) const { return (bits & flags) == flags; }
  constexpr bool intersects(JoinType o) const { return (bits & o.bits) != 0; }
  constexpr bool is_empty() const { return bits == 0; }
  constexpr JoinType operator|(JoinType o) const { return JoinType(bits | o.bits); }
  constexpr JoinType operator&(JoinType o) const { return JoinType(bits & o.bits); }
  constexpr JoinType& operator|=(JoinType o) { bits |= o.bits; return *this; }
  bool operator==(const JoinType&) const = default;

  // NATURAL | LEFT | OUTER; unnamed bits as 0x..; empty set as nothing.
  std::string to_string() const;
  // JoinType(...) around the display form, 0x0 for the empty set.
  std::string debug() const;
};

struct JoinOperator {
  struct Comma { QAST_UNIT() bool operator==(const Comma&) const = default; };
  struct TypedJoin { std::optional<JoinType> join_type; QAST_TUPLE(join_type) bool operator==(const TypedJoin&) const = default; };
  using Kind = std::variant<Comma, TypedJoin>;
  static constexpr const char* kNames[] = {"Comma", "TypedJoin"};
  Kind v;
  bool operator==(const JoinOperator&) const = default;
};

struct JoinConstraint {
  struct On { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const On&) const; };
  struct Using { std::vector<Name> names; QAST_TUPLE(names) bool operator==(const Using&) const = default; };
  using Kind = std::variant<On, Using>;
  static constexpr const char* kNames[] = {"On", "Using"};
  Kind v;
  bool operator==(const JoinConstraint&) const;
};

struct JoinedSelectTable {
  JoinOperator op;
  Box<SelectTable> table;
  std::optional<JoinConstraint> constraint;
  QAST_RECORD(JoinedSelectTable, op, table, constraint)
  bool operator==(const JoinedSelectTable&) const;
};

struct FromClause {
  Box<SelectTable> select;
  std::vector<JoinedSelectTable> joins;
  QAST_RECORD(FromClause, select, joins)
  bool operator==(const FromClause&) const;
};

struct GroupBy {
  ExprList exprs;
  OptExpr having;
  QAST_RECORD(GroupBy, exprs, having)
  bool operator==(const GroupBy&) const;
};

struct WindowDef {
  Name name;
  Window window;
  QAST_RECORD(WindowDef, name, window)
  bool operator==(const WindowDef&) const;
};

// LIMIT expr [OFFSET offset]; expr is always the row count.
struct Limit {
  Box<Expr> expr;
  OptExpr offset;
  QAST_RECORD(Limit, expr, offset)
  bool operator==(const Limit&) const;
};

// A column of a column-name list that allows COLLATE and a sort order.
struct IndexedColumn {
  Name col_name;
  std::optional<Name> collation_name;
  std::optional<SortOrder> order;
  QAST_RECORD(IndexedColumn, col_name, collation_name, order)
  bool operator==(const IndexedColumn&) const = default;
};

enum class Materialized : uint8_t { Any, Yes, No };
enum class CompoundOperator : uint8_t { Union, UnionAll, Except, Intersect };

struct OneSelect {
  struct Select {
    std::optional<Distinctness> distinctness;
    std::vector<ResultColumn> columns;
    std::optional<FromClause> from;
    OptExpr where_clause;
    std::optional<GroupBy> group_by;
    std::vector<WindowDef> window_clause;
    QAST_FIELDS(distinctness, columns, from, where_clause, group_by, window_clause)
    bool operator==(const Select&) const;
  };
  struct Values {
    std::vector<ExprList> rows;
    QAST_TUPLE(rows)
    bool operator==(const Values&) const;
  };
  using Kind = std::variant<Select, Values>;
  static constexpr const char* kNames[] = {"Select", "Values"};
  Kind v;
  bool operator==(const OneSelect&) const;

  // Values: the first row's length; Select: absent when any column is a star.
  std::optional<size_t> column_count() const;
};

struct CompoundSelect {
  CompoundOperator op = CompoundOperator::Union;
  OneSelect select;
  QAST_RECORD(CompoundSelect, op, select)
  bool operator==(const CompoundSelect&) const;
};

struct SelectBody {
  OneSelect select;
  std::vector<CompoundSelect> compounds;
  QAST_RECORD(SelectBody, select, compounds)
  bool operator==(const SelectBody&) const;
};

struct CommonTableExpr;

struct With {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;
  QAST_RECORD(With, recursive, ctes)
  bool operator==(const With&) const;
};

// A complete query.
struct Select {
  std::optional<With> with;
  SelectBody body;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;
  QAST_RECORD(Select, with, body, order_by, limit)
  bool operator==(const Select&) const;

  // The result-column count of the first core (compound arms not looked at).
  std::optional<size_t> column_count() const { return body.select.column_count(); }
};

struct CommonTableExpr {
  Name tbl_name;
  std::vector<IndexedColumn> columns;
  Materialized materialized = Materialized::Any;
  Select select;
  QAST_RECORD(CommonTableExpr, tbl_name, columns, materialized, select)
  bool operator==(const CommonTableExpr&) const;
};

// One table reference in FROM.
struct SelectTable {
  struct Table {
    QualifiedName name;
    std::optional<As> alias;
    std::optional<Indexed> indexed;
    QAST_TUPLE(name, alias, indexed)
    bool operator==(const Table&) const = default;
  };
  struct TableCall {
    QualifiedName name;
    ExprList args;
    std::optional<As> alias;
    QAST_TUPLE(name, args, alias)
    bool operator==(const TableCall&) const;
  };
  struct Sub {
    FromClause from;
    std::optional<As> alias;
    QAST_TUPLE(from, alias)
    bool operator==(const Sub&) const;
  };
  // Declared last: inside SelectTable the name Select means this variant.
  struct Select {
    ast::Select select;
    std::optional<As> alias;
    QAST_TUPLE(select, alias)
    bool operator==(const Select&) const;
  };
  using Kind = std::variant<Table, TableCall, Select, Sub>;
  static constexpr const char* kNames[] = {"Table", "TableCall", "Select", "Sub"};
  Kind v;
  bool operator==(const SelectTable&) const;
};

}  // namespace quarn_parser::ast
