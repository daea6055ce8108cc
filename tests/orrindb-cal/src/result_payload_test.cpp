/*
 * Pins the exact JSON text of result payloads and checks that the value form agrees with it. One
 * table pairs payloads with their expected text: the first test writes each payload and compares
 * the strings, the second builds the JSON value and compares it with the same text parsed. A new
 * row is therefore covered in both forms at once. The remaining tests deal with what the table
 * does not reach: appending to a buffer, number formats, escapes, very deep nesting and records
 * converted on their own.
 */
#include "orrindb-cal/src/result_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orrindb-cal/src/ast_json.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;
using P = CalResultPayload;

// 64 characters long; the size computed in DeepFieldsWrite counts on that length.
const std::string kHash(64, 'a');

// The default is an empty object, not null, so the fields are written as {}.
CalGrainResult grain(double score = 0.5, json fields = json::object()) {
  CalGrainResult g;
  g.hash = kHash;
  g.grain_type = "fact";
  g.score = score;
  g.fields = std::move(fields);
  return g;
}

// Used both for the payload and, through write_json, for the expected text. The stream_assemble
// row thus checks how the statement is embedded, not the statement's own JSON.
AssembleStmt assemble_stmt() {
  AssembleStmt a;
  a.topic = "deploys";
  a.from.kind = Source::Kind::Parameter;
  a.from.name = "recent";
  return a;
}

// The name is a bare pointer, which holds because the rows pass string literals.
struct Case {
  const char* name;
  P payload;
  std::string text;
};

