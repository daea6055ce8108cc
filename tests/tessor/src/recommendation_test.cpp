// Recommendation records: the grain writer, the strict reader with its
// failure order and messages, audit records and metric snapshots.
#include <gtest/gtest.h>

#include "tessor/src/json_write.h"
#include "tessor/src/recommendation.h"

using namespace tessor;

namespace {

// A complete record with a CAL proposal and none of the optional guidance, metric or
// evidence_query. The tests below change single members of it, so a new required member has to be
// filled in here too.
Recommendation sample() {
  Recommendation r;
  r.analyzer = "tessor.cold_grains/1";
  r.params_snapshot = {{"min_age_days", 30}, {"max_recalls", 0}};
  r.origin = Origin::builtin();
  r.target_ref = "entity:cold/abc";
  r.action_kind = ActionKind::Flag;
  // The parts are separated by the byte 0x1f, and the analyzer appears without its version. The
  // literal is split because a hex escape takes in all hex digits that follow it: the "e" of
  // entity and the "f" of flag would otherwise become part of the escape.
  r.dedup_key = "tessor.cold_grains\x1f" "entity:cold/abc\x1f" "flag";
  r.summary = {"cold.grain", {{"subject", "s"}, {"age_days", 31}}};
  r.severity = Severity::Low;
  r.proposal = Proposal::cal_text("FORGET abc");
  r.destructive = true;
  r.rollbackable = false;
  r.evidence = {"abc"};
  r.confidence = 0.8;
  r.importance = 40.0;
  r.created_at_ms = 1700000000000;
  return r;
}

// Dereferences the result unchecked, so it may only be given records that can be written, which
// excludes non-finite numbers.
JsonMap fields_of(const Recommendation& r) { return r.to_grain_spec("tessor")->fields; }

// The decode message for the sample's fields after `change`.
std::string failure(const std::function<void(JsonMap&)>& change) {
  // Starts from fields that decode, so the message returned comes from the change alone. An empty
  // string means that the changed fields were still accepted.
  JsonMap f = fields_of(sample());
  change(f);
  auto r = Recommendation::from_fields("h", f);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRecommendation);
  std::string d = r.error().detail();
  EXPECT_EQ(d.rfind("decode h: ", 0), 0u);
  // Drops the 10 characters of "decode h: ", which the line above has just checked, so the table
  // can list the bare messages.
  return d.substr(10);
}

}  // namespace

TEST(Recommendation, GrainSpecWritesOneTextualForm) {
  // Keys come out sorted, whatever the order in which they were set: max_recalls precedes
  // min_age_days. The proposal is spread over the record itself, with its kind under "proposal"
  // and its text under "cal". Unset optional members are left out, as are the hash and the status,
  // and a whole double keeps its ".0", as in 40.0.
  auto spec = sample().to_grain_spec("tessor");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->kind, "recommendation");
  EXPECT_EQ(spec->namespace_, "tessor");
  EXPECT_EQ(write_json(Json(spec->fields)),
            "{\"action_kind\":\"flag\",\"analyzer\":\"tessor.cold_grains/1\",\"cal\":\"FORGET abc\","
            "\"confidence\":0.8,\"created_at_ms\":1700000000000,"
            "\"dedup_key\":\"tessor.cold_grains\\u001fentity:cold/abc\\u001fflag\",\"destructive\":true,"
            "\"evidence\":[\"abc\"],\"importance\":40.0,\"origin\":{\"kind\":\"builtin\"},"
            "\"params_snapshot\":{\"max_recalls\":0,\"min_age_days\":30},\"proposal\":\"cal\","
            "\"rollbackable\":false,\"severity\":\"low\","
            "\"summary\":{\"args\":{\"age_days\":31,\"subject\":\"s\"},\"template_id\":\"cold.grain\"},"
            "\"target_ref\":\"entity:cold/abc\"}");
}

