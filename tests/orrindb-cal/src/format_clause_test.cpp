/*
 * Checks how grain results become text or payloads, from the layout functions up to the FORMAT
 * clause and the view of assembled sources. Two tests compare whole outputs with fixture files
 * byte for byte, and the rest use small grains built in place with the expected text beside them.
 * Formatter carries the store, variables and warnings that the clause functions need, while the
 * layout tests call functions such as csv_layout and collect_groups directly. Expected strings are
 * exact, so a change to spacing, member order or a trailing line break in a layout shows up here.
 */
#include "orrindb-cal/src/format_clause.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orrindb-cal/src/grain_layouts.h"
#include "tests/test_paths.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;
using P = CalResultPayload;

// A store that is never reached: the built-in formats touch no template.
class NoStore final : public CalStoreFacade {
 public:
  // The overrides answer with an empty or zero success instead of an error, so a format that did
  // reach the store would not fail for that reason alone. Only record_template_run leaves a trace.
  Result<std::vector<SearchHit>> recall(const RecallParams&) const override { return {}; }
  Result<bool> exists(const Hash&) const override { return false; }
  Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash&) const override { return std::nullopt; }
  Result<uint64_t> count() const override { return 0; }
  Result<std::vector<VersionEntry>> get_history(std::string_view, std::string_view,
                                                std::string_view) const override {
    return {};
  }
  std::optional<std::string> default_namespace() const override { return std::nullopt; }
  std::optional<std::string> active_user() const override { return std::nullopt; }
  Result<Hash> cal_add(std::string_view, const Json&) const override { return Hash{}; }
  Result<Hash> cal_supersede(const Hash&, std::string_view, const Json&) const override { return Hash{}; }
  void note_assembly_budget(bool) const override {}
  Result<void> define_template(std::string_view, std::string_view, std::optional<std::string_view>,
                               std::optional<std::string_view>, std::span<const std::string>) const override {
    return {};
  }
  Result<void> drop_template(std::string_view) const override { return {}; }
  Result<std::vector<ForkGroupInfo>> open_forks() const override { return {}; }
  Result<void> cal_delete(const Hash&) const override { return {}; }
  std::vector<TemplateListEntry> list_templates() const override { return {}; }
  // No name resolves to a template here, which suits the missing-template test: the name "gone"
  // has nothing behind it.
  std::optional<TemplateListEntry> get_template(std::string_view) const override { return std::nullopt; }
  // The method is const, so the counter it raises has to be mutable. MissingTemplate reads the
  // counter to check that failed lookups record no run.
  void record_template_run(std::string_view) const override { ++runs; }
  mutable int runs = 0;
  Result<void> define_query(std::string_view, std::string_view, std::optional<std::string_view>,
                            std::span<const QueryParam>) const override {
    return {};
  }
  Result<void> drop_query(std::string_view) const override { return {}; }
  std::vector<QueryListEntry> list_queries() const override { return {}; }
  std::optional<QueryEntry> get_query(std::string_view) const override { return std::nullopt; }
  Result<void> update_query_last_run(std::string_view) const override { return {}; }
};

// Binary mode keeps line endings untranslated, which the byte comparisons depend on. A file that
// can't be opened is reported as a failure without stopping the test, and the text comes back
// empty.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/orrindb-cal/data/formats/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One grain of each type, then grains with awkward values: quotes, <, &, |,
// commas, line breaks, tabs, carriage returns, non-ASCII, controls, odd keys,
// non-string fields, fields that are not an object and an empty object.
std::vector<CalGrainResult> fixture_grains() {
  std::vector<CalGrainResult> out;
  // An empty text, as from a missing grains.json, makes json::parse throw, so the tests don't go
  // on with zero grains.
  for (const json& j : json::parse(fixture("grains.json"))) {
    CalGrainResult g;
    // at() throws when one of these four members is missing, so a broken fixture can't yield a
    // half-filled grain. The members read after them are optional.
    g.hash = j.at("hash");
    g.grain_type = j.at("grain_type");
    g.score = j.at("score");
    g.fields = j.at("fields");
    if (j.contains("score_breakdown")) g.score_breakdown = j["score_breakdown"];
    if (j.contains("explanation")) g.explanation = j["explanation"];
    g.is_deterministic = j.value("is_deterministic", false);
    if (j.contains("contested_by")) g.contested_by = j["contested_by"].get<std::vector<std::string>>();
    out.push_back(std::move(g));
  }
  return out;
}