// One case per variant and per omission rule; the text is the whole answer.
std::vector<Case> cases() {
  const std::string h = kHash;
  // Has all the optional parts set, and its fields and score parts are given out of alphabetical
  // order. The JSON object sorts its keys, so the expected text has confidence before subject and
  // bm25 before vector.
  CalGrainResult full = grain(1.5, {{"subject", "a"}, {"confidence", 0.9}});
  full.score_breakdown = json{{"vector", 0.25}, {"bm25", 1}};
  full.explanation = "why";
  full.is_deterministic = true;
  full.contested_by = std::vector<std::string>{"b1", "b2"};
  // A list that is set but empty is written as [], while an unset one is left out.
  CalGrainResult contested_empty = grain();
  contested_empty.contested_by = std::vector<std::string>{};

  payload::Batch inner;
  inner.results.emplace_back("0", P{payload::Count{1}});
  payload::Batch batch;
  // "zeta" goes in before "alpha" so that the text shows entry order being kept; a sorted
  // container would swap them.
  batch.results.emplace_back("zeta", P{payload::Purged{2}});
  batch.results.emplace_back("alpha", P{std::move(inner)});

  // A changed field writes both `old` and `new`. An added one writes its single value as `value`,
  // and the null in the last place does not appear.
  FieldDiff changed{FieldDiff::Kind::Changed, "confidence", json(0.000001), json(2.0)};
  FieldDiff added{FieldDiff::Kind::Added, "tags", json::array({"x"}), json()};

  const std::string grain_text = R"({"hash":")" + h + R"(","grain_type":"fact","score":0.5,"fields":{}})";
  std::string assemble_text;
  write_json(assemble_text, assemble_stmt());

  // Absent values follow different rules by member: a missing total_available, budget_limit or
  // superseded_by is written as null, while a missing extracted_count and empty
  // extraction_warnings are left out. An extracted_count of 0 is present and so is written. The
  // grains held by a source or by a formatted payload never reach the text; the grain_count in
  // these rows stands for them.
  return {
      {"grains_empty", P{payload::Grains{}}, R"({"type":"grains","grains":[],"total_available":null})"},
      {"grains_full",
       P{payload::Grains{{full, contested_empty}, 2}},
       R"({"type":"grains","grains":[{"hash":")" + h +
           R"(","grain_type":"fact","score":1.5,"fields":{"confidence":0.9,"subject":"a"},)"
           R"("score_breakdown":{"bm25":1,"vector":0.25},"explanation":"why","is_deterministic":true,)"
           R"("contested_by":["b1","b2"]},{"hash":")" +
           h + R"(","grain_type":"fact","score":0.5,"fields":{},"contested_by":[]}],"total_available":2})"},
      {"exists", P{payload::Exists{true, h}}, R"({"type":"exists","exists":true,"hash":")" + h + R"("})"},
      {"count", P{payload::Count{3}}, R"({"type":"count","count":3})"},
      {"history",
       P{payload::History{{{"h1", "tea", -5, 1.0, std::nullopt}, {"h0", "coffee", 1700000000000, 0.25, "h1"}}}},
       R"({"type":"history","versions":[{"hash":"h1","object":"tea","created_at":-5,"confidence":1.0,)"
       R"("superseded_by":null},{"hash":"h0","object":"coffee","created_at":1700000000000,"confidence":0.25,)"
       R"("superseded_by":"h1"}]})"},
      {"describe", P{payload::Describe{json{{"z", 1}, {"a", json::array()}}}},
       R"({"type":"describe","info":{"a":[],"z":1}})"},
      {"explain",
       P{payload::Explain{CalQueryPlan{"recall", std::nullopt, "structural", {"hexastore"}, "O(n) full scan", {},
                                       {"limit"}}}},
       R"({"type":"explain","plan":{"statement_type":"recall","grain_type":null,"query_routing":"structural",)"
       R"("index_usage":["hexastore"],"estimated_cost":"O(n) full scan","filters":[],"pipeline":["limit"]}})"},
      {"batch_in_entry_order", P{batch},
       R"({"type":"batch","results":{"zeta":{"type":"purged","count":2},)"
       R"("alpha":{"type":"batch","results":{"0":{"type":"count","count":1}}}}})"},
      {"assembled",
       P{payload::Assembled{{grain()}, {SourceMeta{"recent", 100, 40, 1, {grain()}}}, 40, std::nullopt, true, 1}},
       R"({"type":"assembled","grains":[)" + grain_text +
           R"(],"sources":[{"label":"recent","tokens_allocated":100,"tokens_used":40,"grain_count":1}],)"
           R"("total_tokens":40,"budget_limit":null,"progressive":true,"total_available":1})"},
      {"assembled_budget", P{payload::Assembled{{}, {}, 0, 500, false, std::nullopt}},
       R"({"type":"assembled","grains":[],"sources":[],"total_tokens":0,"budget_limit":500,)"
       R"("progressive":false,"total_available":null})"},
      {"diff", P{payload::Diff{"s", "t", {changed, added}}},
       R"({"type":"diff","source_hash":"s","target_hash":"t","changes":[)"
       R"({"kind":"changed","field":"confidence","old":1e-6,"new":2.0},)"
       R"({"kind":"added","field":"tags","value":["x"]}]})"},
      {"formatted", P{payload::Formatted{"a\nb", "yaml", 2, {grain(), grain()}}},
       R"({"type":"formatted","text":"a\nb","format":"yaml","grain_count":2})"},
      {"multi_formatted", P{payload::MultiFormatted{{{"z", "1"}, {"a", "2"}}, 0, {}}},
       R"({"type":"multi_formatted","formats":{"z":"1","a":"2"},"grain_count":0})"},
      {"added_bare", P{payload::Added{h, "fact", std::nullopt, {}}},
       R"({"type":"added","hash":")" + h + R"(","grain_type":"fact"})"},
      {"added_full", P{payload::Added{h, "fact", 0, {"w1"}}},
       R"({"type":"added","hash":")" + h + R"(","grain_type":"fact","extracted_count":0,)"
       R"("extraction_warnings":["w1"]})"},
      {"superseded", P{payload::Superseded{"o", "n"}}, R"({"type":"superseded","old_hash":"o","new_hash":"n"})"},
      {"accumulated", P{payload::Accumulated{"o", "n", {{"count", 1, 1e16}}}},
       R"({"type":"accumulated","old_hash":"o","new_hash":"n","deltas":[)"
       R"({"field":"count","old_value":1.0,"new_value":1e+16}]})"},
      {"template_defined", P{payload::TemplateDefined{"t"}}, R"({"type":"template_defined","name":"t"})"},
      {"template_dropped", P{payload::TemplateDropped{"t"}}, R"({"type":"template_dropped","name":"t"})"},
      {"query_defined", P{payload::QueryDefined{"q"}}, R"({"type":"query_defined","name":"q"})"},
      {"query_dropped", P{payload::QueryDropped{"q"}}, R"({"type":"query_dropped","name":"q"})"},
      {"stream_assemble", P{payload::StreamAssemble{assemble_stmt(), {}}},
       R"({"type":"stream_assemble","assemble":)" + assemble_text + R"(,"with_options":[]})"},
      {"forgotten", P{payload::Forgotten{"user:u1", 18446744073709551615ull}},
       R"({"type":"forgotten","target":"user:u1","count":18446744073709551615})"},
      {"purged", P{payload::Purged{0}}, R"({"type":"purged","count":0})"},
      {"unsupported", P{payload::Unsupported{"REVERT", "ADD failed: \"x\""}},
       R"({"type":"unsupported","statement":"REVERT","message":"ADD failed: \"x\""})"},
  };
}

TEST(ResultPayload, TextOfEveryVariant) {
  for (const auto& c : cases()) {
    EXPECT_EQ(to_json_text(c.payload), c.text) << c.name;
  }
}

