#pragma once
// The PRAGMA compilers the statement entry hands a pragma to: query_pragma
// for a pragma read (and for the pragmas whose argument names what to list),
// update_pragma for a pragma set. Each returns the transaction the program
// needs on the pragma's database.
#include <cstddef>
#include <memory>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/pragma_name.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::storage {
class Pager;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;

// The ten pragmas whose value is an argument of a query (PRAGMA
// table_info(t)), not a new setting.
bool pragma_value_is_query_argument(ast::PragmaName p);

Result<vdbe::TransactionMode> query_pragma(ast::PragmaName pragma, const Resolver& resolver, const ast::Expr* value,
                                           const std::shared_ptr<storage::Pager>& pager,
                                           const std::shared_ptr<Connection>& connection, size_t database_id,
                                           bool schema_given, vdbe::ProgramBuilder& program);
Result<vdbe::TransactionMode> update_pragma(ast::PragmaName pragma, const Resolver& resolver, const ast::Expr& value,
                                            const std::shared_ptr<storage::Pager>& pager,
                                            const std::shared_ptr<Connection>& connection, size_t database_id,
                                            bool schema_given, vdbe::ProgramBuilder& program);

// PRAGMA cache_size = N: N pages, or -N kibibytes of the main database's
// pages; never fewer than 200 pages.
Result<void> update_cache_size(int64_t value, const std::shared_ptr<storage::Pager>& pager, Connection* conn);
// PRAGMA page_size = N: a main database without its first page takes it at
// once. Every database also keeps N as the size its next rebuild asks for,
// which VACUUM INTO gives its copy as sqlite3 does; a later N replaces it,
// and an N no page can have asks for none.
Result<void> update_page_size(Connection& conn, size_t database_id, uint32_t size);
// The size the last PRAGMA page_size on that database asked for, when it
// named one a page can have.
std::optional<uint32_t> requested_page_size(const Connection& conn, size_t database_id);

}  // namespace quarn_core::translate
