#pragma once
// Statements a running program prepares on its own connection (the schema
// query of ParseSchema), served to the interpreter through the connection's
// nested-statement hook.
namespace quarn_core::statement {

// Installs the preparer; compiling any statement does this too.
void install_nested_statements();

}  // namespace quarn_core::statement
