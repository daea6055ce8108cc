#pragma once
// REINDEX rebuilds indexes in place: every index, those with a key column
// under one collation, those of one table, or one index. Each rebuild scans
// the table into a sorter, empties the index B-tree and appends the sorted
// keys (index_build); the schema does not change. OPTIMIZE INDEX asks the
// index methods that keep their own storage to tidy it; ordinary B-tree
// indexes have nothing to optimize.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
class Index;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

struct ReindexTarget {
  size_t db = 0;
  std::shared_ptr<schema::BTreeTable> table;
  std::shared_ptr<schema::Index> index;
};

Result<void> translate_reindex(const std::optional<quarn_parser::ast::QualifiedName>& name, Resolver& resolver,
                               vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// What REINDEX <name> rebuilds, nothing when the name names no table, view,
// index or collation.
Result<std::optional<std::vector<ReindexTarget>>> reindex_targets(
    const std::optional<quarn_parser::ast::QualifiedName>& name, const Resolver& resolver);

Result<void> translate_optimize(const std::optional<quarn_parser::ast::QualifiedName>& name, Resolver& resolver,
                                vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
