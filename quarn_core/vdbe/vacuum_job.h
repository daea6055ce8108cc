#pragma once
// Both forms of VACUUM copy a database through statements they prepare on
// the running connection and on the copy's, which only the statement layer
// above can do: that layer installs the job maker, and the instruction keeps
// the job in its progress slot while the copy waits for I/O.
#include <memory>
#include <optional>
#include <string_view>

#include "quarn_core/internal_statement.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core {
class Connection;
}

namespace quarn_core::vdbe {

class VacuumJob : public OpProgress {
 public:
  // Done when the copy is complete and durable, Io with what to wait for
  // before calling again. After an error the job has undone what it began.
  virtual Result<schema::InternalStep> step() = 0;
};

// `db` is not the temporary database; `schema_name` is its name as written.
// With a destination the copy goes into that new file (VACUUM INTO),
// without one it replaces the database's content (VACUUM).
using VacuumJobMaker = Result<std::unique_ptr<VacuumJob>> (*)(const std::shared_ptr<Connection>& conn, size_t db,
                                                             std::string_view schema_name,
                                                             std::optional<std::string_view> dest_path);
void install_vacuum_job_maker(VacuumJobMaker maker);

}  // namespace quarn_core::vdbe
