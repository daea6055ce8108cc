#pragma once
// Statement compilation's front door. translate turns one parsed statement
// into a program: it makes the builder and the resolver, compiles PRAGMA
// itself, hands every other statement to translate_inner and closes the
// program. translate_inner applies the connection's mode guards and
// dispatches by statement kind; trigger bodies and foreign-key actions call
// it directly with a builder of their own, which is why it refuses PRAGMA.
//
// A statement the engine prepares for itself (`internal_origin`) captures no
// changes: what it writes is the engine's own upkeep, not the user's.
//
// A statement kind whose compiler is not written yet is refused with a
// parse error naming it; nothing aborts.
#include <memory>
#include <string_view>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
namespace schema {
class Schema;
}
namespace ext {
class SymbolTable;
}
namespace storage {
class Pager;
}
}  // namespace quarn_core
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;

Result<vdbe::Program> translate(const std::shared_ptr<const schema::Schema>& schema, ast::Stmt&& stmt,
                                const std::shared_ptr<storage::Pager>& pager,
                                const std::shared_ptr<Connection>& connection,
                                std::shared_ptr<const ext::SymbolTable> syms, vdbe::QueryMode query_mode,
                                std::string_view input, bool internal_origin = false);

Result<void> translate_inner(ast::Stmt&& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                             const std::shared_ptr<Connection>& connection);

// Whether the statement kind writes (refused under query_only, and marked
// as writing the main database once compiled).
bool is_write_statement(const ast::Stmt& stmt);

}  // namespace quarn_core::translate
