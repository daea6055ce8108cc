#pragma once
// CREATE TABLE into a stored-table definition: the one place where a table's
// definition is made from SQL, with every check a stored table passes each
// time the schema is read.
#include <cstdint>
#include <string_view>

#include "quarn_core/btree_table.h"

namespace quarn_parser::ast {
struct CreateTableBody;
}
namespace quarn_parser::error {
class Error;
}

namespace quarn_core::schema {

// `name` as written; the table's name is its lookup form.
Result<BTreeTable> create_table(std::string_view name, const quarn_parser::ast::CreateTableBody& body,
                                int64_t root_page);

// A parser error as an engine error that shows the parser's message.
TolveError from_parser_error(const quarn_parser::error::Error& e);

}  // namespace quarn_core::schema
