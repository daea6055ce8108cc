#pragma once
// VACUUM INTO: a compacted copy of one database of a connection into a new
// file, made inside a read transaction of the connection's own (one
// consistent snapshot while others keep writing) and made durable once, at
// the end, by a truncating checkpoint of the output's log.
namespace quarn_core::statement {

// Installs the job the VacuumInto instruction runs; compiling any statement
// does this too.
void install_vacuum_into();

}  // namespace quarn_core::statement
