#pragma once
// Opening the store for the constructor, by one of three roads:
//   a. no text-index choice, no passphrase: the file's declared settings stand;
//   b. no text-index choice, a passphrase: the default options plus the key
//      derived from it, which re-stamps a file that declared other settings
//      (the store reports that as an open warning);
//   c. a text-index choice: the default options with that choice, and the
//      key derived from a passphrase if one is given.
// Runs without the interpreter lock and touches no Python object.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-core/orrindb_error.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry_mode.h"

namespace orrindb_py {

using orrindb_store::telemetry::TelemetryMode;

struct OpenRequest {
  std::string path;
  std::optional<std::string> passphrase;
  TelemetryMode telemetry = TelemetryMode::Aggregate;
  std::optional<bool> index_text;
};

orrindb_core::Result<std::unique_ptr<orrindb_store::OrrinDB>> open_memory(const OpenRequest& request);

}  // namespace orrindb_py
