#pragma once
// How much usage telemetry a memory keeps beside its file. The telemetry
// database itself lives with its recorder; this is only the choice, which the
// open options carry.
#include <cstdint>

namespace orrindb_store::telemetry {

enum class TelemetryMode : uint8_t {
  Off,        // no file, no buffering, no statistics
  Aggregate,  // per-grain, per-query and budget aggregates
  Full,       // the aggregates and one log row per recall
};

}  // namespace orrindb_store::telemetry
