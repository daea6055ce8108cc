// Stamping drafts, deduplication keys, severity floors and BECAUSE reasons.
#include <gtest/gtest.h>

#include "tessor/src/builtin_manifests.h"
#include "tessor/src/stamp.h"

using namespace tessor;

namespace {

// Only target and proposal vary between the drafts, so differences in the flags come from the
// proposal. The fixed Expire action is what ends each deduplication key below.
RecDraft draft(std::string target, Proposal proposal) {
  RecDraft d;
  d.target_ref = std::move(target);
  d.summary = {"x.y", {}};
  d.proposal = std::move(proposal);
  d.confidence = 0.8;
  d.importance = 0.5;
  d.severity = Severity::Low;
  d.action_kind = ActionKind::Expire;
  return d;
}

}  // namespace

TEST(Stamp, BuildsTheRecommendation) {
  AnalyzerManifest m = builtin_manifest(BuiltinAnalyzer::Staleness);
  JsonMap params = {{"grace_days", 0}};
  // The second statement is lower case, indented and on its own line, and still makes the whole
  // proposal destructive and not rollbackable.
  RecDraft d = draft("entity:Cold/Deploy_Target", Proposal::cal_text("ADD fact {}\n  forget x"));
  // 70 hashes, h0 to h69, go in; the first 64 are kept in order, so the last one is h63.
  for (int i = 0; i < 70; ++i) d.evidence.push_back("h" + std::to_string(i));
  auto r = stamp(m, params, d, 42);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->analyzer, "tessor.staleness/1");
  EXPECT_EQ(r->params_snapshot, params);
  EXPECT_EQ(r->origin, Origin::builtin());
  EXPECT_EQ(r->target_ref, "entity:Cold/Deploy_Target");
  // The key joins family (the id without "/1"), lower-cased target and action, while target_ref
  // above keeps its case. The literal is split because a hex escape takes in every hex digit after
  // it, and "entity" and "expire" start with one.
  EXPECT_EQ(r->dedup_key, "tessor.staleness\x1f" "entity:cold/deploy_target\x1f" "expire");
  EXPECT_TRUE(r->destructive);
  EXPECT_FALSE(r->rollbackable);
  ASSERT_EQ(r->evidence.size(), 64u);
  EXPECT_EQ(r->evidence.back(), "h63");
  EXPECT_EQ(r->created_at_ms, 42);
  EXPECT_EQ(r->hash, "");
  EXPECT_FALSE(r->guidance);

  // Here "forget" is only text inside a quoted value, so it must not count as a statement.
  auto add_only = stamp(m, params, draft("grain:a", Proposal::cal_text("ADD fact {\"object\":\"forget\"}")), 1);
  EXPECT_FALSE(add_only->destructive);
  EXPECT_TRUE(add_only->rollbackable);
  auto edit = stamp(m, params, draft("grain:a", Proposal::edit("u", "d", "x")), 1);
  EXPECT_TRUE(edit->rollbackable);
  EXPECT_FALSE(edit->destructive);
  auto data = stamp(m, params, draft("grain:a", Proposal::data_payload(Json::object())), 1);
  EXPECT_FALSE(data->rollbackable);
  EXPECT_FALSE(data->destructive);

  // The manifest is changed in place, so every stamp from here on is an external one; the built-in
  // checks have to run before this.
  m.external = true;
  m.id = "ext-analyzer";
  auto ext = stamp(m, {}, draft("grain:a", Proposal::data_payload(Json::object())), 1);
  EXPECT_EQ(ext->origin, Origin::command("ext-analyzer"));
  EXPECT_EQ(ext->dedup_key, "ext-analyzer\x1fgrain:a\x1f" "expire");

  // One target has nothing after its prefix, the other a prefix in the wrong case. The proposal is
  // empty as well, but the error must be the one about the target.
  for (const char* bad : {"grain:", "Entity:x"}) {
    auto e = stamp(m, {}, draft(bad, Proposal::cal_text("")), 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidTargetRef);
  }
}

TEST(Stamp, DedupKey) {
  EXPECT_EQ(dedup_key("f", "entity:Cold/X ", ActionKind::Expire), dedup_key("f", "entity:cold/x", ActionKind::Expire));
  EXPECT_NE(dedup_key("f", "entity:x", ActionKind::Expire), dedup_key("f", "entity:x", ActionKind::Flag));
  // A new analyzer version keeps the family, so the same finding keeps its key.
  EXPECT_EQ(dedup_key(analyzer_family("tessor.staleness/1"), "grain:a", ActionKind::Expire),
            dedup_key(analyzer_family("tessor.staleness/2"), "grain:a", ActionKind::Expire));
  // The family is trimmed of the no-break space and lower-cased too. A capital sigma at the end of
  // a word becomes the final form, which mapping letters one by one would miss.
  EXPECT_EQ(dedup_key(" F\u00a0", "entity:ΟΔΟΣ", ActionKind::Flag), "f\x1f" "entity:οδος\x1f" "flag");
}

TEST(Stamp, SeverityFloorFor) {
  TessorPersisted state;
  state.config["tessor.cold_grains/1"].severity_floor = Severity::High;
  state.config["tessor.staleness/1"] = AnalyzerConfig{};
  EXPECT_EQ(severity_floor_for(state, "tessor.cold_grains/1"), Severity::High);
  // The lookup takes the full id with its version. A bare family, an entry without a floor and an
  // id with no entry all give no floor.
  EXPECT_FALSE(severity_floor_for(state, "tessor.cold_grains"));
  EXPECT_FALSE(severity_floor_for(state, "tessor.staleness/1"));
  EXPECT_FALSE(severity_floor_for(state, "tessor.skill_stall/1"));
}

TEST(Stamp, ValidateBecause) {
  EXPECT_EQ(validate_because(" \n\u2003 ").error().display(), "TES-E011 invalid proposal: a BECAUSE reason is required");
  // 500 two-byte letters make 1000 bytes, so the limit counts characters. With the white space
  // around it the input has 503, and passes because trimming comes before counting.
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\u00e9";
  EXPECT_EQ(validate_because("  " + five_hundred + "\n").value(), five_hundred);
  EXPECT_EQ(validate_because(five_hundred + "x").error().display(), "TES-E011 invalid proposal: BECAUSE exceeds 500 chars");
  EXPECT_EQ(validate_because("  ok  ").value(), "ok");
}
