#pragma once
// What the built-in analyzers share: reading resolved parameters defensively,
// rounding shown numbers, building drafts and ordering them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/analyzer.h"
#include "tessor/src/builtin_manifests.h"

namespace tessor::analyzers {

inline constexpr int64_t kDayMs = 86400000;

// A JSON integer that fits 64 signed bits, else 0.
int64_t json_i64(const Json* value);
int64_t json_i64(const std::optional<FieldValue>& value);
// Any JSON number as a double, else 0.0.
double json_f64(const Json* value);
double json_f64(const std::optional<FieldValue>& value);
// A resolved parameter read as an integer or a number; a missing entry or
// one of another kind reads as 0 (resolution always supplies them).
int64_t param_i64(const JsonMap& params, std::string_view name);
double param_f64(const JsonMap& params, std::string_view name);

// Rounded to `places` decimals, halves away from zero; not finite: null.
Json rounded(double value, int places);
// Rounded to an integer, halves away from zero.
int64_t round_half_away(double value);
// days x one day in milliseconds, and a - b, both saturating at the 64-bit
// limits (parameters read defensively may be anything).
int64_t days_to_ms(int64_t days);
int64_t saturating_sub(int64_t a, int64_t b);
// Whole days in a span of milliseconds, rounded down, 0 when negative.
int64_t whole_days(int64_t span_ms);

// The first 12 characters of a hash: how a grain without a name is shown.
std::string hash_prefix(std::string_view hash);

// A draft with the fields most analyzers share.
RecDraft make_draft(std::string target_ref, std::string template_id, JsonMap args, Proposal proposal,
                    Severity severity, ActionKind action);

// A count metric measured one, seven and thirty days after application.
MetricSnapshot count_metric(std::string_view metric, uint64_t n, std::string window, std::string subject,
                            std::optional<std::string> namespace_, std::string relation, std::string query);

// Stable sort by target_ref, bytewise.
void sort_by_target(std::vector<RecDraft>& drafts);

// The first at most 64 hashes.
std::vector<std::string> capped_evidence(std::vector<std::string> hashes);

// Base of the built-in analyzers: they hold only their manifest.
class BuiltinAnalyzerBase : public Analyzer {
 public:
  explicit BuiltinAnalyzerBase(BuiltinAnalyzer which) : manifest_(builtin_manifest(which)) {}
  const AnalyzerManifest& manifest() const override { return manifest_; }

 private:
  AnalyzerManifest manifest_;
};

}  // namespace tessor::analyzers
