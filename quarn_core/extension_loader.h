#pragma once
// Native extensions loaded into a connection at run time: the library's
// register_extension entry point receives the connection's extension API
// record and adds its functions and modules to the connection's symbols.
// The library stays loaded for the life of the process, since the functions
// it registered may still be referenced by prepared statements.
#include <memory>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core {

class Connection;

// The path itself when a file is there, else the path with the platform's
// library suffix; "Extension file not found: {}" otherwise.
Result<std::string> resolve_ext_path(std::string_view path);

// ExtensionError with the loader's message when the library cannot be opened
// or has no entry point, "Extension registration failed" when the entry
// point reports an error. After a load the connection reads its schema again
// (when the file has one), so that a stored virtual table whose module the
// library brought is usable at once.
Result<void> load_extension(const std::shared_ptr<Connection>& conn, std::string_view path);

// Reads the connection's schema again with its symbols as they are now; a
// virtual table whose module is still missing stays refused and is reported
// as a warning in the engine's log. "Connection closed" for a closed one.
Result<void> reparse_schema_after_extension_load(const std::shared_ptr<Connection>& conn);

}  // namespace quarn_core
