#include "quarn_core/translate/optimizer/expression_index.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

Result<std::optional<std::pair<ast::TableInternalId, BitSet>>> expression_index_column_usage(
    const ast::Expr& expr, const JoinedTable& table, const Resolver& resolver) {
  ast::Expr bound = expr;
  JoinedTable self = table;
  // The stored expression names the table by its own name, never by the
  // query's alias.
  if (const auto* bt = self.table.btree()) self.identifier = (*bt)->name;
  TableReferences refs;
  refs.add_joined_table(std::move(self));
  QTRY(bind_and_rewrite_expr(bound, &refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
  return single_table_column_usage(bound);
}

}  // namespace quarn_core::translate
