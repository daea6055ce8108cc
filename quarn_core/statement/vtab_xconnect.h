#pragma once
// SQL access for extension modules: the entry points of the Conn record a
// module's cursor receives and of the Stmt records it prepares. Statements
// run nested in the statement that drives the module, on its connection;
// every entry point answers with a result code or a null pointer and writes
// one error-level log line for a failure, never raising across the
// interface.
#include "quarn_ext/sql_access.h"

namespace quarn_core::statement {

// Makes the Conn records of later cursors carry these entry points.
void install_vtab_xconnect();

quarn_ext::types::Stmt* prepare_stmt(quarn_ext::types::Conn* conn, const char* sql);
quarn_ext::types::ResultCode execute(quarn_ext::types::Conn* conn, const char* sql, quarn_ext::types::Value* argv,
                                     int32_t argc, int64_t* last_insert_rowid);

}  // namespace quarn_core::statement
