#pragma once
// The writing context of planned queries: resolved column references read
// as the plan's table identifier and the column's declared name.
//
// Generic over the planner's TableReferences so that the syntax tree does not
// depend on the planner. The planner's types provide:
//   refs.joined_tables, refs.outer_query_refs   ordered sequences of entries
//   entry.internal_id (TableInternalId), entry.identifier (text), entry.table
//   plan_column_name(table, i) -> std::optional<std::string>   (found by ADL:
//     absent when the table has i or fewer columns or column i has no name)
#include <optional>
#include <span>
#include <string>

#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_parser::ast {

template <class TableReferences>
class PlanContext final : public ToTokensContext {
 public:
  explicit PlanContext(std::span<const TableReferences* const> refs) : refs_(refs) {}

  std::optional<std::string> resolve_table_name(TableInternalId id) const override {
    std::optional<std::string> out;
    find(id, [&](const auto& entry) { out = std::string(entry.identifier); });
    return out;
  }

  std::optional<std::string> resolve_column_name(TableInternalId id, size_t i) const override {
    std::optional<std::string> out;
    find(id, [&](const auto& entry) { out = plan_column_name(entry.table, i); });
    return out;
  }

 private:
  // The first set holding the id answers; its joined tables are looked at
  // before its outer query references.
  template <class F>
  void find(TableInternalId id, F&& f) const {
    for (const TableReferences* refs : refs_) {
      if (refs == nullptr) continue;
      for (const auto& jt : refs->joined_tables) {
        if (jt.internal_id == id) return f(jt);
      }
      for (const auto& oq : refs->outer_query_refs) {
        if (oq.internal_id == id) return f(oq);
      }
    }
  }

  std::span<const TableReferences* const> refs_;
};

}  // namespace quarn_parser::ast
