/*
 * Compares query-tree nodes, counts the result columns of a query core and spells out join flags.
 * The comparisons recurse through the tree, each node relying on the operators of the nodes it
 * holds, while the other functions only read their own node. Select::column_count in the header
 * forwards to the count defined here.
 */
#include "quarn_parser/src/ast/select.h"

#include <fmt/format.h>

#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_parser::ast {

// Comparisons of nodes that hold expressions are defined here, where Expr is
// complete; they compare every field in declaration order.
bool SortedColumn::operator==(const SortedColumn&) const = default;
bool FrameBound::Following::operator==(const Following&) const = default;
bool FrameBound::Preceding::operator==(const Preceding&) const = default;
bool FrameBound::operator==(const FrameBound&) const = default;
bool FrameClause::operator==(const FrameClause&) const = default;
bool Window::operator==(const Window&) const = default;
bool Over::operator==(const Over&) const = default;
bool FunctionTail::operator==(const FunctionTail&) const = default;
bool ResultColumn::Expr::operator==(const Expr&) const = default;
// Variants are equal only when the same alternative is active and its contents match, so two Star
// columns are equal but a Star never equals a TableStar.
bool ResultColumn::operator==(const ResultColumn&) const = default;
bool JoinConstraint::On::operator==(const On&) const = default;
bool JoinConstraint::operator==(const JoinConstraint&) const = default;
bool JoinedSelectTable::operator==(const JoinedSelectTable&) const = default;
bool FromClause::operator==(const FromClause&) const = default;
bool GroupBy::operator==(const GroupBy&) const = default;
bool WindowDef::operator==(const WindowDef&) const = default;
bool Limit::operator==(const Limit&) const = default;
bool OneSelect::Select::operator==(const Select&) const = default;
bool OneSelect::Values::operator==(const Values&) const = default;
bool OneSelect::operator==(const OneSelect&) const = default;
bool CompoundSelect::operator==(const CompoundSelect&) const = default;
bool SelectBody::operator==(const SelectBody&) const = default;
// With is declared while CommonTableExpr is still incomplete, so its comparison cannot be
// defaulted inside the struct.
bool With::operator==(const With&) const = default;
bool Select::operator==(const Select&) const = default;
bool CommonTableExpr::operator==(const CommonTableExpr&) const = default;
bool SelectTable::TableCall::operator==(const TableCall&) const = default;
bool SelectTable::Sub::operator==(const Sub&) const = default;
bool SelectTable::Select::operator==(const Select&) const = default;
bool SelectTable::operator==(const SelectTable&) const = default;
bool TypeSize::MaxSize::operator==(const MaxSize&) const = default;
bool TypeSize::Pair::operator==(const Pair&) const = default;
bool TypeSize::operator==(const TypeSize&) const = default;
bool Type::operator==(const Type&) const = default;
bool Upsert::operator==(const Upsert&) const = default;
bool InsertBody::Select::operator==(const Select&) const = default;
bool InsertBody::operator==(const InsertBody&) const = default;

std::optional<size_t> OneSelect::column_count() const {
  if (const auto* vals = std::get_if<Values>(&v)) {
    // A VALUES list without rows is never parsed; it has no count.
    if (vals->rows.empty()) return std::nullopt;
    // Later rows are not checked against the first: VALUES (1, 2), (3, 4) gives 2 from the first
    // row alone.
    return vals->rows.front().size();
  }
  const auto& core = std::get<Select>(v);
  for (const auto& c : core.columns) {
    // A star's width depends on the tables behind it, which the tree does not know, so one star
    // makes the whole count unknown: SELECT a, b gives 2, SELECT a, t.* gives nullopt.
    if (!std::holds_alternative<ResultColumn::Expr>(c.v)) return std::nullopt;
  }
  return core.columns.size();
}

std::string JoinType::to_string() const {
  // Table order fixes the output order, whatever order the keywords were written in.
  static constexpr std::pair<uint8_t, const char*> kFlags[] = {
      {INNER, "INNER"}, {CROSS, "CROSS"}, {NATURAL, "NATURAL"}, {LEFT, "LEFT"}, {RIGHT, "RIGHT"}, {OUTER, "OUTER"}};
  std::string out;
  // Collects the bits that no name covers. For bits 0x41, INNER clears 0x01 and 0x40 remains,
  // giving "INNER | 0x40".
  uint8_t rest = bits;
  for (const auto& [flag, name] : kFlags) {
    if (bits & flag) {
      if (!out.empty()) out += " | ";
      out += name;
      rest &= static_cast<uint8_t>(~flag);
    }
  }
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

std::string JoinType::debug() const {
  // to_string returns empty text for no flags, which would print as "JoinType()", so the empty set
  // is handled first.
  if (bits == 0) return "JoinType(0x0)";
  return "JoinType(" + to_string() + ")";
}

}  // namespace quarn_parser::ast
