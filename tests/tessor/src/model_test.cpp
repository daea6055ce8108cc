// Target references, the typed readers of grain records, and enumerations.
#include <gtest/gtest.h>

#include "tessor/src/model.h"
#include "tessor/src/recommendation.h"

using namespace tessor;

TEST(TargetRef, Parse) {
  auto ok = TargetRef::parse("entity:budget/assembly");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->scheme, "entity");
  EXPECT_EQ(ok->opaque, "budget/assembly");
  // Only the first colon splits.
  auto q = TargetRef::parse("query:RECALL x:y");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->opaque, "RECALL x:y");
  EXPECT_EQ(q->text(), "query:RECALL x:y");

  struct Bad {
    const char* in;
    const char* display;
  };
  // The rows show the order of the checks: a missing colon is reported first, then an empty scheme
  // or opaque part, then an unknown scheme. "grain:" has a known scheme yet fails for its empty
  // opaque part, and "Entity" fails because schemes match by exact case. The input is quoted back
  // with its own quotes escaped, so a"b appears as a\"b.
  const Bad bad[] = {
      {"abc", "TES-E010 invalid target_ref: missing scheme in \"abc\""},
      {"grain:", "TES-E010 invalid target_ref: empty scheme or opaque in \"grain:\""},
      {":x", "TES-E010 invalid target_ref: empty scheme or opaque in \":x\""},
      {"Entity:x", "TES-E010 invalid target_ref: unknown scheme \"Entity\" in \"Entity:x\""},
      {"a\"b:c", "TES-E010 invalid target_ref: unknown scheme \"a\\\"b\" in \"a\\\"b:c\""},
  };
  for (const Bad& b : bad) {
    auto r = TargetRef::parse(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().display(), b.display);
  }
}

TEST(TargetRef, TargetClass) {
  // The class is looked up from the bare scheme, and a scheme outside the known ones, such as
  // "other", falls back to "host".
  const std::pair<const char*, const char*> cases[] = {
      {"doc", "prompt"},   {"grain", "memory"}, {"entity", "memory"}, {"query", "query"},
      {"template", "query"}, {"host", "host"},  {"other", "host"},
  };
  for (auto [scheme, cls] : cases) EXPECT_EQ(TargetRef::target_class(scheme), cls) << scheme;
}

TEST(GrainRecord, TypedReadersPassOverOtherTypes) {
  // Each reader tries several keys in turn and skips a value of the wrong type. The string "0.9"
  // under proficiency is passed over, so confidence supplies 0.4; the number under tool_content
  // gives way to content.
  GrainRecord r = make_record("h", "skill", "", 0,
                              {{"proficiency", "0.9"}, {"confidence", 0.4}, {"tool_content", 3}, {"content", "boom"},
                               {"goal_state", 1}, {"state", "active"}, {"name", "x"}, {"tool_name", false}});
  EXPECT_EQ(r.skill_proficiency(), 0.4);
  EXPECT_EQ(r.tool_content(), "boom");
  EXPECT_EQ(r.goal_state(), "active");
  EXPECT_EQ(r.tool_name(), "x");
  EXPECT_EQ(r.skill_name(), "x");

  GrainRecord empty;
  EXPECT_FALSE(empty.skill_proficiency());
  EXPECT_FALSE(empty.tool_content());
  // An integer proficiency is widened to double, and error is preferred to body when both are
  // strings.
  const GrainRecord some =
      make_record("h", "skill", "", 0, {{"proficiency", 7}, {"skill_name", "s"}, {"error", "e"}, {"body", "b"}});
  EXPECT_EQ(some.skill_proficiency(), 7.0);
  EXPECT_EQ(some.skill_name(), "s");
  EXPECT_EQ(some.tool_content(), "e");
  // This is 2^64 - 1, above the int64_t range, so the value must be read as unsigned before it
  // becomes a double.
  const GrainRecord big = make_record("h", "skill", "", 0, {{"proficiency", uint64_t{18446744073709551615u}}});
  EXPECT_EQ(big.skill_proficiency(), 18446744073709551615.0);
}

TEST(Enumerations, NamesAndOrder) {
  EXPECT_LT(Severity::Info, Severity::Low);
  EXPECT_LT(Severity::Medium, Severity::High);
  EXPECT_EQ(severity_name(Severity::Medium), "medium");
  EXPECT_EQ(severity_from_name("high"), Severity::High);
  // Names match by exact case; another spelling gives no value rather than a default.
  EXPECT_FALSE(severity_from_name("High"));
  EXPECT_EQ(action_kind_name(ActionKind::FlagContradiction), "flag_contradiction");
  EXPECT_EQ(action_kind_name(ActionKind::Flag), "flag");
  EXPECT_EQ(as_str(RecStatus::RolledBack), "rolled_back");
  EXPECT_EQ(as_str(ObserverType::System), "system");
  EXPECT_EQ(Origin::command("x").to_json().dump(), R"({"id":"x","kind":"command"})");
  EXPECT_EQ(Origin::llm("m").to_json().dump(), R"({"kind":"llm","model":"m"})");
}
