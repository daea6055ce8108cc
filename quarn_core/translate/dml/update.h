#pragma once
// UPDATE: the SET list expanded to one value per assigned column (row
// values, multi-column subqueries, rowid names, the last assignment of a
// column winning in its first place); the rows found before the first write
// with their new values computed from the rows as they were (the one row of
// a rowid key is updated directly); per row the new image, its NOT NULL,
// CHECK, PRIMARY KEY and UNIQUE checks with their conflict actions, the
// entries of the indexes the change can reach moved, the row rewritten
// (deleted and inserted under a new rowid when that changes), and the
// RETURNING rows handed out once every row is written.
#include <functional>
#include <memory>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_update(quarn_parser::ast::Update&& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection);

// ALTER TABLE's generated UPDATE of a schema table: compiled as any UPDATE
// but allowed to write the schema table, with `after_update` appending the
// statement's own instructions once every matching row is written.
Result<void> translate_update_for_schema_change(
    quarn_parser::ast::Update stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
    const std::shared_ptr<Connection>& connection,
    const std::function<Result<void>(vdbe::ProgramBuilder&)>& after_update);

}  // namespace quarn_core::translate
