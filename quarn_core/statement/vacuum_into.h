#pragma once
// VACUUM INTO: a compacted copy of one database of a connection into a new
// file, made inside a read transaction of the connection's own (one
// consistent snapshot while others keep writing) and made durable once, at
// the end, by a truncating checkpoint of the output's log.
#include <memory>
#include <string_view>

#include "quarn_core/vdbe/vacuum_job.h"

namespace quarn_core::statement {

std::unique_ptr<vdbe::VacuumJob> make_vacuum_into_job(const std::shared_ptr<Connection>& conn, size_t db,
                                                      std::string_view schema_name, std::string_view dest_path);

}  // namespace quarn_core::statement
