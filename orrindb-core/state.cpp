/*
 * Stores the state's context as one JSON value in the map.
 */
#include "orrindb-core/state.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/grain_map.h"

namespace orrindb_core {

void State::write_fields(GrainMap& m) const { m.put(key("context")).json(context); }

}  // namespace orrindb_core
