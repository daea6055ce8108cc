#include "orrindb-cal/src/pending_store.h"

namespace orrindb_cal::pending_store {

// The store keeps no telemetry file yet, which is the case of a store opened
// with telemetry off: nothing to count.
Result<void> note_budget(orrindb_store::OrrinDB&, bool) { return {}; }

}  // namespace orrindb_cal::pending_store
