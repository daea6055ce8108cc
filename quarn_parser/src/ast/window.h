/*
 * Models what follows ORDER BY, OVER and FILTER as value types, with a call's tail leading through
 * FunctionTail, Over and Window to its sort terms and frame. Expr is only declared here because
 * the nesting is circular: expressions hold calls, whose tails hold windows with expressions, and
 * Box breaks the loop. Optional members keep a clause that was not written apart from a
 * spelled-out default.
 */
#pragma once
// Sort terms, window specifications and function-call tails: the small nodes
// shared by expressions and SELECTs.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "quarn_parser/src/ast/box.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/node_fields.h"
#include "quarn_common/sort_order.h"

namespace quarn_parser::ast {

struct Expr;
using ExprList = std::vector<Box<Expr>>;
using OptExpr = std::optional<Box<Expr>>;

using quarn_common::NullsOrder;
using quarn_common::SortOrder;
// DISTINCT or ALL in a SELECT core or a function call's argument list.
enum class Distinctness : uint8_t { Distinct, All };

// One ORDER BY term.
struct SortedColumn {
  Box<Expr> expr;
  // Absent when neither ASC nor DESC was written; the writer then adds no direction, not even ASC.
  std::optional<SortOrder> order;
  std::optional<NullsOrder> nulls;
  QAST_RECORD(SortedColumn, expr, order, nulls)
  bool operator==(const SortedColumn&) const;
};

enum class FrameMode : uint8_t { Groups, Range, Rows };
enum class FrameExclude : uint8_t { NoOthers, CurrentRow, Group, Ties };

struct FrameBound {
  struct CurrentRow { QAST_UNIT() bool operator==(const CurrentRow&) const = default; };
  struct Following { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const Following&) const; };
  struct Preceding { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const Preceding&) const; };
  struct UnboundedFollowing { QAST_UNIT() bool operator==(const UnboundedFollowing&) const = default; };
  struct UnboundedPreceding { QAST_UNIT() bool operator==(const UnboundedPreceding&) const = default; };
  using Kind = std::variant<CurrentRow, Following, Preceding, UnboundedFollowing, UnboundedPreceding>;
  static constexpr const char* kNames[] = {"CurrentRow", "Following", "Preceding", "UnboundedFollowing",
                                           "UnboundedPreceding"};
  Kind v;
  bool operator==(const FrameBound&) const;
};

struct FrameClause {
  FrameMode mode = FrameMode::Rows;
  FrameBound start;
  // Absent in the single-bound form: ROWS 2 PRECEDING fills only start, while ROWS BETWEEN 2
  // PRECEDING AND CURRENT ROW fills both.
  std::optional<FrameBound> end;
  std::optional<FrameExclude> exclude;
  QAST_RECORD(FrameClause, mode, start, end, exclude)
  bool operator==(const FrameClause&) const;
};

struct Window {
  // Name of another window that this one builds on, as w in OVER (w ORDER BY a).
  std::optional<Name> base;
  ExprList partition_by;
  std::vector<SortedColumn> order_by;
  std::optional<FrameClause> frame_clause;
  QAST_RECORD(Window, base, partition_by, order_by, frame_clause)
  bool operator==(const Window&) const;
};

// OVER (window) or OVER name.
struct Over {
  using Kind = std::variant<Window, Name>;
  static constexpr const char* kNames[] = {"Window", "Name"};
  Kind v;
  bool operator==(const Over&) const;
};

// FILTER (WHERE ...) and OVER ... after a function call.
struct FunctionTail {
  OptExpr filter_clause;
  std::optional<Over> over_clause;
  QAST_RECORD(FunctionTail, filter_clause, over_clause)
  bool operator==(const FunctionTail&) const;
};

}  // namespace quarn_parser::ast