TEST(Recommendation, WriterThenReaderReturnsTheRecord) {
  // Between them the three records use each kind of origin and each kind of proposal, so every
  // tagged form passes through both writer and reader.
  std::vector<Recommendation> records;
  records.push_back(sample());
  Recommendation full = sample();
  full.origin = Origin::command("ext/2");
  full.proposal = Proposal::edit("unified", "d1", "@@ -1 +1 @@");
  // Emptied containers must also survive the round trip, here together with an evidence_query in
  // place of listed evidence.
  full.evidence.clear();
  full.params_snapshot.clear();
  full.evidence_query = "RECALL x";
  full.guidance = "look";
  full.metric = MetricSnapshot{"tool_error_recurrence", 0.5, "count", 4, "30d", "t", "ns", "sig",
                               "RECALL tools", 86400000, {86400000, 604800000}};
  records.push_back(full);
  Recommendation data = sample();
  data.origin = Origin::llm("m1");
  data.proposal = Proposal::data_payload({{"revert_of", "h"}, {"metric", "m"}});
  records.push_back(data);
  // The loop takes a copy because the hash is set on it below.
  for (Recommendation r : records) {
    auto back = Recommendation::from_fields("hash1", fields_of(r));
    ASSERT_TRUE(back) << back.error().display();
    // The hash is not among the written fields. The reader takes it from its first argument, so
    // the expected record needs it before the two can be equal.
    r.hash = "hash1";
    EXPECT_EQ(*back, r);
  }
}

TEST(Recommendation, NonFiniteNumbersAreNotStored) {
  Recommendation r = sample();
  // JSON has no form for NaN, so the writer returns an error that names the member instead of a
  // spec.
  r.confidence = std::nan("");
  auto spec = r.to_grain_spec("tessor");
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().display(), "TES-E099 internal error: serialize recommendation: confidence is not a finite number");
}

