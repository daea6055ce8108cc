#pragma once
// One index of a stored table: its key columns and what kind of index it is.
// Built from its CREATE INDEX text, or for an automatic index from the
// table's PRIMARY KEY or UNIQUE key set, while the catalog loads; then shared
// read-only.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/btree_table.h"

namespace quarn_parser::ast {
struct SortedColumn;
struct TableInternalId;
struct Name;
}  // namespace quarn_parser::ast
namespace quarn_core::ext {
class SymbolTable;
}
namespace quarn_core::index_method {
class IndexMethod;
class IndexMethodAttachment;
}

namespace quarn_core::schema {

class Table;

struct IndexColumn {
  static constexpr size_t kExpression = std::numeric_limits<size_t>::max();
  std::string name;
  size_t pos_in_table = kExpression;  // kExpression for an expression key
  std::optional<CollationSeq> collation;
  SortOrder order = SortOrder::Asc;
  std::optional<ExprBox> expr;  // the indexed expression, or a generated column's expression

  IndexColumn();
  ~IndexColumn();
  IndexColumn(const IndexColumn&);
  IndexColumn(IndexColumn&&) noexcept;
  IndexColumn& operator=(const IndexColumn&);
  IndexColumn& operator=(IndexColumn&&) noexcept;
  bool operator==(const IndexColumn&) const;
  std::string debug() const;
};

class Index {
 public:
  std::string name;
  std::string table_name;
  int64_t root_page = 0;
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool ephemeral = false;
  bool has_rowid = true;
  std::optional<ResolveType> on_conflict;
  std::optional<ExprBox> where_clause;  // as parsed, names not bound
  std::shared_ptr<index_method::IndexMethodAttachment> index_method;

  Index();
  ~Index();
  Index(const Index&);
  Index(Index&&) noexcept;
  Index& operator=(const Index&);
  Index& operator=(Index&&) noexcept;

  static Result<Index> from_sql(const ext::SymbolTable& syms, std::string_view sql, int64_t root_page,
                                const BTreeTable& table);
  // The table's PRIMARY KEY, which must not be a rowid alias.
  static Result<Index> automatic_from_primary_key(const BTreeTable& table, std::pair<std::string, int64_t> name_root,
                                                  size_t key_columns, std::optional<ResolveType> conflict,
                                                  const std::vector<std::optional<CollationSeq>>& collations);
  static Result<Index> automatic_from_unique(const BTreeTable& table, std::pair<std::string, int64_t> name_root,
                                             const std::vector<std::pair<size_t, SortOrder>>& columns,
                                             std::optional<ResolveType> conflict,
                                             const std::vector<std::optional<CollationSeq>>& collations);

  // Whether the partial-index condition may stand: it reads only the table's
  // own columns and the rowid, and calls only deterministic functions.
  bool validate_where_expr(const Table& table) const;
  // The condition with its names bound to the table reference `table_id` of
  // a one-table statement: nothing when the index is not partial, an error
  // when a name cannot be bound (a partial index must never be taken for a
  // full one).
  Result<std::optional<quarn_parser::ast::Expr>> bind_where_expr(quarn_parser::ast::TableInternalId table_id,
                                                                  const BTreeTable& table) const;

  bool operator==(const Index&) const;
  std::string debug() const;
};

// The key columns of an index definition: plain table columns (a name, a
// quoted name or table.column, in parentheses or under COLLATE) or
// deterministic expressions over the table's own columns. A COLLATE name
// is looked for among the collations registered in `symbols` (when given)
// before the built-in ones; a registered one is refused.
Result<std::vector<IndexColumn>> resolve_sorted_columns_with_resolver(
    const BTreeTable& table, const std::vector<quarn_parser::ast::SortedColumn>& columns,
    const ext::SymbolTable* symbols = nullptr);

// The WITH parameters of an index method: each a literal (a string keeps
// its quotes as written); a later name replaces an earlier one. ParseError
// "parameters must be constant literals" otherwise.
Result<std::map<std::string, Value>> resolve_index_method_parameters(
    const std::vector<std::pair<quarn_parser::ast::Name, ExprBox>>& with);

// Attaches `method` to the index `index_name` (lower-cased) of `table_name`
// over the resolved `columns`, with the WITH parameters `with`.
Result<std::shared_ptr<index_method::IndexMethodAttachment>> attach_index_method(
    const index_method::IndexMethod& method, const std::string& table_name, const std::string& index_name,
    const std::vector<IndexColumn>& columns, const std::vector<std::pair<quarn_parser::ast::Name, ExprBox>>& with);

}  // namespace quarn_core::schema
