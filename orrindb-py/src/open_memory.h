#pragma once
// Opening the store for the constructor. Runs without the interpreter lock
// and touches no Python object.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-core/orrindb_error.h"

namespace orrindb_py {

enum class TelemetryMode { Off, Aggregate, Full };

// The telemetry word, trimmed of white space and without regard to ASCII
// case: "", "off", "none"; "on", "agg", "aggregate"; "full". Any other word
// gives nothing.
std::optional<TelemetryMode> parse_telemetry_word(std::string_view word);

struct OpenRequest {
  std::string path;
  std::optional<std::string> passphrase;
  TelemetryMode telemetry = TelemetryMode::Aggregate;
  std::optional<bool> index_text;
};

// The opened store. Until the memory store can open files this refuses
// every request with a storage error.
struct Store {};

orrindb_core::Result<std::unique_ptr<Store>> open_memory(const OpenRequest& request);

}  // namespace orrindb_py
