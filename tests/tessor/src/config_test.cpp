// The persisted engine state: decoding, encoding and the rejection back-off.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tessor/src/config.h"
#include "tessor/src/json_write.h"

using namespace tessor;

namespace {

// What a state with nothing set encodes to: keys in order, each empty map written out, and
// schema_version 1 as the default. cooldown_strikes is missing here because an empty strikes map
// is left out of the encoding.
const char* kDefault =
    R"({"applied":{},"audit_heads":{},"config":{},"cooldowns":{},"creators":{},"measured":{},"outcomes":{},)"
    R"("schema_version":1,"state":{},"status_index":{}})";

// The decode failure of a state value, or its re-encoding.
std::string cycle(const Json& value) {
  // A decode failure and an encode failure both come back as display text, so one expected string
  // per case covers either way a cycle can end.
  auto p = TessorPersisted::from_value(value);
  if (!p) return p.error().display();
  auto v = p->to_value();
  return v ? write_json(*v) : v.error().display();
}


}  // namespace

TEST(TessorPersisted, EdgeCases) {
  struct Case {
    const char* what;
    const char* input;
    std::string output;  // re-encoded text or the error's display
  };
  // Builds an expected text by swapping the first match in kDefault. replace_from must occur
  // there: otherwise find gives npos and replace throws std::out_of_range.
  auto out = [](const char* replace_from, const char* replace_to) {
    std::string s = kDefault;
    size_t at = s.find(replace_from);
    s.replace(at, std::strlen(replace_from), replace_to);
    return s;
  };
  // Missing members take defaults, but null is accepted just for the whole document and for
  // optional members, not for a map, a list or the state record. Records may also come as arrays
  // in field order: [5,6] sets last_run_ms then watermark_ms, and [2,{},{}] sets schema_version to
  // 2 and leaves the later fields at their defaults. An array that ends before a required field,
  // or runs past the last one, is refused. Unknown keys are dropped, and 4294967296 is one past
  // the largest u32.
  const Case cases[] = {
      {"null", "null", kDefault},
      {"empty", "{}", kDefault},
      {"version 7", R"({"schema_version":7})", out("\"schema_version\":1", "\"schema_version\":7")},
      {"negative version", R"({"schema_version":-1})",
       "TES-E099 internal error: decode tessor state: invalid value: integer `-1`, expected u32"},
      {"big version", R"({"schema_version":4294967296})",
       "TES-E099 internal error: decode tessor state: invalid value: integer `4294967296`, expected u32"},
      {"empty strikes", R"({"cooldown_strikes":{}})", kDefault},
      {"strikes", R"({"cooldown_strikes":{"k":2},"cooldowns":{"k":5}})",
       out("\"cooldowns\":{}", "\"cooldown_strikes\":{\"k\":2},\"cooldowns\":{\"k\":5}")},
      {"config nulls", R"({"config":{"a":{"enabled":null,"severity_floor":null}}})",
       out("\"config\":{}", "\"config\":{\"a\":{\"params\":{}}}")},
      {"config set", R"({"config":{"a":{"enabled":false,"severity_floor":"high","namespaces":["x"],"params":{"p":1}}}})",
       out("\"config\":{}",
           "\"config\":{\"a\":{\"enabled\":false,\"namespaces\":[\"x\"],\"params\":{\"p\":1},\"severity_floor\":\"high\"}}")},
      {"config empty namespaces", R"({"config":{"a":{"namespaces":[]}}})",
       out("\"config\":{}", "\"config\":{\"a\":{\"params\":{}}}")},
      {"config positional", R"({"config":{"a":[true,{},"low"]}})",
       out("\"config\":{}", "\"config\":{\"a\":{\"enabled\":true,\"params\":{},\"severity_floor\":\"low\"}}")},
      {"config null", R"({"config":null})",
       "TES-E099 internal error: decode tessor state: invalid type: null, expected a map"},
      {"config params null", R"({"config":{"a":{"params":null}}})",
       "TES-E099 internal error: decode tessor state: invalid type: null, expected a map"},
      {"state null marks", R"({"state":{"last_run_ms":null}})", kDefault},
      {"state null", R"({"state":null})",
       "TES-E099 internal error: decode tessor state: invalid type: null, expected struct TessorState"},
      {"state marks", R"({"state":[5,6]})", out("\"state\":{}", "\"state\":{\"last_run_ms\":5,\"watermark_ms\":6}")},
      {"state float", R"({"state":{"watermark_ms":1.0}})",
       "TES-E099 internal error: decode tessor state: invalid type: floating point `1.0`, expected i64"},
      {"applied without rollbackable", R"({"applied":{"h":{"applied_at_ms":1,"target_ref":"t"}}})",
       "TES-E099 internal error: decode tessor state: missing field `rollbackable`"},
      {"applied minimal", R"({"applied":{"h":{"applied_at_ms":1,"target_ref":"t","rollbackable":true,"metric":null}}})",
       out("\"applied\":{}",
           "\"applied\":{\"h\":{\"applied_at_ms\":1,\"created_hashes\":[],\"rollbackable\":true,\"target_ref\":\"t\"}}")},
      {"applied short array", R"({"applied":{"h":[1,"t"]}})",
       "TES-E099 internal error: decode tessor state: invalid length 2, expected struct AppliedRecord with 5 elements"},
      {"applied long array", R"({"applied":{"h":[1,"t",true,[],null,0]}})",
       "TES-E099 internal error: decode tessor state: invalid length 6, expected fewer elements in array"},
      {"applied created null", R"({"applied":{"h":{"applied_at_ms":1,"target_ref":"t","rollbackable":true,"created_hashes":null}}})",
       "TES-E099 internal error: decode tessor state: invalid type: null, expected a sequence"},
      {"applied string", R"({"applied":{"h":"x"}})",
       "TES-E099 internal error: decode tessor state: invalid type: string \"x\", expected struct AppliedRecord"},
      {"status", R"({"status_index":{"h":"applied","g":"expired"}})",
       out("\"status_index\":{}", "\"status_index\":{\"g\":\"expired\",\"h\":\"applied\"}")},
      {"bad status", R"({"status_index":{"h":"done"}})",
       "TES-E099 internal error: decode tessor state: unknown variant `done`, expected one of `pending`, `approved`, "
       "`rejected`, `applied`, `rolled_back`, `expired`"},
      {"unknown keys", R"({"zzz":[1,{"x":null}],"config":{"a":{"other":1}}})",
       out("\"config\":{}", "\"config\":{\"a\":{\"params\":{}}}")},
      {"string", R"("state")",
       "TES-E099 internal error: decode tessor state: invalid type: string \"state\", expected struct TessorPersisted"},
      {"number", "3", "TES-E099 internal error: decode tessor state: invalid type: integer `3`, expected struct TessorPersisted"},
      {"boolean", "true",
       "TES-E099 internal error: decode tessor state: invalid type: boolean `true`, expected struct TessorPersisted"},
      {"positional", R"([2,{},{}])", out("\"schema_version\":1", "\"schema_version\":2")},
      {"measured", R"({"measured":{"h":[3,3]}})", out("\"measured\":{}", "\"measured\":{\"h\":[3,3]}")},
      {"measured float", R"({"measured":{"h":[3.5]}})",
       "TES-E099 internal error: decode tessor state: invalid type: floating point `3.5`, expected i64"},
      {"strike beyond u32", R"({"cooldown_strikes":{"k":4294967296}})",
       "TES-E099 internal error: decode tessor state: invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    // The input has to be readable JSON, so that a mismatch below is about decoding the state and
    // not about syntax.
    auto node = read_json_text(c.input);
    ASSERT_TRUE(node) << c.what;
    EXPECT_EQ(cycle(node_to_json(*node)), c.output) << c.what;
  }
}

// Each round fills a state at random, encodes it, decodes the result and compares the two. The
// fixed seed gives the same 200 states on every run, so a failing round can be repeated.
TEST(TessorPersisted, DecodeAfterEncodeOverGeneratedStates) {
  std::mt19937_64 rng(7);
  // Yields 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // There are just 50 base keys, so draws collide at times, and about one in four carries a
  // non-ASCII letter and a quote.
  auto text = [&] { return std::string("k") + std::to_string(pick(50)) + (pick(4) == 0 ? "\u00e9\"" : ""); };
  for (int round = 0; round < 200; ++round) {
    TessorPersisted p;
    p.schema_version = static_cast<uint32_t>(rng());
    for (int i = pick(3); i > 0; --i) {
      // A repeated key returns the entry already there, so a second draw changes the same config
      // and appends to its namespaces.
      AnalyzerConfig& c = p.config[text()];
      // The outer draw decides whether the optional is set at all, so unset, false and true all
      // occur. Unset must come back as unset and not as false.
      if (pick(2)) c.enabled = pick(2) == 1;
      // The cast is valid for 0 to 3, matching the four severities; a changed enum needs a changed
      // bound here.
      if (pick(2)) c.severity_floor = static_cast<Severity>(pick(4));
      if (pick(2)) c.params = {{"p", pick(5)}, {"q", 0.25}};
      for (int n = pick(3); n > 0; --n) c.namespaces.push_back(text());
    }
    if (pick(2)) p.state.last_run_ms = static_cast<int64_t>(rng());
    // Gives 0 down to -999, so that negative marks pass through the signed decoder as well.
    if (pick(2)) p.state.watermark_ms = -static_cast<int64_t>(pick(1000));
    for (int i = pick(4); i > 0; --i) {
      std::string h = text();
      // Six is the number of statuses that the decoder accepts; a larger bound would produce a
      // value with no name to encode.
      p.status_index[h] = static_cast<RecStatus>(pick(6));
      p.audit_heads[h] = text();
      p.creators[h] = "engine:" + text();
      // The shift keeps the clock below 2^62, which leaves room to add the longest back-off
      // without overflowing int64_t.
      p.record_rejection(text(), static_cast<int64_t>(rng() >> 2));
      AppliedRecord& a = p.applied[h];
      a.applied_at_ms = pick(1000);
      a.target_ref = "entity:" + text();
      a.rollbackable = pick(2);
      if (pick(2)) a.created_hashes = {text(), text()};
      if (pick(2)) a.metric = MetricSnapshot{"m", 0.5, "count", rng(), "live", text(), std::nullopt, "r", "q", 5, {1, 2}};
      p.measured[h] = {pick(9), pick(9)};
      // Fractions such as 1/3 and 1/7 have no exact binary form, so they show that doubles return
      // bit for bit equal. A repeated h appends a second outcome to the same list.
      p.outcomes[h].push_back({h, "m", 1.0 / (1 + pick(7)), static_cast<double>(pick(9)), "held", pick(9), 77});
    }
    auto value = p.to_value();
    ASSERT_TRUE(value);
    auto back = TessorPersisted::from_value(*value);
    ASSERT_TRUE(back) << back.error().display();
    // Compares whole states, so a member left out of the encoding because it is unset or empty
    // must decode to an equal one.
    EXPECT_EQ(*back, p);
  }
}

TEST(TessorPersisted, NonFiniteNumbersAreNotEncoded) {
  TessorPersisted p;
  // JSON has no form for NaN, so encoding fails instead of writing null. The message gives the
  // path down to the map key, outcomes.h, and not the field within the record.
  p.outcomes["h"].push_back({"h", "m", 0.0, std::nan(""), "held", 0, 0});
  EXPECT_EQ(p.to_value().error().display(), "TES-E099 internal error: encode tessor state: outcomes.h is not a finite number");
}

TEST(TessorPersisted, RejectionBackoff) {
  // The wait starts at 604800000 ms, seven days, and doubles with each strike up to a cap of
  // 7776000000 ms, ninety days. Three strikes give 604800000 * 8 = 4838400000; four would give
  // 9676800000 and are cut to the cap. The counts 31 and 4294967295 check that a huge strike count
  // still lands on the cap and does not overflow.
  const std::pair<uint32_t, int64_t> steps[] = {{0, 604800000},  {1, 1209600000}, {2, 2419200000},
                                                {3, 4838400000}, {4, 7776000000}, {31, 7776000000},
                                                {4294967295u, 7776000000}};
  for (auto [strikes, backoff] : steps) EXPECT_EQ(rejection_backoff_ms(strikes), backoff) << strikes;

  TessorPersisted p;
  // The wait is taken from the strikes held before this rejection: zero strikes give the seven
  // days, and the count then becomes 1.
  p.record_rejection("k", 1000);
  EXPECT_EQ(p.cooldown_strikes["k"], 1u);
  EXPECT_EQ(p.cooldowns["k"], 1000 + 604800000);
  // Raises the count from 1 to 5. The last of the four calls sees 4 strikes and so gets the cap,
  // counted from its own clock of 5000 and not added to the earlier cooldown.
  for (int i = 0; i < 4; ++i) p.record_rejection("k", 5000);
  EXPECT_EQ(p.cooldown_strikes["k"], 5u);
  EXPECT_EQ(p.cooldowns["k"], 5000 + 7776000000);
  // At the largest u32 the count stays where it is. Wrapping to 0 would bring the next rejection
  // back to the shortest wait.
  p.cooldown_strikes["k"] = 4294967295u;
  p.record_rejection("k", 0);
  EXPECT_EQ(p.cooldown_strikes["k"], 4294967295u);
  EXPECT_EQ(p.cooldowns["k"], 7776000000);
  // A cooldown equal to the pass clock no longer blocks; one millisecond later does.
  EXPECT_FALSE(p.cooling_down("k", 7776000000));
  EXPECT_TRUE(p.cooling_down("k", 7776000000 - 1));
  // A key with no recorded rejection is not cooling down, even at clock 0.
  EXPECT_FALSE(p.cooling_down("other", 0));
}