// Builds a fact with only hash and fields set. The score is left alone and prints as 0.0 in the
// grouped json below. The fields may be any JSON value, since several tests pass a string or an
// array to reach the paths for grains without a field object.
CalGrainResult grain(std::string hash, json fields) {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = "fact";
  g.fields = std::move(fields);
  return g;
}

// Leaves the name and the last member empty, which is enough for the built-in kinds.
// MissingTemplate spells out its FormatSpec because a template kind needs a name.
FormatSpec spec(FormatSpec::Kind k) { return FormatSpec{k, {}, {}}; }
FormatClause single(FormatSpec::Kind k) { return FormatClause{FormatClause::Kind::Single, spec(k), {}}; }

// One Formatter lasts for a whole test, so its warnings and the run counter in its store add up
// over the calls made through it.
struct Formatter {
  NoStore store;
  UserVars vars;
  std::vector<std::string> warnings;

  // The payload is taken by value, so a test can pass a named payload and still compare the result
  // with it afterwards.
  CalResult<P> apply(P payload, const std::optional<FormatClause>& clause,
                     std::optional<std::string_view> group = std::nullopt,
                     const std::optional<AssemblyTexts>& texts = std::nullopt) {
    return apply_format_clause(std::move(payload), clause, group, vars, store, texts, warnings);
  }
  CalResult<P> grains(std::span<const CalGrainResult> g, const FormatClause& clause,
                      std::optional<std::string_view> group = std::nullopt) {
    return apply_format_clause_to_grains(g, clause, group, vars, store, nullptr, warnings);
  }
  // The text of one format, checked to be a complete `formatted` payload.
  std::string text(std::span<const CalGrainResult> g, FormatSpec::Kind k,
                   std::optional<std::string_view> group = std::nullopt) {
    // Goes past the clause and formats directly, so json gives text here even without a group
    // field; through apply the same format gives a Grains payload.
    auto r = format_grain_results(g, spec(k), group, vars, store, nullptr, warnings);
    if (!r) {
      // ASSERT macros need a function that returns void, so a failure is recorded by hand and the
      // empty text returned. The caller's comparison then usually fails too, next to the real
      // error message.
      ADD_FAILURE() << r.error().to_string();
      return {};
    }
    const auto& f = std::get<payload::Formatted>(r->node);
    EXPECT_EQ(f.format, spec(k).name());
    EXPECT_EQ(f.grain_count, g.size());
    // The form of std::equal with four iterators also compares lengths, so a missing or extra
    // rendered grain fails the check instead of being read past.
    EXPECT_TRUE(std::equal(g.begin(), g.end(), f.rendered_grains.begin(), f.rendered_grains.end()));
    return f.text;
  }
};

// Every built-in layout over the fixture grains, byte for byte. Only json
// honours a group field; the others ignore it.
TEST(FormatLayouts, FixtureBytes) {
  const auto grains = fixture_grains();
  Formatter f;
  EXPECT_EQ(f.text(grains, FormatSpec::Kind::Json), fixture("expected.json"));
  EXPECT_EQ(f.text(grains, FormatSpec::Kind::Json, "namespace"), fixture("expected_grouped.json"));
  const std::pair<FormatSpec::Kind, const char*> files[] = {{FormatSpec::Kind::Yaml, "expected.yaml"},
                                                            {FormatSpec::Kind::Csv, "expected.csv"},
                                                            {FormatSpec::Kind::Table, "expected.table"},
                                                            {FormatSpec::Kind::Triples, "expected.triples"}};
  for (const auto& [kind, file] : files) {
    EXPECT_EQ(f.text(grains, kind), fixture(file)) << file;
    // Compared with the same file as the ungrouped call, so any effect of the group field would
    // show as a difference.
    EXPECT_EQ(f.text(grains, kind, "namespace"), fixture(file)) << file;
  }
}

