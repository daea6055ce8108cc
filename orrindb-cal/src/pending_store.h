#pragma once
// The store operation the bridge calls that the memory store does not offer
// yet: the telemetry budget note, with the shape the store will give it, so
// the facade is written against its final call. It never fails and does
// nothing until the store has the operation; then this file goes.
//
// Called with the facade's store lock held.
#include "orrindb-core/orrindb_error.h"

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_cal::pending_store {

using orrindb_core::Result;

// Counts one budget sample (and one overflow) in the telemetry file, when
// the store has one.
Result<void> note_budget(orrindb_store::OrrinDB& store, bool overflowed);

}  // namespace orrindb_cal::pending_store
