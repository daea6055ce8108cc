#pragma once
// How much usage telemetry a memory keeps beside its file. The telemetry
// database itself lives with its recorder (telemetry.h); this is only the
// choice, which the open options carry and the Python constructor parses.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orrindb_store::telemetry {

// A class around the enumeration so that the parser can live under the
// mode's own name; it converts to and from the enumerators implicitly, so it
// compares and switches like a plain enum.
class TelemetryMode {
 public:
  enum Value : uint8_t {
    Off,        // no file, no buffering, no statistics
    Aggregate,  // per-grain, per-query and budget aggregates
    Full,       // the aggregates and one log row per recall
  };

  constexpr TelemetryMode() = default;
  constexpr TelemetryMode(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // The word trimmed of Unicode white space, ASCII letters folded to lower
  // case: "" (nothing left), "off", "none"; "on", "agg", "aggregate";
  // "full". Any other word gives nothing.
  static std::optional<TelemetryMode> parse(std::string_view word);

 private:
  Value v_ = Off;
};

}  // namespace orrindb_store::telemetry