// The per-grain formats and TOON over the same grains. Markdown, text and
// sml honour a group field (grouped files keyed by namespace); toon ignores
// it.
TEST(FormatLayouts, RendererFixtureBytes) {
  const auto grains = fixture_grains();
  Formatter f;
  // The extension is a std::string because "expected." + ext needs one string object; two char
  // pointers can't be added.
  const std::pair<FormatSpec::Kind, std::string> files[] = {
      {FormatSpec::Kind::Markdown, "md"}, {FormatSpec::Kind::Text, "txt"}, {FormatSpec::Kind::Sml, "sml"}};
  for (const auto& [kind, ext] : files) {
    EXPECT_EQ(f.text(grains, kind), fixture("expected." + ext)) << ext;
    EXPECT_EQ(f.text(grains, kind, "namespace"), fixture("expected_grouped." + ext)) << ext;
  }
  EXPECT_EQ(f.text(grains, FormatSpec::Kind::Toon), fixture("expected.toon"));
  EXPECT_EQ(f.text(grains, FormatSpec::Kind::Toon, "namespace"), fixture("expected.toon"));
  const std::vector<CalGrainResult> none;
  // Sml writes its outer element even around nothing, while the three formats below give no text
  // at all for an empty list.
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Sml), "<grains>\n</grains>");
  for (auto kind : {FormatSpec::Kind::Markdown, FormatSpec::Kind::Text, FormatSpec::Kind::Toon}) {
    EXPECT_EQ(f.text(none, kind), "");
  }
}

// What is left with no rows: json keeps its brackets, csv and table keep their header lines, yaml
// and triples give nothing. Grouping an empty list makes no groups, so json is still "[]" and not
// a group with a count of 0.
TEST(FormatLayouts, NoGrains) {
  Formatter f;
  const std::vector<CalGrainResult> none;
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Json), "[]");
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Json, "subject"), "[]");
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Yaml), "");
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Triples), "");
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Csv), "hash,grain_type,subject,relation,object,confidence\n");
  EXPECT_EQ(f.text(none, FormatSpec::Kind::Table),
            "| hash | grain_type | subject | relation | object | confidence |\n| --- | --- | --- | --- | --- | --- |\n");
}

// Grouped json: members of each group in the order count, grains,
// group_key; the grains' members sorted; a missing field keys "".
TEST(FormatLayouts, JsonGroupedByNumbers) {
  Formatter f;
  CalGrainResult a = grain("h1", {{"n", 1}});
  a.is_deterministic = true;
  a.score_breakdown = json{{"x", 1}};
  // h1 and h2 both have n = 1 and form the group "1" with count 2, h3 forms "2", and h4 lacks n
  // and gets the key "". The number becomes a string in group_key but stays a number in the
  // fields. Only h1 has is_deterministic and score_breakdown set, and the other grains must leave
  // those members out instead of writing false or null.
  const std::vector<CalGrainResult> g = {a, grain("h2", {{"n", 1}}), grain("h3", {{"n", 2}}), grain("h4", json::object())};
  EXPECT_EQ(f.text(g, FormatSpec::Kind::Json, "n"), R"([
  {
    "count": 2,
    "grains": [
      {
        "fields": {
          "n": 1
        },
        "grain_type": "fact",
        "hash": "h1",
        "is_deterministic": true,
        "score": 0.0,
        "score_breakdown": {
          "x": 1
        }
      },
      {
        "fields": {
          "n": 1
        },
        "grain_type": "fact",
        "hash": "h2",
        "score": 0.0
      }
    ],
    "group_key": "1"
  },
  {
    "count": 1,
    "grains": [
      {
        "fields": {
          "n": 2
        },
        "grain_type": "fact",
        "hash": "h3",
        "score": 0.0
      }
    ],
    "group_key": "2"
  },
  {
    "count": 1,
    "grains": [
      {
        "fields": {},
        "grain_type": "fact",
        "hash": "h4",
        "score": 0.0
      }
    ],
    "group_key": ""
  }
])");
}

