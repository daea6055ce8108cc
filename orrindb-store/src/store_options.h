#pragma once
// The options a memory is opened with. A page-encryption key, when present,
// is key material: whoever holds the options wipes it when done with them
// (wipe_key).
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "orrindb-store/src/telemetry_mode.h"

namespace orrindb_store {

using EncryptionKey = std::array<uint8_t, 32>;

struct OrrinDbOptions {
  // Relations whose facts are also indexed object-first (table osp). A
  // std::set orders by bytes, the order the file's stamp is written in.
  std::set<std::string> entity_relations;
  telemetry::TelemetryMode telemetry = telemetry::TelemetryMode::Off;
  std::optional<EncryptionKey> encryption_key;
  bool text_index = true;

  // The ten default entity relations, telemetry off, no key, text indexing on.
  static OrrinDbOptions defaults();

  // Overwrites the key bytes with zeros and drops the key.
  void wipe_key();
};

// The ten relations of OrrinDbOptions::defaults().
const std::set<std::string>& default_entity_relations();

}  // namespace orrindb_store
