/*
 * Supplies the analyzers with number reading and arithmetic that give a fixed fallback instead of
 * failing, and with the common steps for building and ordering drafts. The JSON and field-value
 * readers share two templates, and the parameter readers look the name up and then use the same
 * path.
 */
#include "tessor/src/analyzers/analyzer_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessor/src/stamp.h"
#include "tessor/src/unicode_text.h"

namespace tessor::analyzers {

namespace {

// Over a JSON value or a record's field value, which read alike.
template <class Value>
int64_t any_i64(const Value* value) {
  if (!value) return 0;
  // Tested before the signed case so that a value above the signed maximum, such as
  // 9223372036854775808, becomes 0 instead of being converted by the signed read.
  if (value->is_number_unsigned()) {
    uint64_t u = value->template get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->template get<int64_t>();
  return 0;
}

template <class Value>
double any_f64(const Value* value) {
  if (!value || !value->is_number()) return 0.0;
  return value->template get<double>();
}

const Json* find(const JsonMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

int64_t json_i64(const Json* value) { return any_i64(value); }
int64_t json_i64(const std::optional<FieldValue>& value) { return any_i64(value ? &*value : nullptr); }
double json_f64(const Json* value) { return any_f64(value); }
double json_f64(const std::optional<FieldValue>& value) { return any_f64(value ? &*value : nullptr); }

int64_t param_i64(const JsonMap& params, std::string_view name) { return json_i64(find(params, name)); }
double param_f64(const JsonMap& params, std::string_view name) { return json_f64(find(params, name)); }

// With 3 places 0.12345 scales to 123.45, rounds to 123 and gives 0.123. A finite value whose
// scaling overflows also ends as null.
Json rounded(double value, int places) {
  double scale = std::pow(10.0, places);
  double r = std::round(value * scale) / scale;  // std::round: halves away from zero
  if (!std::isfinite(r)) return nullptr;
  return r;
}

int64_t round_half_away(double value) {
  double r = std::round(value);
  // Written as a negated range test because NaN fails both comparisons and must also give 0; the
  // bounds lie inside the 64-bit range, which keeps the cast defined.
  if (!(r >= -9.2e18 && r <= 9.2e18)) return 0;
  return static_cast<int64_t>(r);
}

int64_t days_to_ms(int64_t days) {
  int64_t out;
  // kDayMs is positive, so the sign of days alone tells which limit was passed; 106751991167 is
  // the largest day count that still fits.
  if (__builtin_mul_overflow(days, kDayMs, &out))
    return days < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  // Subtracting a negative b can only overflow upwards, and any other b only downwards.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t whole_days(int64_t span_ms) { return span_ms < 0 ? 0 : span_ms / kDayMs; }

std::string hash_prefix(std::string_view hash) { return std::string(first_scalars(hash, 12)); }

// Evidence and metric are not set here; a caller that has them adds them to the returned draft.
RecDraft make_draft(std::string target_ref, std::string template_id, JsonMap args, Proposal proposal,
                    Severity severity, ActionKind action) {
  RecDraft d;
  d.target_ref = std::move(target_ref);
  d.summary = Summary{std::move(template_id), std::move(args)};
  d.proposal = std::move(proposal);
  d.confidence = 0.8;
  d.importance = 0.5;
  d.severity = severity;
  d.action_kind = action;
  return d;
}

MetricSnapshot count_metric(std::string_view metric, uint64_t n, std::string window, std::string subject,
                            std::optional<std::string> namespace_, std::string relation, std::string query) {
  return MetricSnapshot{std::string(metric), 0.0,     "count", n,       std::move(window), std::move(subject),
                        std::move(namespace_), std::move(relation), std::move(query), kDayMs,
                        {kDayMs, 7 * kDayMs, 30 * kDayMs}};
}

void sort_by_target(std::vector<RecDraft>& drafts) {
  // Drafts may share a target, and stability keeps those in the order the analyzer produced them.
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const RecDraft& a, const RecDraft& b) { return a.target_ref < b.target_ref; });
}

std::vector<std::string> capped_evidence(std::vector<std::string> hashes) {
  // Keeps the front of the list, so the order in which a caller adds hashes decides which survive.
  if (hashes.size() > kMaxEvidence) hashes.resize(kMaxEvidence);
  return hashes;
}

}  // namespace tessor::analyzers
