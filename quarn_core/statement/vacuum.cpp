/*
 * Picks the job behind a vacuum statement, a copy into a new file or a rebuild in place, and
 * registers that choice with the interpreter.
 */
#include "quarn_core/statement/vacuum.h"

#include "quarn_core/statement/vacuum_in_place.h"
#include "quarn_core/statement/vacuum_into.h"

namespace quarn_core::statement {

namespace {

Result<std::unique_ptr<vdbe::VacuumJob>> make_job(const std::shared_ptr<Connection>& conn, size_t db,
                                                  std::string_view schema_name,
                                                  std::optional<std::string_view> dest_path) {
  // Presence decides, not content: an empty destination still selects the copying job.
  if (dest_path) return make_vacuum_into_job(conn, db, schema_name, *dest_path);
  return make_vacuum_in_place_job(conn, db);
}

}  // namespace

void install_vacuum() { vdbe::install_vacuum_job_maker(&make_job); }

}  // namespace quarn_core::statement
