#pragma once
// The jobs behind the VacuumInto and Vacuum instructions.
namespace quarn_core::statement {

// Installs them; compiling any statement does this too.
void install_vacuum();

}  // namespace quarn_core::statement
