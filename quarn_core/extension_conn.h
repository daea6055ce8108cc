#pragma once
// The Conn record a module's cursor receives at open: a weak handle to the
// connection and the two SQL entry points, which the statement layer (that
// compiles SQL) installs. The cursor owns the record and releases it before
// the module's close.
#include <memory>

#include "quarn_ext/sql_access.h"

namespace quarn_core {

class Connection;

using ExtensionPrepare = decltype(quarn_ext::types::Conn::prepare_stmt);
using ExtensionExecute = decltype(quarn_ext::types::Conn::execute);
void install_extension_sql_access(ExtensionPrepare prepare, ExtensionExecute execute);

// A new record for `conn`; null when it cannot be allocated.
quarn_ext::types::Conn* new_extension_conn(const std::shared_ptr<Connection>& conn);
void free_extension_conn(quarn_ext::types::Conn* c);
// The connection behind a record's handle while it exists, else null.
std::shared_ptr<Connection> connection_of_handle(void* ctx);

}  // namespace quarn_core
