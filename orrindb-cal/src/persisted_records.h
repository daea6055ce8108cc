#pragma once
// The JSON text stored in the memory file's meta table for one saved query
// ("qry:<name>") and one user template ("tpl:<name>"): compact, every member
// written in a fixed order, absent times and parent as null. A parameter's
// default is written as its tagged Value, an absent default left out. The
// readers of the same records (value_reader.h) take any key order, so every
// written record reads back equal.
//
//   {"body":...,"description":...,"params":[...],"last_run_at":...,"updated_at":...}
//   {"source":...,"description":...,"parent":...,"grain_types":[...],"last_run_at":...,"updated_at":...}
#include <string>

#include "orrindb-cal/src/value_reader.h"

namespace orrindb_cal {

std::string write_persisted_query(const PersistedQuery& q);
std::string write_persisted_template(const PersistedTemplate& t);

}  // namespace orrindb_cal
