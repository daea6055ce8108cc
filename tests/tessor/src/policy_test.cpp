// The host policy: strict reading of the file and its three queries.
#include <gtest/gtest.h>

#include "tessor/src/policy.h"

using namespace tessor;

namespace {

// Gives an empty string when the text is accepted, so a row of the table below that wrongly parses
// shows up as a mismatch.
std::string error_of(std::string_view text) {
  auto p = Policy::from_json(text);
  return p ? "" : p.error().display();
}

Policy parse(std::string_view text) {
  auto p = Policy::from_json(text);
  EXPECT_TRUE(p) << p.error().display();
  // The default policy lets the test go on after a failed expectation instead of dereferencing an
  // empty result.
  return p ? *p : Policy{};
}

}  // namespace

TEST(Policy, Reading) {
  // Every member may be left out, and an empty object equals a default policy.
  EXPECT_EQ(parse("{}"), Policy{});
  EXPECT_EQ(parse(" {} \n"), Policy{});
  // The key "f" is repeated inside severity_floors, which is a free map and accepts it. A repeated
  // member of the policy itself, such as deny, is an error in the table below.
  Policy full = parse(R"({"auto_apply_enabled":true,"auto_apply":[{"analyzer":"a","targets":["memory"],"max_severity":"low"}],
      "deny":["d"],"severity_floors":{"f":"high","f":"low"},"telemetry":"full"})");
  EXPECT_TRUE(full.auto_apply_enabled);
  ASSERT_EQ(full.auto_apply.size(), 1u);
  EXPECT_EQ(full.auto_apply[0].max_severity, Severity::Low);
  EXPECT_EQ(full.severity_floors.at("f"), Severity::Low);  // the last repeated key holds
  EXPECT_EQ(full.telemetry, TelemetryMode::Full);
  // The positional forms.
  Policy positional = parse(R"([true, [["a", ["query"], "high"]], ["x"]])");
  EXPECT_TRUE(positional.auto_apply_enabled);
  EXPECT_EQ(positional.deny, std::vector<std::string>{"x"});
  EXPECT_EQ(positional.auto_apply[0].targets, std::vector<std::string>{"query"});

  // Columns count from 1. A bad value or key is reported where it starts, so `x` in {"x":1} is at
  // column 2. A missing member or a wrong array length is noticed only at the end, so its column
  // is that of the closing bracket, such as 44 for the grant without max_severity.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"x":1})",
       "TES-E011 invalid proposal: policy: unknown field `x`, expected one of `auto_apply_enabled`, `auto_apply`, "
       "`deny`, `severity_floors`, `telemetry` at line 1 column 2"},
      {R"({"deny":[],"deny":[]})", "TES-E011 invalid proposal: policy: duplicate field `deny` at line 1 column 12"},
      {R"({"auto_apply":[{"analyzer":"a","targets":[]}]})",
       "TES-E011 invalid proposal: policy: missing field `max_severity` at line 1 column 44"},
      {R"({"auto_apply":[{"analyzer":"a","targets":[],"max_severity":"low","x":1}]})",
       "TES-E011 invalid proposal: policy: unknown field `x`, expected one of `analyzer`, `targets`, `max_severity` at "
       "line 1 column 66"},
      {R"({"auto_apply":["a"]})",
       "TES-E011 invalid proposal: policy: invalid type: string \"a\", expected struct AutoApplyGrant at line 1 column 16"},
      {R"({"auto_apply":[["a",[]]]})",
       "TES-E011 invalid proposal: policy: invalid length 2, expected struct AutoApplyGrant with 3 elements at line 1 "
       "column 23"},
      {R"({"severity_floors":{"a":"High"}})",
       "TES-E011 invalid proposal: policy: unknown variant `High`, expected one of `info`, `low`, `medium`, `high` at "
       "line 1 column 25"},
      {R"({"telemetry":"on"})",
       "TES-E011 invalid proposal: policy: unknown variant `on`, expected one of `off`, `aggregate`, `full` at line 1 "
       "column 14"},
      {"[]  x", "TES-E011 invalid proposal: policy: trailing characters at line 1 column 5"},
      {"\"p\"", "TES-E011 invalid proposal: policy: invalid type: string \"p\", expected struct Policy at line 1 column 1"},
      {"null", "TES-E011 invalid proposal: policy: invalid type: null, expected struct Policy at line 1 column 1"},
      {"[false,[],[],{},\"off\",1]",
       "TES-E011 invalid proposal: policy: invalid length 6, expected fewer elements in array at line 1 column 24"},
      {R"({"deny":"x"})", "TES-E011 invalid proposal: policy: invalid type: string \"x\", expected a sequence at line 1 column 9"},
  };
  for (auto [text, message] : bad) EXPECT_EQ(error_of(text), message) << text;
}

TEST(Policy, Queries) {
  Policy p = parse(R"({"deny":["tessor.cold_grains/7","tessor"],
      "severity_floors":{"tessor.staleness/1":"high","tessor.staleness":"low"}})");
  // The version after the slash in an entry is ignored, so a denial written for "/7" covers the
  // whole family.
  EXPECT_TRUE(p.denies("tessor.cold_grains"));
  // The entry "tessor" is no prefix rule: it must not reach other analyzers whose names begin with
  // "tessor.".
  EXPECT_FALSE(p.denies("tessor.coverage_gap"));
  EXPECT_TRUE(p.denies("tessor"));  // only an analyzer of that very family
  // Both keys belong to this family. The shorter one sorts first, so its "low" is used even though
  // the other key asks for "high".
  EXPECT_EQ(p.severity_floor("tessor.staleness"), Severity::Low);  // first key in byte order
  EXPECT_FALSE(p.severity_floor("tessor.cold_grains"));

  Policy grants = parse(R"({"auto_apply_enabled":true,"auto_apply":[
      {"analyzer":"tessor.duplicate_sweep/1","targets":["host","memory"],"max_severity":"medium"},
      {"analyzer":"tessor.duplicate_sweep","targets":["memory"],"max_severity":"high"},
      {"analyzer":"x","targets":["host"],"max_severity":"high"}]})");
  // The grants are searched until one allows the request, and max_severity is inclusive. The first
  // grant stops at medium, so the High request on the next line passes through the second one.
  EXPECT_TRUE(grants.grants_auto_apply("tessor.duplicate_sweep", "memory", Severity::Medium));
  EXPECT_TRUE(grants.grants_auto_apply("tessor.duplicate_sweep", "memory", Severity::High));  // the later grant
  // No grant of this analyzer lists "query", so even the lowest severity is refused.
  EXPECT_FALSE(grants.grants_auto_apply("tessor.duplicate_sweep", "query", Severity::Info));
  // The grant for "x" names host and allows high, yet the answer is no: the host class is not
  // applied automatically even when a grant lists it.
  EXPECT_FALSE(grants.grants_auto_apply("x", "host", Severity::Info));
  EXPECT_FALSE(grants.grants_auto_apply("x", "prompt", Severity::Info));
  Policy off = grants;
  // The main switch overrides the grants, which are otherwise unchanged here.
  off.auto_apply_enabled = false;
  EXPECT_FALSE(off.grants_auto_apply("tessor.duplicate_sweep", "memory", Severity::Info));
}
