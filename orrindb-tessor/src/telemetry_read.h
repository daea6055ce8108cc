#pragma once
// The memory's usage statistics as the engine sees them: grain access
// counts, query counts and the context-assembly budget counts.
#include <optional>
#include <string_view>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/substrate.h"

namespace orrindb_tessor {

// Nothing when the memory records no telemetry (none open, or mode off);
// nothing is flushed then. Otherwise three reads, each under its own hold
// of the store lock and each after a flush of the buffered recall events,
// so that recalls made up to that moment are counted: the access rows and
// the query rows (of `namespace_` only, when given) and the one budget row
// (0 and 0 without it). Telemetry closed between two reads leaves the later
// lists empty and the counts 0.
tessor::Result<std::optional<tessor::TelemetryView>> telemetry(const orrindb_cal::OrrinDbFacade& facade,
                                                               std::optional<std::string_view> namespace_);

}  // namespace orrindb_tessor
