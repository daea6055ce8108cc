#pragma once
// VACUUM INTO copies a database through statements it prepares on the
// running connection and on the output's, which only the statement layer
// above can do: that layer installs the job maker, and the instruction keeps
// the job in its progress slot while the copy waits for I/O.
#include <memory>
#include <string_view>

#include "quarn_core/internal_statement.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core {
class Connection;
}

namespace quarn_core::vdbe {

class VacuumIntoJob : public OpProgress {
 public:
  // Done when the output is complete and durable, Io with what to wait for
  // before calling again. After an error the job has undone what it began.
  virtual Result<schema::InternalStep> step() = 0;
};

// `db` is not the temporary database; `schema_name` is its name as written.
using VacuumIntoJobMaker = Result<std::unique_ptr<VacuumIntoJob>> (*)(const std::shared_ptr<Connection>& conn,
                                                                     size_t db, std::string_view schema_name,
                                                                     std::string_view dest_path);
void install_vacuum_into_job_maker(VacuumIntoJobMaker maker);

}  // namespace quarn_core::vdbe
