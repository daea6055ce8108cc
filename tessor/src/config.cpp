/*
 * Turns the engine's remembered state into JSON and back, and works out how long a rejected key is
 * held off. Decoding visits a record's fields by number and fills a default-constructed struct, so
 * an absent field keeps its default unless a later check demands it. Encoding writes the same
 * field names and leaves out optionals that are unset. record_rejection and cooling_down meet in
 * the cooldowns map: the first stores the end of a hold-off, the second compares it with the time
 * it is given.
 */
#include "tessor/src/config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tessor {

namespace {

// Null reads as unset, the same result an absent field gives, while any other value must pass the
// plain decoder or the whole decode fails. The two decoders after this one follow the same rule.
Decoded<std::optional<bool>> decode_optional_bool(const JsonNode& v) {
  if (v.is_null()) return std::optional<bool>();
  auto b = decode_bool(v);
  if (!b) return std::unexpected(std::move(b).error());
  return std::optional<bool>(*b);
}

Decoded<std::optional<int64_t>> decode_optional_i64(const JsonNode& v) {
  if (v.is_null()) return std::optional<int64_t>();
  auto i = decode_i64(v);
  if (!i) return std::unexpected(std::move(i).error());
  return std::optional<int64_t>(*i);
}

Decoded<std::optional<Severity>> decode_optional_severity(const JsonNode& v) {
  if (v.is_null()) return std::optional<Severity>();
  auto s = decode_severity(v);
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<Severity>(*s);
}

Decoded<AnalyzerConfig> decode_analyzer_config(const JsonNode& node) {
  // The position of a name here is the case number in the switch below, and the last name is taken
  // by default. Names and cases have to be changed together, or values land in the wrong members.
  static constexpr std::string_view kFields[] = {"enabled", "params", "severity_floor", "namespaces"};
  static const RecordShape kShape{"AnalyzerConfig", kFields};
  AnalyzerConfig c;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(c.enabled, decode_optional_bool(v));
      case 1: {
        auto o = decode_object(v);
        if (!o) return std::unexpected(std::move(o).error());
        // get_ref needs a value that holds an object, which the successful decode_object above has
        // settled; the map is then moved out instead of copied.
        c.params = std::move(o->get_ref<JsonMap&>());
        return {};
      }
      case 2: return assign(c.severity_floor, decode_optional_severity(v));
      default: return assign(c.namespaces, decode_string_list(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return c;
}

Decoded<TessorState> decode_state(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"last_run_ms", "watermark_ms"};
  static const RecordShape kShape{"TessorState", kFields};
  TessorState s;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    return field == 0 ? assign(s.last_run_ms, decode_optional_i64(v)) : assign(s.watermark_ms, decode_optional_i64(v));
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return s;
}

Decoded<AppliedRecord> decode_applied(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"applied_at_ms", "target_ref", "rollbackable", "created_hashes",
                                                 "metric"};
  static const RecordShape kShape{"AppliedRecord", kFields};
  AppliedRecord a;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(a.applied_at_ms, decode_i64(v));
      case 1: return assign(a.target_ref, decode_string(v));
      case 2: return assign(a.rollbackable, decode_bool(v));
      case 3: return assign(a.created_hashes, decode_string_list(v));
      default: return assign(a.metric, decode_optional_metric(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  // The first three names of kFields are required, so the bound 3 depends on their order.
  // created_hashes and metric may be absent and stay empty. When several are missing, the one with
  // the lowest index is reported.
  for (size_t f = 0; f < 3; ++f)
    if (!visit->has(f)) return std::unexpected(visit->missing(kShape, f));
  return a;
}

// params is written even when empty. The other three appear only when set, so that reading the
// record back leaves them unset again.
Json config_to_json(const AnalyzerConfig& c) {
  Json o = {{"params", Json(c.params)}};
  if (c.enabled) o["enabled"] = *c.enabled;
  if (c.severity_floor) o["severity_floor"] = severity_name(*c.severity_floor);
  if (!c.namespaces.empty()) o["namespaces"] = c.namespaces;
  return o;
}

Json applied_to_json(const AppliedRecord& a) {
  Json o = {{"applied_at_ms", a.applied_at_ms},
            {"target_ref", a.target_ref},
            {"rollbackable", a.rollbackable},
            {"created_hashes", a.created_hashes}};
  if (a.metric) o["metric"] = a.metric->to_json();
  return o;
}

template <class T, class F>
Json map_to_json(const std::map<std::string, T>& map, F&& value) {
  // Starts as an explicit object because a default Json is null; an empty map is thus stored as
  // {}.
  Json o = Json::object();
  for (const auto& [key, v] : map) o[key] = value(v);
  return o;
}

}  // namespace

Decoded<TessorPersisted> decode_tessor_persisted(const JsonNode& node) {
  if (node.is_null()) return TessorPersisted{};
  static constexpr std::string_view kFields[] = {"schema_version", "config",           "state",   "status_index",
                                                 "audit_heads",    "creators",         "cooldowns", "cooldown_strikes",
                                                 "applied",        "measured",         "outcomes"};
  static const RecordShape kShape{"TessorPersisted", kFields};
  TessorPersisted p;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    // The numbers count through all rows of kFields: "cooldown_strikes" is 7 and "applied" is 8.
    // No field is checked for presence afterwards, so a record that lacks some still decodes.
    switch (field) {
      case 0: return assign(p.schema_version, decode_u32(v));
      case 1: return assign(p.config, decode_map<AnalyzerConfig>(v, decode_analyzer_config));
      case 2: return assign(p.state, decode_state(v));
      case 3: return assign(p.status_index, decode_map<RecStatus>(v, decode_rec_status));
      case 4: return assign(p.audit_heads, decode_map<std::string>(v, decode_string));
      case 5: return assign(p.creators, decode_map<std::string>(v, decode_string));
      case 6: return assign(p.cooldowns, decode_map<int64_t>(v, decode_i64));
      case 7: return assign(p.cooldown_strikes, decode_map<uint32_t>(v, decode_u32));
      case 8: return assign(p.applied, decode_map<AppliedRecord>(v, decode_applied));
      case 9: return assign(p.measured, decode_map<std::vector<int64_t>>(v, decode_i64_list));
      default: return assign(p.outcomes, decode_outcome_map(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return p;
}

Result<TessorPersisted> TessorPersisted::from_value(const Json& value) {
  auto p = decode_value<TessorPersisted>(value, decode_tessor_persisted);
  if (!p) return Err(ErrorKind::Internal, "decode tessor state: " + p.error());
  return std::move(*p);
}

Result<Json> TessorPersisted::to_value() const {
  // A float that is not finite would be stored as null, and the state could
  // then never be decoded again: every later operation would fail.
  auto not_finite = [](const std::string& where) {
    return Err(ErrorKind::Internal, fmt::format("encode tessor state: {} is not a finite number", where));
  };
  // Checked before any JSON is built, so a failure yields no partial value. The maps are walked in
  // key order, applied before outcomes, and the first bad number gives the message, such as
  // "applied.ab12.metric.baseline" for the hash "ab12".
  for (const auto& [hash, a] : applied)
    if (a.metric && !std::isfinite(a.metric->baseline)) return not_finite("applied." + hash + ".metric.baseline");
  for (const auto& [hash, list] : outcomes)
    for (const OutcomeResult& r : list)
      if (!std::isfinite(r.baseline) || !std::isfinite(r.current)) return not_finite("outcomes." + hash);

  Json o = Json::object();
  o["schema_version"] = schema_version;
  o["config"] = map_to_json(config, config_to_json);
  Json state_json = Json::object();
  if (state.last_run_ms) state_json["last_run_ms"] = *state.last_run_ms;
  if (state.watermark_ms) state_json["watermark_ms"] = *state.watermark_ms;
  o["state"] = std::move(state_json);
  o["status_index"] = map_to_json(status_index, [](RecStatus s) { return Json(as_str(s)); });
  o["audit_heads"] = map_to_json(audit_heads, [](const std::string& s) { return Json(s); });
  o["creators"] = map_to_json(creators, [](const std::string& s) { return Json(s); });
  o["cooldowns"] = map_to_json(cooldowns, [](int64_t t) { return Json(t); });
  // Left out when empty, unlike the other maps, which are written as {}. Decoding then keeps the
  // default empty map, so the round trip still gives an equal record.
  if (!cooldown_strikes.empty()) o["cooldown_strikes"] = map_to_json(cooldown_strikes, [](uint32_t s) { return Json(s); });
  o["applied"] = map_to_json(applied, applied_to_json);
  o["measured"] = map_to_json(measured, [](const std::vector<int64_t>& h) { return Json(h); });
  o["outcomes"] = outcome_map_to_json(outcomes);
  return o;
}

int64_t rejection_backoff_ms(uint32_t strikes) {
  constexpr int64_t kWeek = 604800000;
  constexpr int64_t kCap = 7776000000;  // 90 days
  // Bounds the shift, since shifting a 64-bit value by 64 or more is undefined. The result does
  // not suffer: 3 strikes give 604800000 * 8 = 4838400000, and 4 would give 9676800000, already
  // over the cap.
  uint32_t shift = std::min<uint32_t>(strikes, 31);
  // 7 days << 31 still fits 64 bits.
  return std::min<int64_t>(kWeek << shift, kCap);
}

void TessorPersisted::record_rejection(const std::string& dedup_key, int64_t now_ms) {
  // A new key starts at 0 strikes. The reference points into the map, so the increment below is
  // stored without another lookup.
  uint32_t& strikes = cooldown_strikes[dedup_key];
  // Taken before the increment: the first rejection sees 0 strikes and holds the key for 7 days,
  // the second sees 1 and holds it for 14.
  int64_t backoff = rejection_backoff_ms(strikes);
  // Stops at the maximum, because wrapping to 0 would bring the hold-off back to 7 days.
  if (strikes != std::numeric_limits<uint32_t>::max()) ++strikes;
  // Saturating: a clock near the end of time keeps the key held off.
  int64_t until = now_ms > std::numeric_limits<int64_t>::max() - backoff ? std::numeric_limits<int64_t>::max()
                                                                          : now_ms + backoff;
  // Replaces any earlier end instead of adding to it; the new hold-off counts from now_ms.
  cooldowns[dedup_key] = until;
}

// The stored end is exclusive. A first rejection at 1000 stores 604801000: the key is held at
// 604800999 and free at 604801000. An expired entry stays in the map and answers false, as a key
// without an entry does.
bool TessorPersisted::cooling_down(const std::string& dedup_key, int64_t now_ms) const {
  auto it = cooldowns.find(dedup_key);
  return it != cooldowns.end() && it->second > now_ms;
}

}  // namespace tessor