// Groups are runs of neighbours, not a collection by key: A, B, A gives three groups, so input not
// ordered by the field can repeat a key.
TEST(FormatLayouts, CollectGroupsMergesOnlyNeighbours) {
  const std::vector<CalGrainResult> g = {
      grain("1", {{"k", "A"}}),  grain("2", {{"k", "B"}}),         grain("3", {{"k", "A"}}),
      grain("4", {{"k", 3}}),    grain("5", {{"k", true}}),        grain("6", {{"k", nullptr}}),
      grain("7", {{"k", {"a"}}}), grain("8", json("not an object")), grain("9", json::object()),
  };
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& group : collect_groups(g, "k")) got.emplace_back(group.key, group.grains.size());
  // Nine grains give eight groups. Values that are not strings are keyed by their JSON text, so 3
  // becomes "3" and the array becomes ["a"]. A null that is present keys as "null", whereas grain
  // 8, whose fields are no object, and grain 9, which lacks k, both key as "" and merge because
  // they are adjacent.
  const std::vector<std::pair<std::string, size_t>> want = {
      {"A", 1}, {"B", 1}, {"A", 1}, {"3", 1}, {"true", 1}, {"null", 1}, {"[\"a\"]", 1}, {"", 2}};
  EXPECT_EQ(got, want);
}

// The two formats guard different characters. Csv quotes a cell that holds a comma, a quote or a
// line break and doubles the quotes inside, but leaves | alone. Table has to keep a row on one
// line, so it escapes | and writes line breaks as a backslash and a letter.
TEST(FormatLayouts, Cells) {
  struct Row {
    json value;
    const char* csv;
    const char* table;
  };
  const Row rows[] = {
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"two\nlines", "\"two\nlines\"", "two\\nlines"},
      {"cr\ronly", "\"cr\ronly\"", "cr\\ronly"},
      {"a|b", "a|b", "a\\|b"},
      {0.9, "0.9", "0.9"},
      {json::array({"x|y"}), "\"[\"\"x|y\"\"]\"", "[\"x\\|y\"]"},
      {json::array({1, 2}), "\"[1,2]\"", "[1,2]"},
      {nullptr, "null", "null"},
  };
  for (const auto& r : rows) {
    const CalGrainResult g = grain("h", {{"subject", r.value}});
    EXPECT_EQ(csv_cell(g, "subject"), r.csv) << r.value.dump();
    EXPECT_EQ(table_cell(g, "subject"), r.table) << r.value.dump();
  }
  // A missing field gives an empty cell, unlike a null that is present, which prints as null in
  // the rows above.
  EXPECT_EQ(csv_cell(grain("h", {{"subject", "x"}}), "confidence"), "");
  // Fields that are an array have no members to look up, and the cell must come out empty instead
  // of throwing.
  EXPECT_EQ(table_cell(grain("h", json::array({1})), "subject"), "");
  // Relation, object and confidence are missing, yet their commas stay, so the row keeps the six
  // columns of the header.
  EXPECT_EQ(csv_layout(std::vector{grain("h", {{"subject", "s"}})}),
            "hash,grain_type,subject,relation,object,confidence\nh,fact,s,,,\n");
}

// Fields that are not an object drop the fields line altogether, while an empty object keeps a
// bare "fields:" with nothing below it. A blank line stands between two grains but not after the
// last.
TEST(FormatLayouts, YamlWithoutFieldObjects) {
  const std::vector<CalGrainResult> g = {grain("h1", json("text")), grain("h2", json::array())};
  EXPECT_EQ(yaml_layout(g), "- hash: \"h1\"\n  grain_type: \"fact\"\n\n- hash: \"h2\"\n  grain_type: \"fact\"\n");
  EXPECT_EQ(yaml_layout(std::vector{grain("h", json::object())}), "- hash: \"h\"\n  grain_type: \"fact\"\n  fields:\n");
}

