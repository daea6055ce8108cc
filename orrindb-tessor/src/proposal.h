#pragma once
// Applying a recommendation's CAL proposal, and undoing what it created.
//
// execute_cal runs the text line by line. ADD, SUPERSEDE and FORGET, the
// statements the engine's own proposal builders write, go straight to the
// facade; every other line runs through a CAL executor set up like the one
// behind the Python `cal` method. Its result is the list of grains the
// proposal created, each as {"hash": "<hex>"}, which a rollback later
// forgets one by one with retract_op. So only writing statements may add to
// it: a reading line (a RECALL, an EXISTS) names grains it merely read, and
// those must never be forgotten by a rollback.
//
// Not atomic across lines: the first failure ends the call, the lines
// before it stay applied and the created list is lost with the error. No
// store lock is held by this code; the facade and the executor take it for
// each of their store calls, so other callers may interleave between lines.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-cal/src/result_payload.h"
#include "tessor/src/error.h"
#include "tessor/src/json_value.h"

namespace orrindb_tessor {

tessor::Result<std::vector<tessor::Json>> execute_cal(const orrindb_cal::OrrinDbFacade& facade, std::string_view cal);

// Forgets one grain (one transaction); MEM-E001 for a hash the memory does
// not hold, as a substrate error.
tessor::Result<void> retract_op(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash);

// The grain type and JSON object of "<type> {...}"; TES-E002 with "missing
// JSON object in ...", "missing grain type in ...", "bad JSON in ...: ..."
// or "JSON not an object in ...", the input quoted.
tessor::Result<std::pair<std::string, tessor::Json>> parse_type_and_json(std::string_view text);

// Appends every text under a member "hash" or "new_hash" of `value`, objects
// walked in ascending key order, arrays in order; "old_hash" and non-text
// values are never collected.
void collect_hashes(const tessor::Json& value, std::vector<std::string>& out);

// The hashes a statement's result says it created: those of its added,
// superseding and accumulated grains, batch entries in ascending key order;
// nothing from a reading result.
void collect_created(const orrindb_cal::CalResultPayload& payload, std::vector<std::string>& out);

}  // namespace orrindb_tessor
