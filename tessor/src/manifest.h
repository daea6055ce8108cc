#pragma once
// Analyzer manifests: identity, texts, required capabilities, declared
// parameters and flags; and the resolution of configured parameters.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/error.h"
#include "tessor/src/json_value.h"

namespace tessor {

enum class Capability : uint8_t { Forks, Telemetry, Embeddings };
inline constexpr std::array<std::string_view, 3> kCapabilityNames = {"forks", "telemetry", "embeddings"};
inline std::string_view capability_name(Capability c) { return kCapabilityNames[static_cast<size_t>(c)]; }

// One declared parameter; `kind` says which of the defaults and bounds apply.
struct ParamSpec {
  enum class Kind : uint8_t { Bool, Int, Float, Str, Choice, Duration };
  Kind kind = Kind::Bool;
  std::string name;
  std::string description;
  bool bool_default = false;
  int64_t int_default = 0, int_min = 0, int_max = 0;  // Int; Duration uses int_default (seconds)
  double float_default = 0.0, float_min = 0.0, float_max = 0.0;
  std::string str_default;  // Str and Choice
  uint64_t max_len = 0;     // Str, in Unicode scalar values
  std::vector<std::string> choices;

  static ParamSpec boolean(std::string name, std::string description, bool def);
  static ParamSpec integer(std::string name, std::string description, int64_t def, int64_t min, int64_t max);
  static ParamSpec floating(std::string name, std::string description, double def, double min, double max);
  static ParamSpec text(std::string name, std::string description, std::string def, uint64_t max_len);
  static ParamSpec choice(std::string name, std::string description, std::string def, std::vector<std::string> choices);
  static ParamSpec duration(std::string name, std::string description, int64_t def_seconds);

  Json default_value() const;
  // The check of one given value; TES-E031 with the detail of the first problem.
  Result<void> validate(const Json& value) const;

  bool operator==(const ParamSpec&) const = default;
};

struct AnalyzerManifest {
  std::string id;  // "{family}/{version}"
  std::string name;
  std::string description;
  std::vector<Capability> capabilities;
  std::vector<ParamSpec> params;
  bool auto_apply = false;
  bool enabled_by_default = true;
  bool external = false;

  std::string_view family() const;
  // Unknown names first (in byte order), then the declared parameters in
  // order: defaults inserted, given values checked and kept as given.
  Result<JsonMap> resolve_params(const JsonMap& given) const;

  bool operator==(const AnalyzerManifest&) const = default;
};

// The part of an id before its first "/", or the whole id.
std::string_view analyzer_family(std::string_view id);

}  // namespace tessor