// h1 has no field object and is skipped without a line. h2 is kept: its subject is the number 7,
// not a string, and its relation is missing, so both become "_" and only the object is written as
// it is.
TEST(FormatLayouts, TriplesSkipAndPlaceholders) {
  const std::vector<CalGrainResult> g = {grain("h1", json("text")), grain("h2", {{"subject", 7}, {"object", "o"}})};
  EXPECT_EQ(triples_layout(g), "_\t_\to\n");
}

// The frames around the per-grain renderers, with stand-in renderers.
void md_line(std::string& out, const CalGrainResult& g) { out += "- " + g.hash + "\n"; }
// The number is given only when the layout groups. It restarts in each group, so h3 is [1] in the
// second group and not [3].
void text_line(std::string& out, const CalGrainResult& g, std::optional<uint64_t> n) {
  if (n) out += "[" + std::to_string(*n) + "] ";
  out += g.hash + "\n";
}
// The layout chooses the indent: two spaces for a grain directly under the root element, four
// inside a group.
void sml_element(std::string& out, const CalGrainResult& g, std::string_view indent) {
  out += std::string(indent) + "<grain " + g.hash + "/>\n";
}
// Handles only a string that is exactly "<", which is the one group key in this test that needs
// escaping.
std::string sml_escape(std::string_view s) { return s == "<" ? "&lt;" : std::string(s); }

// Pins what the frames add around the grains: the singular "memory" for a count of 1, and a blank
// line between text groups where markdown groups follow each other directly. The key "<" stays raw
// in markdown and text, and only sml passes it through the escape function.
TEST(FormatLayouts, GroupFrames) {
  const std::vector<CalGrainResult> g = {grain("h1", {{"k", "<"}}), grain("h2", {{"k", "<"}}), grain("h3", {{"k", "b"}})};
  EXPECT_EQ(markdown_layout(g, std::nullopt, md_line), "- h1\n- h2\n- h3\n");
  EXPECT_EQ(markdown_layout(g, "k", md_line), "### < (2 memories)\n\n- h1\n- h2\n### b (1 memory)\n\n- h3\n");
  EXPECT_EQ(text_layout(g, std::nullopt, text_line), "h1\nh2\nh3\n");
  // The first two grains share a key, so this is a single group, numbered 1/1, with no blank line
  // after it.
  EXPECT_EQ(text_layout(std::span(g).first(2), "k", text_line), "--- Group 1/1: < (2 memories) ---\n[1] h1\n[2] h2\n");
  EXPECT_EQ(text_layout(g, "k", text_line),
            "--- Group 1/2: < (2 memories) ---\n[1] h1\n[2] h2\n\n--- Group 2/2: b (1 memory) ---\n[1] h3\n");
  EXPECT_EQ(sml_layout({}, std::nullopt, sml_element, sml_escape), "<grains>\n</grains>");
  EXPECT_EQ(sml_layout(g, "k", sml_element, sml_escape),
            "<grains>\n  <group key=\"&lt;\" count=\"2\">\n    <grain h1/>\n    <grain h2/>\n  </group>\n"
            "  <group key=\"b\" count=\"1\">\n    <grain h3/>\n  </group>\n</grains>");
  EXPECT_EQ(sml_layout(g, std::nullopt, sml_element, sml_escape),
            "<grains>\n  <grain h1/>\n  <grain h2/>\n  <grain h3/>\n</grains>");
}

TEST(FormatClause, NoClauseOrOtherPayloadUnchanged) {
  Formatter f;
  // The total of 7 differs on purpose from the one grain, so a recount on the path without a
  // clause would be noticed.
  const P grains{payload::Grains{{grain("h", {{"a", 1}})}, 7}};
  EXPECT_EQ(*f.apply(grains, std::nullopt), grains);
  // A count has no grains to lay out, so it passes through even though the clause asks for yaml.
  const P count{payload::Count{3}};
  EXPECT_EQ(*f.apply(count, single(FormatSpec::Kind::Yaml)), count);
}

