/*
 * Decodes the policy text into a Policy and answers the questions asked of it: is a family denied,
 * what is its severity floor, and may a recommendation be applied without review. Decoding stops
 * at the first error, which from_json turns into an InvalidProposal error. The queries reduce each
 * configured name with analyzer_family but compare the family argument as given, so callers must
 * pass a bare family.
 */
#include "tessor/src/policy.h"

#include "tessor/src/manifest.h"

namespace tessor {

namespace {

Decoded<AutoApplyGrant> decode_grant(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"analyzer", "targets", "max_severity"};
  static const RecordShape kShape{"AutoApplyGrant", kFields, true};
  AutoApplyGrant g;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(g.analyzer, decode_string(v));
      case 1: return assign(g.targets, decode_string_list(v));
      default: return assign(g.max_severity, decode_severity(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // All three members are required, unlike those of Policy, where an absent member keeps its
  // default. The first one missing in kFields order is reported.
  for (size_t f = 0; f < 3; ++f)
    if (!visit->has(f)) return std::unexpected(visit->missing(kShape, f));
  return g;
}

Decoded<Policy> decode_policy(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"auto_apply_enabled", "auto_apply", "deny", "severity_floors",
                                                 "telemetry"};
  static const RecordShape kShape{"Policy", kFields, true};
  Policy p;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    // The case numbers are positions in kFields, so the two must change together.
    switch (field) {
      case 0: return assign(p.auto_apply_enabled, decode_bool(v));
      case 1: return assign(p.auto_apply, decode_list<AutoApplyGrant>(v, decode_grant));
      case 2: return assign(p.deny, decode_string_list(v));
      case 3: return assign(p.severity_floors, decode_map<Severity>(v, decode_severity));
      default: {
        auto mode = decode_enum(v, kTelemetryModeNames);
        if (!mode) return std::unexpected(std::move(mode).error());
        // The decoded value is an index into kTelemetryModeNames, whose order must match the enum:
        // "full" is index 2, TelemetryMode::Full.
        p.telemetry = static_cast<TelemetryMode>(*mode);
        return {};
      }
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return p;
}

}  // namespace

Result<Policy> Policy::from_json(std::string_view text) {
  auto p = decode_text<Policy>(text, decode_policy);
  if (!p) return Err(ErrorKind::InvalidProposal, "policy: " + p.error());
  return std::move(*p);
}

bool Policy::denies(std::string_view family) const {
  for (const std::string& d : deny)
    if (analyzer_family(d) == family) return true;
  return false;
}

std::optional<Severity> Policy::severity_floor(std::string_view family) const {
  // The map iterates in byte order of its keys, so when several keys share a family the first one
  // wins: "x/10" is taken before "x/2".
  for (const auto& [key, severity] : severity_floors)
    if (analyzer_family(key) == family) return severity;
  return std::nullopt;
}

bool Policy::grants_auto_apply(std::string_view family, std::string_view target_class, Severity severity) const {
  if (!auto_apply_enabled) return false;
  // Checked before the grants, so a grant that lists another target class has no effect.
  if (target_class != "query" && target_class != "memory") return false;
  for (const AutoApplyGrant& g : auto_apply) {
    if (analyzer_family(g.analyzer) != family) continue;
    for (const std::string& t : g.targets) {
      if (t != target_class) continue;
      if (g.max_severity >= severity) return true;
      // Leaves only the target loop: a later grant for the same family can still allow a severity
      // this one refused.
      break;  // the first matching target decides for this grant
    }
  }
  return false;
}

}  // namespace tessor
