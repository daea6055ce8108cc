#pragma once
// The introspection pragmas: table_info, table_xinfo, index_list,
// index_info, index_xinfo, foreign_key_list, table_list, database_list,
// function_list, module_list and list_types. Every
// row is read from the catalog while compiling and emitted as constants,
// so the program reads no page and needs no transaction.
#include <cstddef>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/pragma_name.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// False when `pragma` is not one of these.
Result<bool> emit_introspection_pragma(quarn_parser::ast::PragmaName pragma, const Resolver& resolver,
                                       const quarn_parser::ast::Expr* value, size_t database, bool schema_given,
                                       const Connection* connection, vdbe::ProgramBuilder& program);

}  // namespace quarn_core::translate