// The value form holds the same members and values; written out, its
// objects list their keys sorted, "type" among them.
TEST(ResultPayload, ValueFormMatchesText) {
  for (const auto& c : cases()) {
    const json value = to_json_value(c.payload);
    // JSON equality ignores the order of keys and takes 1 and 1.0 as equal, so this checks members
    // and values. Order and number format are fixed by the text test above.
    EXPECT_EQ(value, json::parse(c.text)) << c.name;
  }
  EXPECT_EQ(to_json_value(P{payload::Count{3}}).dump(), R"({"count":3,"type":"count"})");
  EXPECT_EQ(to_json_value(P{payload::MultiFormatted{{{"z", "1"}, {"a", "2"}}, 0, {}}}).dump(),
            R"({"formats":{"a":"2","z":"1"},"grain_count":0,"type":"multi_formatted"})");
}

TEST(ResultPayload, TextAppendsToTheBuffer) {
  std::string out = "prefix:";
  // The buffer's earlier content must survive, because callers may build a longer text piece by
  // piece.
  serialize(out, P{payload::Count{3}});
  EXPECT_EQ(out, R"(prefix:{"type":"count","count":3})");
}

TEST(ResultPayload, Scores) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values that are not finite become null, since JSON has no form for them. Whole numbers keep
  // ".0" and negative zero its sign. The rows also mark where the notation changes: 1e15 is
  // written out and 1e16 is not, 0.00001 is written out and 0.000001 becomes 1e-6.
  const std::pair<double, const char*> table[] = {
      {nan, "null"},        {inf, "null"},         {-inf, "null"},   {2.0, "2.0"},    {1e20, "1e+20"},
      {0.0001, "0.0001"},   {0.000001, "1e-6"},    {0.0, "0.0"},     {-0.0, "-0.0"},  {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {1.5e-7, "1.5e-7"},    {5e-324, "5e-324"}, {0.1, "0.1"},  {0.00001, "0.00001"},
  };
  for (const auto& [score, text] : table) {
    std::string out;
    write_json(out, grain(score));
    EXPECT_EQ(out, R"({"hash":")" + kHash + R"(","grain_type":"fact","score":)" + text + R"(,"fields":{}})")
        << text;
  }
  // A NaN kept as a JSON number would also print as null but is not of null type, so this asks for
  // a real null in the value.
  EXPECT_TRUE(to_json_value(grain(nan))["score"].is_null());
}

// Strings name the five short escapes, write other controls as lower-case
// \u00xx, and keep U+007F and non-ASCII bytes as they are; inside fields too.
TEST(ResultPayload, StringEscapes) {
  // A hex escape takes in every hex digit that follows it, so the space after \x7f is needed:
  // without it, "caf" would become part of the escape.
  const std::string raw = "q\" b\\ \b\t\n\f\r \x01\x1b\x1f \x7f caf\xC3\xA9";
  // A raw literal would keep \x7f as four characters, so the expected text switches to an ordinary
  // literal for the bytes that must come out unchanged.
  const std::string escaped = R"(q\" b\\ \b\t\n\f\r \u0001\u001b\u001f )" "\x7f caf\xC3\xA9";
  std::string out;
  // The same string serves as key and value, so both places are checked for escaping.
  write_json(out, grain(0, json{{raw, raw}}));
  EXPECT_EQ(out, R"({"hash":")" + kHash + R"(","grain_type":"fact","score":0.0,"fields":{")" + escaped + R"(":")" +
                     escaped + R"("}})");
  EXPECT_EQ(to_json_text(P{payload::Unsupported{raw, ""}}),
            R"({"type":"unsupported","statement":")" + escaped + R"(","message":""})");
}

// Stored fields may nest deeply; writing them uses no recursion.
TEST(ResultPayload, DeepFieldsWrite) {
  json deep = json::array();
  // Each turn wraps the previous array in a new one. Moving it avoids copying the whole nest every
  // time.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  std::string out;
  write_json(out, grain(0, std::move(deep)));
  // The loop adds 100000 arrays around the first, so there are 100001 pairs of brackets, or 200002
  // characters. The 64 of the hash and the fixed text around them make up the rest.
  EXPECT_EQ(out.size(), 64 + 100001 * 2 + std::string(R"({"hash":"","grain_type":"fact","score":0.0,"fields":})").size());
}

TEST(ResultPayload, NestedRecordsInValueForm) {
  EXPECT_EQ(to_json_value(CalVersionResult{"h", "o", 7, 0.5, std::nullopt}).dump(),
            R"({"confidence":0.5,"created_at":7,"hash":"h","object":"o","superseded_by":null})");
  // The fifth member, the source's grains, has no key in this form.
  EXPECT_EQ(to_json_value(SourceMeta{"s", 1, 2, 3, {}}).dump(),
            R"({"grain_count":3,"label":"s","tokens_allocated":1,"tokens_used":2})");
  // The NaN rule for scores holds for deltas too, and the whole number 1 comes out as 1.0 because
  // the values are floating point.
  EXPECT_EQ(to_json_value(AccumulatedDelta{"f", 1, std::nan("")}).dump(), R"({"field":"f","new_value":null,"old_value":1.0})");
}

}  // namespace
}  // namespace orrindb_cal