// Which failure is reported depends on a fixed order. Values that are present are decoded first,
// in key order, so a bad confidence wins over a bad severity and even over a missing analyzer.
// Absent required keys come next, and the members of the proposal last: with both gone,
// rollbackable is reported before proposal. Inside an edit the same holds, and a diff of the wrong
// type is reported before the missing format.
TEST(Recommendation, DecodingFailuresAndDefaults) {
  struct Case {
    const char* what;
    std::function<void(JsonMap&)> change;
    // Compared in full, so both the wording and the choice of the reported failure are part of the
    // contract.
    const char* message;  // "" when the record decodes
  };
  // Several members accept more than one shape. A severity may be a string or a map with one key
  // and a null value. A proposal kind may be a name or an index from 0 to 2, where 1 is edit. An
  // origin may be an array with its kind first, and the lengths in its messages count only what
  // follows the kind: ["llm","m","x"] is reported as length 2. A missing evidence list is accepted
  // but a null one is not, whereas guidance, metric and evidence_query may be null. Unknown keys
  // are ignored.
  const Case cases[] = {
      {"created_at_ms missing", [](JsonMap& f) { f.erase("created_at_ms"); }, "missing field `created_at_ms`"},
      {"analyzer and severity missing", [](JsonMap& f) { f.erase("analyzer"); f.erase("severity"); },
       "missing field `analyzer`"},
      {"a failing value before an absent key",
       [](JsonMap& f) { f.erase("analyzer"); f["confidence"] = "x"; },
       "invalid type: string \"x\", expected f64"},
      {"the smaller failing key first", [](JsonMap& f) { f["confidence"] = "x"; f["severity"] = 3; },
       "invalid type: string \"x\", expected f64"},
      {"confidence integer", [](JsonMap& f) { f["confidence"] = 1; }, ""},
      {"created_at_ms float", [](JsonMap& f) { f["created_at_ms"] = 1.5; },
       "invalid type: floating point `1.5`, expected i64"},
      {"created_at_ms beyond i64", [](JsonMap& f) { f["created_at_ms"] = uint64_t{9223372036854775808u}; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"severity High", [](JsonMap& f) { f["severity"] = "High"; },
       "unknown variant `High`, expected one of `info`, `low`, `medium`, `high`"},
      {"severity as map", [](JsonMap& f) { f["severity"] = {{"high", nullptr}}; }, ""},
      {"severity map value", [](JsonMap& f) { f["severity"] = {{"high", 1}}; }, "invalid type: integer `1`, expected unit"},
      {"severity empty map", [](JsonMap& f) { f["severity"] = Json::object(); },
       "invalid value: map, expected map with a single key"},
      {"severity number", [](JsonMap& f) { f["severity"] = 3; }, "invalid type: integer `3`, expected string or map"},
      {"action kind", [](JsonMap& f) { f["action_kind"] = "Flag"; },
       "unknown variant `Flag`, expected one of `consolidate`, `flag_contradiction`, `cluster_failure`, `expire`, "
       "`merge_heads`, `revert`, `flag`"},
      {"no optional members", [](JsonMap& f) { f.erase("evidence"); }, ""},
      {"null optionals", [](JsonMap& f) { f["guidance"] = nullptr; f["metric"] = nullptr; f["evidence_query"] = nullptr; }, ""},
      {"null evidence", [](JsonMap& f) { f["evidence"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"evidence element", [](JsonMap& f) { f["evidence"] = {1}; }, "invalid type: integer `1`, expected a string"},
      {"extra key", [](JsonMap& f) { f["note"] = "x"; }, ""},
      {"proposal missing", [](JsonMap& f) { f.erase("proposal"); }, "missing field `proposal`"},
      {"absent keys before the proposal", [](JsonMap& f) { f.erase("proposal"); f.erase("rollbackable"); },
       "missing field `rollbackable`"},
      {"proposal CAL", [](JsonMap& f) { f["proposal"] = "CAL"; },
       "unknown variant `CAL`, expected one of `cal`, `edit`, `data`"},
      {"proposal index 1", [](JsonMap& f) { f["proposal"] = 1; f["format"] = "u"; f["base_digest"] = "d"; f["diff"] = "x"; }, ""},
      {"proposal index 3", [](JsonMap& f) { f["proposal"] = 3; },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"proposal negative", [](JsonMap& f) { f["proposal"] = -1; },
       "invalid type: integer `-1`, expected variant identifier"},
      {"proposal float", [](JsonMap& f) { f["proposal"] = 0.0; },
       "invalid type: floating point `0.0`, expected variant identifier"},
      {"edit without diff", [](JsonMap& f) { f["proposal"] = "edit"; f["format"] = "u"; f["base_digest"] = "d"; },
       "missing field `diff`"},
      {"edit order", [](JsonMap& f) { f["proposal"] = "edit"; }, "missing field `format`"},
      {"edit diff type", [](JsonMap& f) { f["proposal"] = "edit"; f["diff"] = 1; },
       "invalid type: integer `1`, expected a string"},
      {"cal with data", [](JsonMap& f) { f["data"] = 1; }, ""},
      {"data not a map", [](JsonMap& f) { f["proposal"] = "data"; f["data"] = Json::array(); },
       "invalid type: sequence, expected a map"},
      {"origin extra member", [](JsonMap& f) { f["origin"] = {{"kind", "builtin"}, {"id", "x"}}; }, ""},
      {"origin command without id", [](JsonMap& f) { f["origin"] = {{"kind", "command"}}; }, "missing field `id`"},
      {"origin empty", [](JsonMap& f) { f["origin"] = Json::object(); }, "missing field `kind`"},
      {"origin empty array", [](JsonMap& f) { f["origin"] = Json::array(); }, "missing field `kind`"},
      {"origin string", [](JsonMap& f) { f["origin"] = "builtin"; },
       "invalid type: string \"builtin\", expected internally tagged enum Origin"},
      {"origin LLM", [](JsonMap& f) { f["origin"] = {{"kind", "LLM"}}; },
       "unknown variant `LLM`, expected one of `builtin`, `command`, `llm`"},
      {"origin kind type", [](JsonMap& f) { f["origin"] = {{"kind", 1}}; },
       "invalid type: integer `1`, expected variant identifier"},
      {"origin array llm", [](JsonMap& f) { f["origin"] = {"llm", "m1"}; }, ""},
      {"origin array short", [](JsonMap& f) { f["origin"] = {"command"}; },
       "invalid length 0, expected struct variant Origin::Command with 1 element"},
      {"origin array builtin extra", [](JsonMap& f) { f["origin"] = {"builtin", "x"}; },
       "invalid length 1, expected 0 elements in sequence"},
      {"origin array long", [](JsonMap& f) { f["origin"] = {"llm", "m", "x"}; },
       "invalid length 2, expected 1 element in sequence"},
      {"summary array of one", [](JsonMap& f) { f["summary"] = {"t"}; }, ""},
      {"summary without args", [](JsonMap& f) { f["summary"] = {{"template_id", "t"}}; }, ""},
      {"summary empty array", [](JsonMap& f) { f["summary"] = Json::array(); },
       "invalid length 0, expected struct Summary with 2 elements"},
      {"summary long array", [](JsonMap& f) { f["summary"] = {"t", Json::object(), 1}; },
       "invalid length 3, expected fewer elements in array"},
      {"summary string", [](JsonMap& f) { f["summary"] = "t"; }, "invalid type: string \"t\", expected struct Summary"},
      {"params not a map", [](JsonMap& f) { f["params_snapshot"] = Json::array(); },
       "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.change), c.message) << c.what;

  // Accepting a record is not enough; this part checks what the absent members become.
  JsonMap f = fields_of(sample());
  f.erase("evidence");
  auto r = Recommendation::from_fields("h", f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->evidence.empty());
  EXPECT_FALSE(r->metric);
  // The fields carry no status, so a record just read starts as Pending.
  EXPECT_EQ(r->status, RecStatus::Pending);

  f = fields_of(sample());
  f.erase("created_at_ms");
  // The full text puts the hash given by the caller into the message, which tells the failing
  // record apart from others.
  EXPECT_EQ(Recommendation::from_fields("abc", f).error().display(),
            "TES-E012 invalid recommendation: decode abc: missing field `created_at_ms`");
}

TEST(MetricSnapshot, DecodingAndHorizons) {
  MetricSnapshot m{"m", 1.5, "count", 3, "live", std::nullopt, std::nullopt, std::nullopt, "q", 5, {}};
  // With an empty list, review_after_ms stands in as the only horizon.
  EXPECT_EQ(m.horizons(), std::vector<int64_t>{5});
  m.horizons_ms = {86400000, 3600000, 86400000};
  // The list is sorted and repeated values are kept, so a horizon listed twice is also measured
  // twice.
  EXPECT_EQ(m.horizons(), (std::vector<int64_t>{3600000, 86400000, 86400000}));

  // The result has two layers: the outer one tells whether decoding succeeded, the inner one
  // whether there is a metric at all.
  auto decode = [](const Json& v) { return decode_value<std::optional<MetricSnapshot>>(v, decode_optional_metric); };
  // Holds just the required members. The three optional strings and horizons_ms are left out, and
  // the integer baseline is accepted for a double.
  Json base = {{"metric", "m"}, {"baseline", 1}, {"unit", "u"}, {"n", 2}, {"window", "w"}, {"query", "q"}, {"review_after_ms", 5}};
  struct Case {
    const char* what;
    Json value;
    const char* message;
  };
  // Works on a copy, so a changed member does not carry over into the next row.
  auto with = [&](const char* k, Json v) {
    Json o = base;
    o[k] = std::move(v);
    return o;
  };
  // In the array form only the trailing horizons may be omitted, so ten elements decode and nine
  // do not. Five elements are reported as length 8 because the three optional places after them
  // may be absent, and query at index 8 is the first required one not filled. In the last row both
  // query and unit are missing; unit is named since absent members are reported in declared order,
  // not alphabetically.
  const Case cases[] = {
      {"n negative", with("n", -1), "invalid value: integer `-1`, expected u64"},
      {"n float", with("n", 2.0), "invalid type: floating point `2.0`, expected u64"},
      {"null subject", with("subject", nullptr), ""},
      {"horizon float", with("horizons_ms", {1.5}), "invalid type: floating point `1.5`, expected i64"},
      {"ten elements", {"m", 1, "u", 2, "w", nullptr, nullptr, nullptr, "q", 5}, ""},
      {"nine elements", {"m", 1, "u", 2, "w", nullptr, nullptr, nullptr, "q"},
       "invalid length 9, expected struct MetricSnapshot with 11 elements"},
      {"five elements", {"m", 1, "u", 2, "w"}, "invalid length 8, expected struct MetricSnapshot with 11 elements"},
      {"twelve elements", {"m", 1, "u", 2, "w", nullptr, nullptr, nullptr, "q", 5, {1}, 0},
       "invalid length 12, expected fewer elements in array"},
      {"string", "m", "invalid type: string \"m\", expected struct MetricSnapshot"},
      {"query missing", [&] { Json o = base; o.erase("query"); o.erase("unit"); return o; }(), "missing field `unit`"},
  };
  for (const Case& c : cases) {
    // The error here is the bare message, without the code and the "decode" prefix that
    // from_fields adds.
    auto r = decode(c.value);
    EXPECT_EQ(r ? "" : r.error(), c.message) << c.what;
  }
  auto null = decode(nullptr);
  ASSERT_TRUE(null);
  // A null is a successful decode that yields no metric, not a failure.
  EXPECT_FALSE(*null);
}

TEST(OutcomeMap, WriterAndReader) {
  OutcomeMap map;
  // h2 is inserted before h1, yet h1 is written first, because the output follows the order of the
  // keys.
  map["h2"].push_back({"h2", "m", 0.0, 3.0, "regressed", 86400000, 99});
  map["h1"].push_back({"h1", "m", 1.0, 1.0, "held", 0, 5});
  Json v = outcome_map_to_json(map);
  EXPECT_EQ(write_json(v),
            "{\"h1\":[{\"baseline\":1.0,\"current\":1.0,\"horizon_ms\":0,\"measured_at_ms\":5,\"metric\":\"m\","
            "\"rec_hash\":\"h1\",\"verdict\":\"held\"}],\"h2\":[{\"baseline\":0.0,\"current\":3.0,"
            "\"horizon_ms\":86400000,\"measured_at_ms\":99,\"metric\":\"m\",\"rec_hash\":\"h2\",\"verdict\":\"regressed\"}]}");
  auto back = decode_value<OutcomeMap>(v, decode_outcome_map);
  ASSERT_TRUE(back);
  // A whole number such as 3.0 is written with its fraction and must come back as an equal double,
  // so the maps can be compared directly.
  EXPECT_EQ(*back, map);

  auto decode = [](const Json& v) { return decode_value<OutcomeMap>(v, decode_outcome_map); };
  EXPECT_EQ(decode(nullptr).error(), "invalid type: null, expected a map");
  EXPECT_EQ(decode({{"h", 1}}).error(), "invalid type: integer `1`, expected a sequence");
  // One list with one outcome that lacks horizon_ms. That member falls back to 0, whereas verdict,
  // erased below, is required.
  Json no_horizon = {{"h", {{{"rec_hash", "h"}, {"metric", "m"}, {"baseline", 1}, {"current", 2}, {"verdict", "held"}, {"measured_at_ms", 1}}}}};
  EXPECT_EQ(decode(no_horizon)->at("h")[0].horizon_ms, 0);
  no_horizon["h"][0].erase("verdict");
  EXPECT_EQ(decode(no_horizon).error(), "missing field `verdict`");
}

TEST(AuditRecord, GrainSpec) {
  // A first audit entry has neither a previous entry nor a from_status. Both are left out of the
  // fields rather than written as null, and derived_from holds the recommendation's hash alone.
  AuditRecord a{"rh", "engine:tessor.x/1", "analyzer proposed", std::nullopt, 7, ObserverType::System,
                RecStatus::Pending, std::nullopt};
  GrainSpec spec = a.to_grain_spec("tessor");
  EXPECT_EQ(spec.kind, "observation");
  EXPECT_EQ(write_json(Json(spec.fields)),
            "{\"actor\":\"engine:tessor.x/1\",\"at_ms\":7,\"because\":\"analyzer proposed\",\"derived_from\":[\"rh\"],"
            "\"observation_kind\":\"tessor_audit\",\"observer_type\":\"system\",\"rec_hash\":\"rh\",\"to_status\":\"pending\"}");
  a.previous = "prev";
  a.from_status = RecStatus::Pending;
  a.to_status = RecStatus::Approved;
  spec = a.to_grain_spec("tessor");
  // The recommendation's hash stays first and the previous audit entry follows it, which links the
  // entries of one recommendation into a chain.
  EXPECT_EQ(write_json(spec.fields.at("derived_from")), "[\"rh\",\"prev\"]");
  EXPECT_EQ(spec.fields.at("from_status"), "pending");
  // with_field replaces a value that is already there. It is called on a moved spec, so spec must
  // not be read after this line.
  EXPECT_EQ(std::move(spec).with_field("actor", "x").fields.at("actor"), "x");
}
