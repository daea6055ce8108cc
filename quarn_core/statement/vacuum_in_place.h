#pragma once
// VACUUM: the database rebuilt in compacted form and put in place of its
// old content while it stays open. Other connections wait (busy) for the
// whole operation; a failure leaves the old content or, once the new image
// was published, the new one, never a mixture.
#include <memory>

#include "quarn_core/vdbe/vacuum_job.h"

namespace quarn_core::statement {

std::unique_ptr<vdbe::VacuumJob> make_vacuum_in_place_job(const std::shared_ptr<Connection>& conn, size_t db);

}  // namespace quarn_core::statement
