#pragma once
// The host policy: a JSON file the host application controls, deciding which
// analyzer families never run, per-family severity floors, and which
// recommendations are applied automatically. Entries match by family: the
// text before the first "/", whatever version follows it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/error.h"
#include "tessor/src/model.h"

namespace tessor {

enum class TelemetryMode : uint8_t { Off, Aggregate, Full };
inline constexpr std::array<std::string_view, 3> kTelemetryModeNames = {"off", "aggregate", "full"};

struct AutoApplyGrant {
  std::string analyzer;              // a family or a full id
  std::vector<std::string> targets;  // target classes; only "query" and "memory" can take effect
  Severity max_severity = Severity::Info;
  bool operator==(const AutoApplyGrant&) const = default;
};

struct Policy {
  bool auto_apply_enabled = false;
  std::vector<AutoApplyGrant> auto_apply;
  std::vector<std::string> deny;
  std::map<std::string, Severity> severity_floors;
  TelemetryMode telemetry = TelemetryMode::Aggregate;

  // TES-E011 "policy: {reader message} at line {} column {}" on failure.
  static Result<Policy> from_json(std::string_view text);

  bool denies(std::string_view family) const;
  std::optional<Severity> severity_floor(std::string_view family) const;
  bool grants_auto_apply(std::string_view family, std::string_view target_class, Severity severity) const;

  bool operator==(const Policy&) const = default;
};

}  // namespace tessor
