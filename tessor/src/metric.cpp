/*
 * Writes metric baselines and their later measurements as JSON and reads them back. Each record
 * decoder hands visit_record a list of field names and a callback, which gets a field's place in
 * that list and fills a local value. Required fields are checked after the walk, and an error is
 * returned in place of the value. The optional and map decoders build on the record decoders.
 */
#include "tessor/src/metric.h"

#include <algorithm>

namespace tessor {

std::vector<int64_t> MetricSnapshot::horizons() const {
  if (horizons_ms.empty()) return {review_after_ms};
  // Sorts a copy: the member keeps its own order, which to_json writes out.
  std::vector<int64_t> out = horizons_ms;
  std::sort(out.begin(), out.end());
  return out;
}

Json MetricSnapshot::to_json() const {
  Json out = {{"metric", metric}, {"baseline", baseline}, {"unit", unit},   {"n", n},
              {"window", window}, {"query", query},       {"review_after_ms", review_after_ms}};
  if (subject) out["subject"] = *subject;
  if (namespace_) out["namespace"] = *namespace_;
  if (relation) out["relation"] = *relation;
  // decode_metric_snapshot does not require this field, so a snapshot written without it reads
  // back with the same empty list.
  if (!horizons_ms.empty()) out["horizons_ms"] = horizons_ms;
  return out;
}

Decoded<MetricSnapshot> decode_metric_snapshot(const JsonNode& node) {
  // The order matters: the case numbers below and the required list are places in this array, so a
  // name put in the middle shifts both.
  static constexpr std::string_view kFields[] = {"metric", "baseline", "unit",  "n",     "window",          "subject",
                                                 "namespace", "relation", "query", "review_after_ms", "horizons_ms"};
  static const RecordShape kShape{"MetricSnapshot", kFields};
  MetricSnapshot m;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(m.metric, decode_string(v));
      case 1: return assign(m.baseline, decode_f64(v));
      case 2: return assign(m.unit, decode_string(v));
      case 3: return assign(m.n, decode_u64(v));
      case 4: return assign(m.window, decode_string(v));
      case 5: return assign(m.subject, decode_optional_string(v));
      case 6: return assign(m.namespace_, decode_optional_string(v));
      case 7: return assign(m.relation, decode_optional_string(v));
      case 8: return assign(m.query, decode_string(v));
      case 9: return assign(m.review_after_ms, decode_i64(v));
      default: return assign(m.horizons_ms, decode_i64_list(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // Places 5, 6, 7 and 10 (subject, namespace, relation, horizons_ms) may be missing. Without this
  // check an absent baseline would pass as the default 0.0.
  for (size_t required : {0, 1, 2, 3, 4, 8, 9})
    if (!visit->has(required)) return std::unexpected(visit->missing(kShape, required));
  return m;
}

Decoded<std::optional<MetricSnapshot>> decode_optional_metric(const JsonNode& node) {
  // A null is a success that holds nothing, distinct from the error a malformed snapshot gives.
  if (node.is_null()) return std::optional<MetricSnapshot>();
  auto m = decode_metric_snapshot(node);
  if (!m) return std::unexpected(std::move(m).error());
  return std::optional<MetricSnapshot>(std::move(*m));
}

Json OutcomeResult::to_json() const {
  return {{"rec_hash", rec_hash}, {"metric", metric},         {"baseline", baseline},
          {"current", current},   {"verdict", verdict},       {"horizon_ms", horizon_ms},
          {"measured_at_ms", measured_at_ms}};
}

Decoded<OutcomeResult> decode_outcome_result(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"rec_hash", "metric",     "baseline",      "current",
                                                 "verdict",  "horizon_ms", "measured_at_ms"};
  static const RecordShape kShape{"OutcomeResult", kFields};
  OutcomeResult r;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(r.rec_hash, decode_string(v));
      case 1: return assign(r.metric, decode_string(v));
      case 2: return assign(r.baseline, decode_f64(v));
      case 3: return assign(r.current, decode_f64(v));
      case 4: return assign(r.verdict, decode_string(v));
      case 5: return assign(r.horizon_ms, decode_i64(v));
      default: return assign(r.measured_at_ms, decode_i64(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // Place 5 is left out: a result without horizon_ms decodes with its default of 0.
  for (size_t required : {0, 1, 2, 3, 4, 6})
    if (!visit->has(required)) return std::unexpected(visit->missing(kShape, required));
  return r;
}

Json outcome_map_to_json(const OutcomeMap& map) {
  Json out = Json::object();
  for (const auto& [hash, list] : map) {
    // A hash whose list is empty still gets its entry, as an empty array.
    Json items = Json::array();
    for (const OutcomeResult& r : list) items.push_back(r.to_json());
    out[hash] = std::move(items);
  }
  return out;
}

Decoded<OutcomeMap> decode_outcome_map(const JsonNode& node) {
  return decode_map<std::vector<OutcomeResult>>(
      node, [](const JsonNode& v) { return decode_list<OutcomeResult>(v, decode_outcome_result); });
}

}  // namespace tessor