// FORMAT json without grouping gives the grains back, counted; an assembled
// result loses its source records on the way.
TEST(FormatClause, JsonGivesGrainsPayload) {
  Formatter f;
  const std::vector<CalGrainResult> g = {grain("h1", {{"a", 1}}), grain("h2", {{"a", 2}})};
  const P want{payload::Grains{g, 2}};
  // The incoming total of 99 has to become 2, the number of grains actually held.
  EXPECT_EQ(*f.apply(P{payload::Grains{g, 99}}, single(FormatSpec::Kind::Json)), want);
  EXPECT_EQ(*f.apply(P{payload::Assembled{g, {SourceMeta{"s", 10, 5, 2, {}}}, 5, 100, false, std::nullopt}},
                     single(FormatSpec::Kind::Json)),
            want);
  // An unset total is also replaced by the count, here 0, so total_available appears in the JSON
  // text.
  EXPECT_EQ(to_json_text(*f.apply(P{payload::Grains{{}, std::nullopt}}, single(FormatSpec::Kind::Json))),
            R"({"type":"grains","grains":[],"total_available":0})");
  // With a group field json is text.
  auto grouped = f.apply(P{payload::Grains{g, 2}}, single(FormatSpec::Kind::Json), "a");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(std::get<payload::Formatted>(grouped->node).format, "json");
}

TEST(FormatClause, SingleFormatGivesFormatted) {
  Formatter f;
  const std::vector<CalGrainResult> g = {grain("h1", {{"subject", "s"}, {"relation", "r"}, {"object", "o"}})};
  auto r = f.apply(P{payload::Grains{g, 1}}, single(FormatSpec::Kind::Triples));
  ASSERT_TRUE(r);
  // The JSON text carries only the rendered text, format and count. The grains themselves stay in
  // the payload, as the next check shows, but are not written out.
  EXPECT_EQ(to_json_text(*r), R"({"type":"formatted","text":"s\tr\to\n","format":"triples","grain_count":1})");
  EXPECT_EQ(std::get<payload::Formatted>(r->node).rendered_grains, g);
}

