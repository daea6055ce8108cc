// The result pipeline's stages over grains payloads, the order comparison,
// grouping, and the JSON form of one grain result.
#include "orrindb-cal/src/pipeline.h"

#include <gtest/gtest.h>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/set_ops.h"

namespace orrindb_cal {
namespace {

using nlohmann::json;

// Each grain starts as type "fact" with score 0.5, so a test can tell a stage that keeps the
// grain's own data (SELECT) from one that builds new grains (SUBJECTS gives "extracted" and 0.0).
CalGrainResult grain(std::string hash, json fields) {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = "fact";
  g.score = 0.5;
  g.fields = std::move(fields);
  return g;
}

// The parser takes whole statements, so the stage text is appended to a plain RECALL and just the
// parsed pipeline is kept. A parse error is recorded as a failure without ending the test: the
// caller goes on with no stages.
std::vector<PipelineStage> stages(std::string_view text) {
  auto q = parse_with_params(std::string("RECALL facts ") + std::string(text));
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
  return q ? q->pipeline : std::vector<PipelineStage>{};
}

// The hashes of the grains after the stages, or the payload's JSON when it
// is no longer a grains payload.
std::string run(const std::vector<CalGrainResult>& grains, std::string_view text, uint64_t max_limit = 1000) {
  auto [p, group] = apply_pipeline(grains_payload(grains), stages(text), max_limit);
  const auto* g = std::get_if<payload::Grains>(&p.node);
  // COUNT replaces the grains with another variant, which is returned as JSON text, so one table
  // of strings can hold both kinds of expectation.
  if (!g) return to_json_text(p);
  std::string out;
  // Grains with an empty hash leave no trace in this string, so the extracting stages, whose
  // grains have none, are tested through the payload instead.
  for (const auto& r : g->grains) out += (out.empty() ? "" : ",") + r.hash;
  // The total has to follow the stages: LIMIT 2 over four grains leaves a total of 2, not 4.
  EXPECT_EQ(g->total_available, g->grains.size()) << text;
  return out;
}

// The gaps and ties matter to the expected orders below: b has no relation, c has neither subject
// nor confidence, and a and d share confidence 0.9. By created_at_sec the order is d, b, c, a,
// which differs from the list order, so a sort that did nothing would show.
const std::vector<CalGrainResult> kGrains = {
    grain("a", {{"subject", "ann"}, {"relation", "likes"}, {"confidence", 0.9}, {"created_at_sec", 30}}),
    grain("b", {{"subject", "bob"}, {"confidence", 0.2}, {"created_at_sec", 10}}),
    grain("c", {{"object", "tea"}, {"relation", "owns"}, {"created_at_sec", 20}}),
    grain("d", {{"subject", "dan"}, {"relation", "likes"}, {"confidence", 0.9}, {"created_at_sec", 5}}),
};

TEST(Pipeline, StagesOnGrains) {
  struct Case {
    std::string stages;
    std::string expected;
    uint64_t max_limit = 1000;
  };
  // GROUP BY relation, traced: "likes" holds a (30) and d (5), sorted to d, a and placed by its
  // first time, 5; "owns" holds c (20). b has no relation and comes last although its time is 10,
  // giving d,a,c,b. A max_limit of 3 cuts LIMIT 1000 down to three grains. COUNT before LIMIT 1
  // still says 4, since a count is no longer a list to cut.
  const std::vector<Case> cases = {
      {"| LIMIT 2", "a,b"},
      {"| LIMIT 1000", "a,b,c", 3},
      {"| OFFSET 1", "b,c,d"},
      {"| OFFSET 10", ""},
      {"| FIRST", "a"},
      {"| OFFSET 4 FIRST", ""},
      // Lacking the field first; equal values keep their order.
      {"| ORDER BY confidence", "c,b,a,d"},
      {"| ORDER BY confidence DESC", "a,d,b,c"},
      {"| ORDER BY subject DESC", "d,b,a,c"},
      {"| OFFSET 0 WHERE relation = \"likes\"", "a,d"},
      {"| OFFSET 0 WHERE NOT (relation = \"likes\")", "b,c"},
      {"| ORDER BY confidence LIMIT 1 OFFSET 0", "c"},
      // Groups by key, each by created_at_sec, then by their first grain's;
      // the grains without the field last.
      {"| GROUP BY relation", "d,a,c,b"},
      {"| COUNT", R"({"type":"count","count":4})"},
      {"| COUNT LIMIT 1", R"({"type":"count","count":4})"},
      {"| LIMIT 1 COUNT", R"({"type":"count","count":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(kGrains, c.stages, c.max_limit), c.expected) << c.stages;

  // Other payloads pass through.
  for (const CalResultPayload& p : {CalResultPayload{payload::Count{3}}, CalResultPayload{payload::Exists{true, "h"}},
                                    CalResultPayload{payload::History{}}}) {
    // The stages include a GROUP BY, so the unset group also proves that grouping is not reported
    // for a payload that has no grains.
    auto [out, group] = apply_pipeline(p, stages("| LIMIT 1 GROUP BY subject"), 1000);
    EXPECT_EQ(out, p);
    EXPECT_FALSE(group);
  }
  auto [first, none] = apply_pipeline(grains_payload({}), stages("| FIRST"), 1000);
  EXPECT_EQ(first, (CalResultPayload{payload::Grains{{}, 0}}));
  // With two GROUP BY stages the reported field is that of the last one.
  auto [grouped, field] = apply_pipeline(grains_payload(kGrains), stages("| GROUP BY subject GROUP BY relation"), 1000);
  EXPECT_EQ(field, "relation");
}

TEST(Pipeline, ReshapingAndExtracting) {
  // std::get throws when the payload is no longer grains, so this suits just the stages that keep
  // or rebuild grains.
  auto one = [](std::string_view text) {
    auto [p, g] = apply_pipeline(grains_payload(kGrains), stages(text), 1000);
    return std::get<payload::Grains>(p.node).grains;
  };
  auto selected = one("| SELECT subject, relation");
  // b has no relation, and SELECT leaves the missing field out instead of writing null. Hash,
  // score and type stay.
  EXPECT_EQ(selected[1].fields, (json{{"subject", "bob"}}));
  EXPECT_EQ(selected[1].hash, "b");
  EXPECT_EQ(selected[1].score, 0.5);
  EXPECT_EQ(selected[1].grain_type, "fact");
  auto projected = one("| PROJECT subject AS who, relation");
  EXPECT_EQ(projected[0].fields, (json{{"who", "ann"}, {"relation", "likes"}}));
  // A later entry with the same output name wins.
  EXPECT_EQ(one("| PROJECT subject AS x, relation AS x")[0].fields, (json{{"x", "likes"}}));
  // Grain c has an object but no subject. The later entry finds nothing to write, so it does not
  // clear the "tea" already stored under x.
  EXPECT_EQ(one("| PROJECT object AS x, subject AS x")[2].fields, (json{{"x", "tea"}}));

  auto subjects = one("| SUBJECTS");
  ASSERT_EQ(subjects.size(), 3u);  // c has no subject
  EXPECT_EQ(subjects[2].fields, (json{{"value", "dan"}}));
  EXPECT_EQ(subjects[2].grain_type, "extracted");
  EXPECT_EQ(subjects[2].hash, "");
  EXPECT_EQ(subjects[2].score, 0.0);
  EXPECT_TRUE(subjects[2].is_deterministic);
  EXPECT_EQ(one("| OBJECTS").size(), 1u);
  // Hashes come from the grain itself, not from its fields, so no grain drops out here as c does
  // for SUBJECTS.
  auto hashes = one("| HASHES");
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes[3].fields, (json{{"value", "d"}}));
}

TEST(Pipeline, OrderComparisonAndGroupKeys) {
  const CalGrainResult text10 = grain("s", {{"v", "10"}});
  const CalGrainResult num9 = grain("n", {{"v", 9}});
  const CalGrainResult big = grain("u", {{"v", 18446744073709551615u}});
  const CalGrainResult neg = grain("i", {{"v", -3}});
  const CalGrainResult no = grain("x", json::object());
  const CalGrainResult f = grain("f", {{"v", false}});
  const CalGrainResult t = grain("t", {{"v", true}});
  const CalGrainResult arr = grain("arr", {{"v", json::array({1})}});
  EXPECT_LT(compare_by_field(text10, num9, "v"), 0);  // "\"10\"" before "9"
  EXPECT_GT(compare_by_field(num9, text10, "v"), 0);
  EXPECT_LT(compare_by_field(neg, num9, "v"), 0);
  // The largest unsigned 64-bit value must sort above 9. Read as signed it would be -1, and
  // compared as text its leading "1" would put it before "9".
  EXPECT_LT(compare_by_field(num9, big, "v"), 0);
  EXPECT_LT(compare_by_field(no, neg, "v"), 0);
  EXPECT_EQ(compare_by_field(no, no, "v"), 0);
  EXPECT_LT(compare_by_field(f, t, "v"), 0);
  EXPECT_GT(compare_by_field(arr, num9, "v"), 0);  // "[1]" after "9"
  // Equal field values compare as 0 even though the hashes differ, which leaves ties to the stable
  // order of the sort.
  EXPECT_EQ(compare_by_field(grain("a", {{"v", "b"}}), grain("b", {{"v", "b"}}), "v"), 0);
  // Strings compare by byte, without case folding: "B" (0x42) comes before "a" (0x61).
  EXPECT_LT(compare_by_field(grain("a", {{"v", "B"}}), grain("b", {{"v", "a"}}), "v"), 0);

  EXPECT_EQ(group_key(text10, "v"), "10");
  EXPECT_EQ(group_key(num9, "v"), "9");
  EXPECT_EQ(group_key(t, "v"), "true");
  // A field holding null has the key "null", while an absent field, or fields that are not an
  // object, give the empty key.
  EXPECT_EQ(group_key(grain("z", {{"v", nullptr}}), "v"), "null");
  EXPECT_EQ(group_key(no, "v"), "");
  EXPECT_EQ(group_key(grain("q", json::array()), "v"), "");

  // Groups whose first grain has no created_at_sec keep their key order.
  const std::vector<CalGrainResult> plain = {grain("1", {{"k", "b"}}), grain("2", {{"k", "a"}}),
                                             grain("3", json::object()), grain("4", {{"k", "b"}})};
  // The groups are "a" with 2, "b" with 1 and 4, and the keyless 3 at the end, so the result is
  // 2,1,4,3.
  EXPECT_EQ(run(plain, "GROUP BY k"), "2,1,4,3");
}

TEST(Pipeline, GrainJsonOmitsAbsentParts) {
  CalGrainResult g = grain("h", {{"subject", "s"}});
  EXPECT_EQ(to_json_value(g), (json{{"hash", "h"}, {"grain_type", "fact"}, {"score", 0.5}, {"fields", {{"subject", "s"}}}}));
  std::string text;
  write_json(text, g);
  EXPECT_EQ(text, R"({"hash":"h","grain_type":"fact","score":0.5,"fields":{"subject":"s"}})");
  g.score_breakdown = json{{"final_score", 1.0}};
  g.explanation = "why";
  g.is_deterministic = true;
  g.contested_by = std::vector<std::string>{"x"};
  // write_json appends to the string, so the earlier text must be cleared before the second
  // comparison.
  text.clear();
  write_json(text, g);
  EXPECT_EQ(text,
            R"({"hash":"h","grain_type":"fact","score":0.5,"fields":{"subject":"s"},"score_breakdown":{"final_score":1.0},)"
            R"("explanation":"why","is_deterministic":true,"contested_by":["x"]})");
}

}  // namespace
}  // namespace orrindb_cal
