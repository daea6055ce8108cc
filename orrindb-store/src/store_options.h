#pragma once
// The options a memory is opened with. A page-encryption key, when present,
// is key material: every copy of the options overwrites its key with zeros
// when it goes, and wipe_key does so earlier.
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

  OrrinDbOptions() = default;
  OrrinDbOptions(const OrrinDbOptions&) = default;
  OrrinDbOptions(OrrinDbOptions&&) = default;
  // Assignment wipes the key it replaces (a plain optional would drop it
  // without overwriting it when the other options carry none).
  OrrinDbOptions& operator=(const OrrinDbOptions& o);
  OrrinDbOptions& operator=(OrrinDbOptions&& o) { return *this = static_cast<const OrrinDbOptions&>(o); }
  ~OrrinDbOptions() { wipe_key(); }

  // Overwrites the key bytes with zeros and drops the key.
  void wipe_key();
};

// One copy of a key, overwritten with zeros when it goes out of scope, so
// that no path out of the holder's scope leaves it behind.
class KeyCopy {
 public:
  KeyCopy() = default;
  explicit KeyCopy(const EncryptionKey& key) : key_(key) {}
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  ~KeyCopy();
  const std::optional<EncryptionKey>& get() const { return key_; }
  // Takes the key of `options`, which is left without one.
  void take_from(OrrinDbOptions& options);

 private:
  std::optional<EncryptionKey> key_;
};

// The ten relations of OrrinDbOptions::defaults().
const std::set<std::string>& default_entity_relations();

}  // namespace orrindb_store