TEST(FormatClause, FormatListKeys) {
  Formatter f;
  const std::vector<CalGrainResult> g = {grain("h1", {{"subject", "s"}})};
  // Builds a Multi clause; its single-format member stays empty because only the list counts.
  auto list = [](std::vector<AliasedFormat> e) { return FormatClause{FormatClause::Kind::Multi, {}, std::move(e)}; };
  auto keys = [](const P& p) {
    std::vector<std::string> k;
    for (const auto& [key, text] : std::get<payload::MultiFormatted>(p.node).formats) k.push_back(key);
    return k;
  };
  // The aliases are given as b, a so that output sorted by key would fail: the keys must follow
  // the order of the clause.
  auto named = f.grains(g, list({{"b", spec(FormatSpec::Kind::Yaml)}, {"a", spec(FormatSpec::Kind::Json)}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(keys(*named), (std::vector<std::string>{"b", "a"}));
  const auto& m = std::get<payload::MultiFormatted>(named->node);
  EXPECT_EQ(m.grain_count, 1u);
  EXPECT_EQ(m.rendered_grains, g);
  EXPECT_EQ(m.formats[1].second, json_layout(g, std::nullopt));  // json in a list is text

  // An entry without an alias takes the name of its format as its key.
  auto unnamed = f.grains(g, list({{std::nullopt, spec(FormatSpec::Kind::Csv)}, {std::nullopt, spec(FormatSpec::Kind::Table)}}));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(keys(*unnamed), (std::vector<std::string>{"csv", "table"}));

  // A later entry of the same key replaces the earlier text in its place.
  auto same = f.grains(g, list({{"x", spec(FormatSpec::Kind::Csv)}, {"y", spec(FormatSpec::Kind::Yaml)},
                                {"x", spec(FormatSpec::Kind::Triples)}}));
  ASSERT_TRUE(same);
  const auto& s = std::get<payload::MultiFormatted>(same->node).formats;
  ASSERT_EQ(s.size(), 2u);
  // The csv text first stored under x is gone and the triples text sits in its slot ahead of y.
  // The grain has only a subject, so relation and object show as "_".
  EXPECT_EQ(s[0], (std::pair<std::string, std::string>{"x", "s\t_\t_\n"}));
  EXPECT_EQ(s[1].first, "y");
}

// A missing template is CAL-E045, records no run, and in a format list
// fails the whole clause.
TEST(FormatClause, MissingTemplate) {
  Formatter f;
  const std::vector<CalGrainResult> g = {grain("h", json::object())};
  for (auto kind : {FormatSpec::Kind::Preset, FormatSpec::Kind::TemplateRef}) {
    auto r = f.grains(g, FormatClause{FormatClause::Kind::Single, FormatSpec{kind, "gone", {}}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "CAL-E045: Template \"gone\" not found");
  }
  // The csv entry could be rendered without trouble, but the clause gives an error and no partial
  // result.
  auto list = f.grains(g, FormatClause{FormatClause::Kind::Multi, {},
                                       {{"a", spec(FormatSpec::Kind::Csv)},
                                        {"b", FormatSpec{FormatSpec::Kind::Preset, "gone", {}}}}});
  ASSERT_FALSE(list);
  // Covers all three calls above, since they share one store.
  EXPECT_EQ(f.store.runs, 0);
}

// The assembled grains are one flat list, and each source says only how many of them are its own.
// The render has to cut the list into consecutive pieces in source order.
TEST(FormatClause, AssembledSources) {
  const CalGrainResult x = grain("x", json::object());
  payload::Assembled a;
  a.grains = {grain("1", {}), grain("2", {}), grain("3", {})};
  // The sources claim 2, 5 and 1 of three grains. The first takes grains 1 and 2, the second gets
  // only grain 3, and the third finds nothing left and stays empty.
  a.sources = {SourceMeta{"first", 50, 30, 2, {x}}, SourceMeta{"second", 50, 20, 5, {}}, SourceMeta{"third", 0, 0, 1, {}}};
  a.total_tokens = 50;
  a.budget_limit = 100;
  const AssembledRender r = assembled_render(a, AssemblyTexts{"ctx", "for-bob"});
  ASSERT_TRUE(r.sources);
  ASSERT_EQ(r.sources->size(), 3u);
  const auto& s = *r.sources;
  EXPECT_EQ(s[0].label, "first");
  EXPECT_EQ(s[0].grains.size(), 2u);
  EXPECT_EQ(s[0].grains[0].hash, "1");
  // Priority is the position of the source counted from one, so the third source below has 3.
  EXPECT_EQ(s[0].priority, 1u);
  EXPECT_EQ(s[0].tokens_used, 30u);
  EXPECT_TRUE(s[0].truncated);
  EXPECT_EQ(s[0].omitted.size(), 1u);
  EXPECT_EQ(s[1].grains.size(), 1u);  // cut off at the end of the list
  EXPECT_EQ(s[1].grains[0].hash, "3");
  // The second source has no omitted grains and is not truncated, although its claim of 5 ran past
  // the end of the list.
  EXPECT_FALSE(s[1].truncated);
  EXPECT_EQ(s[2].grains.size(), 0u);
  EXPECT_EQ(s[2].priority, 3u);
  EXPECT_EQ(r.context.name, "ctx");
  EXPECT_EQ(r.context.intent, "for-bob");
  EXPECT_EQ(r.context.unit, "tokens");
  EXPECT_EQ(r.context.source_count, 3u);
  EXPECT_EQ(r.context.grain_count, 3u);
  EXPECT_EQ(r.context.total, 100u);
  EXPECT_EQ(r.context.used, 50u);

  // Without source records the optional itself is empty, not a list of length zero. A missing
  // budget reads as a total of 0, and missing texts leave the name empty.
  a.sources.clear();
  a.budget_limit.reset();
  const AssembledRender bare = assembled_render(a, std::nullopt);
  EXPECT_FALSE(bare.sources);
  EXPECT_EQ(bare.context.name, "");
  EXPECT_EQ(bare.context.total, 0u);
}

}  // namespace
}  // namespace orrindb_cal
