/*
 * Checks template output from the bottom up: first how single variables resolve, then how plain
 * templates and sectioned ones render over lists of grains. Helpers build grains and a context
 * with a fixed clock, parse a source, render it and return either the text or the error as one
 * string. Plain templates take a flat list of grains, while sectioned ones take sources whose
 * grains are spans over vectors owned by the test, so those vectors must outlive the render call.
 * The byte limit is a parameter of both helpers, which lets the size checks run on outputs of a
 * few bytes.
 */
#include "orrindb-cal/src/template_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orrindb-cal/src/template_parser.h"
#include "orrindb-cal/src/template_variables.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// The default hash suits tests that never look at it; those that print or compare hashes pass
// their own.
CalGrainResult grain(std::string type, json fields, std::string hash = "h") {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = std::move(type);
  g.fields = std::move(fields);
  return g;
}

// Subjects and hashes carry the position, s0/h0, s1/h1 and so on, so the output shows which grains
// were reached.
std::vector<CalGrainResult> facts(size_t n) {
  std::vector<CalGrainResult> out;
  for (size_t i = 0; i < n; ++i) out.push_back(grain("fact", {{"subject", "s" + std::to_string(i)}}, "h" + std::to_string(i)));
  return out;
}

// The fixed clock, in seconds, keeps relative times repeatable. total is given by hand and not
// taken from any list, so a caller must pass the real grain count when _count or _last matters.
RenderContext context(size_t total, UserVars vars = {}) {
  RenderContext ctx;
  ctx.user_vars = std::move(vars);
  ctx.now = 1'700'003'600;
  ctx.total_count = total;
  return ctx;
}

// A plain template rendered over the grains, or the error text.
std::string plain(std::string_view source, std::span<const CalGrainResult> grains, const RenderContext& ctx,
                  size_t limit = kMaxRenderedBytes) {
  auto t = parse_template(source);
  // The prefix separates a source that failed to parse from one that failed while rendering.
  if (!t) return "parse: " + t.error().to_string();
  auto r = render_with_limit(*t, grains, ctx, limit);
  return r ? *r : r.error().to_string();
}

std::string sectioned(std::string_view source, std::span<const RenderSource> sources, const RenderContext& ctx,
                      const AssemblyContext* assembly = nullptr, size_t limit = kMaxRenderedBytes) {
  auto t = parse_template_any(source);
  // A source that parses as a plain template also ends here, because there are no sections to
  // render.
  if (!t || !t->sections) return "parse";
  auto r = render_sectioned(*t->sections, sources, ctx, assembly, limit);
  return r ? *r : r.error().to_string();
}

TEST(TemplateVariables, FromFieldsByJsonKind) {
  // big is the largest unsigned 64-bit value. It does not fit a signed integer and is therefore
  // expected as a real, while 7 stays an integer. whole stays a real although it has no fraction.
  const json f = json::parse(R"({"n":null,"b":true,"i":-3,"big":18446744073709551615,"u":7,
    "whole":2.0,"s":"x","a":["p",1,{"k":[true]}],"o":{"z":1,"a":"b"}})");
  EXPECT_EQ(resolve_from_fields(f, "n"), ResolvedValue::null());
  EXPECT_EQ(resolve_from_fields(f, "b"), ResolvedValue::boolean(true));
  EXPECT_EQ(resolve_from_fields(f, "i"), ResolvedValue::integer(-3));
  EXPECT_EQ(resolve_from_fields(f, "u"), ResolvedValue::integer(7));
  EXPECT_EQ(resolve_from_fields(f, "big"), ResolvedValue::real(18446744073709551615.0));
  EXPECT_EQ(resolve_from_fields(f, "whole"), ResolvedValue::real(2.0));
  EXPECT_EQ(resolve_from_fields(f, "s"), ResolvedValue::str("x"));
  // List items become text: strings lose their quotes, and numbers and nested objects are written
  // as JSON.
  EXPECT_EQ(resolve_from_fields(f, "a"), ResolvedValue::list({"p", "1", R"({"k":[true]})"}));
  // The keys come out sorted, a before z, because nlohmann::json keeps its objects in key order by
  // default.
  EXPECT_EQ(resolve_from_fields(f, "o"), ResolvedValue::str(R"({"a":"b","z":1})"));
  EXPECT_EQ(resolve_from_fields(f, "missing"), ResolvedValue::null());
  // Fields that are not a JSON object resolve to null instead of throwing.
  EXPECT_EQ(resolve_from_fields(json::array({1}), "s"), ResolvedValue::null());
}

TEST(TemplateVariables, ProjectContentByType) {
  struct Case {
    const char* type;
    json fields;
    std::optional<std::string> want;
  };
  // For a fact, the relation loses everything up to its last colon, underscores become spaces and
  // the object follows, so mg:works_at with Acme gives "works at Acme". An empty part adds no
  // stray space. A field of the wrong type counts as missing and lets the next choice in, but an
  // empty string is taken as the answer and yields nothing, as the state and extracted rows show.
  // Workflow nodes that are not strings are skipped, so 3 drops out of "plan -> ship".
  const Case cases[] = {
      {"fact", {{"relation", "mg:works_at"}, {"object", "Acme"}}, "works at Acme"},
      {"fact", {{"relation", "mg:"}, {"object", "Acme"}}, "Acme"},
      {"fact", {{"relation", "a:b:owned_by"}}, "owned by"},
      {"fact", {{"relation", 3}, {"object", ""}}, std::nullopt},
      {"event", {{"content", "said hi"}}, "said hi"},
      {"state", {{"plan", "p"}, {"state_value", "on"}}, "p"},
      {"state", {{"plan", ""}, {"state_value", "on"}}, std::nullopt},  // an empty plan does not fall back
      {"state", {{"plan", 1}, {"state_value", "on"}}, "on"},
      {"workflow", {{"nodes", json::array({"plan", 3, "ship"})}}, "plan -> ship"},
      {"workflow", {{"nodes", "plan"}}, std::nullopt},
      {"tool", {{"object", "o"}, {"content", "c"}}, "o"},
      {"goal", {{"object", "g"}}, "g"},
      {"observation", {{"object", "seen"}}, "seen"},
      {"consensus", {{"object", "agreed"}}, "agreed"},
      {"reasoning", {{"conclusion", "so"}}, "so"},
      {"consent", {{"purpose", "care"}}, "care"},
      {"skill", {{"description", "cooks"}}, "cooks"},
      {"recommendation", {{"summary", "do it"}}, "do it"},
      {"extracted", {{"content", 5}, {"object", "fallback"}}, "fallback"},
      {"extracted", {{"content", ""}, {"object", "fallback"}}, std::nullopt},
      {"fact", json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(project_content(grain(c.type, c.fields)), c.want) << c.type << c.fields;
}

TEST(TemplateVariables, GrainNames) {
  // created_at is in milliseconds while the clock is in seconds: 1,700,000,000 against
  // 1,700,003,600 leaves 3,600 seconds, hence "1h ago" below.
  CalGrainResult g = grain("fact", {{"relation", "mg:a:works_at"}, {"created_at", 1'700'000'000'000}, {"subject", "ana"}},
                           "abc");
  g.score = 0.25;
  // The lambda captures g by reference, so the changes made to created_at further down are seen by
  // later calls.
  const auto var = [&](std::string_view rest, DisclosureLevel level = DisclosureLevel::Full) {
    return resolve_grain_var(rest, g, 1'700'003'600, level);
  };
  EXPECT_EQ(var("type"), ResolvedValue::str("fact"));
  EXPECT_EQ(var("hash"), ResolvedValue::str("abc"));
  EXPECT_EQ(var("score"), ResolvedValue::real(0.25));
  EXPECT_EQ(var("humanized_relation"), ResolvedValue::str("works at"));  // after the last colon
  EXPECT_EQ(var("relative_time"), ResolvedValue::str("1h ago"));
  EXPECT_EQ(var("subject"), ResolvedValue::str("ana"));
  EXPECT_EQ(var("is_full"), ResolvedValue::boolean(true));
  EXPECT_EQ(var("is_summary", DisclosureLevel::Summary), ResolvedValue::boolean(true));
  EXPECT_EQ(var("nonsense"), ResolvedValue::null());
  // Neither a fractional number nor a string is accepted as a creation time; both give null.
  g.fields["created_at"] = 1.5;
  EXPECT_EQ(var("relative_time"), ResolvedValue::null());
  g.fields["created_at"] = "yesterday";
  EXPECT_EQ(var("relative_time"), ResolvedValue::null());
}

TEST(TemplateVariables, ContextNamesAndScopes) {
  const CalGrainResult g = grain("fact", {{"subject", "s"}});
  // The total of 3 is independent of the single grain used here, which lets _last be tested at
  // index 2 without building three grains.
  const RenderContext ctx = context(3, {{"who", "ana"}, {"empty", ""}});
  RenderSource src;
  src.label = "notes";
  src.priority = 2;
  src.tokens_used = 40;
  src.truncated = true;
  // Filled by position: name, intent, unit, source count, grain count, budget total, budget used.
  AssemblyContext a{"ctx", "for bob", "tokens", 2, 5, 4000, 1000};
  const RenderScope scope{&src, 1, &a};
  // By default there is no current grain and an empty scope, so each call names just the parts it
  // needs.
  const auto var = [&](std::string_view name, const CalGrainResult* cur = nullptr, size_t i = 0,
                       const RenderScope& s = RenderScope{}) { return resolve_variable(name, cur, i, ctx, s); };
  EXPECT_EQ(var("$who"), ResolvedValue::str("ana"));
  EXPECT_EQ(var("$empty"), ResolvedValue::str(""));
  EXPECT_EQ(var("$nobody"), ResolvedValue::null());
  EXPECT_EQ(var("_now"), ResolvedValue::integer(1'700'003'600));
  EXPECT_EQ(var("timestamp"), ResolvedValue::integer(1'700'003'600));
  EXPECT_EQ(var("_count"), ResolvedValue::integer(3));
  EXPECT_EQ(var("_index"), ResolvedValue::integer(0));
  // Index 0 alone does not make _first true; a current grain is needed as well, as the calls with
  // &g show.
  EXPECT_EQ(var("_first"), ResolvedValue::boolean(false));
  EXPECT_EQ(var("_last"), ResolvedValue::boolean(false));
  EXPECT_EQ(var("_first", &g, 0), ResolvedValue::boolean(true));
  EXPECT_EQ(var("_last", &g, 2), ResolvedValue::boolean(true));
  EXPECT_EQ(var("disclosure.level"), ResolvedValue::str("full"));
  for (const char* name : {"hash", "score", "grain_type", "subject", "grain.subject"})
    EXPECT_EQ(var(name), ResolvedValue::null()) << name;
  EXPECT_EQ(var("grain.subject", &g), ResolvedValue::str("s"));

  EXPECT_EQ(var("assembly.name", nullptr, 0, scope), ResolvedValue::str("ctx"));
  EXPECT_EQ(var("assembly.intent", nullptr, 0, scope), ResolvedValue::str("for bob"));
  EXPECT_EQ(var("assembly.source_count", nullptr, 0, scope), ResolvedValue::integer(2));
  EXPECT_EQ(var("assembly.grain_count", nullptr, 0, scope), ResolvedValue::integer(5));
  EXPECT_EQ(var("budget.total", nullptr, 0, scope), ResolvedValue::integer(4000));
  EXPECT_EQ(var("budget.used", nullptr, 0, scope), ResolvedValue::integer(1000));
  EXPECT_EQ(var("budget.remaining", nullptr, 0, scope), ResolvedValue::integer(3000));
  // 1000 used of 4000 gives 0.25, a fraction and not a percentage.
  EXPECT_EQ(var("budget.utilization", nullptr, 0, scope), ResolvedValue::real(0.25));
  EXPECT_EQ(var("budget.unit", nullptr, 0, scope), ResolvedValue::str("tokens"));
  EXPECT_EQ(var("source.label", nullptr, 0, scope), ResolvedValue::str("notes"));
  EXPECT_EQ(var("source.index", nullptr, 0, scope), ResolvedValue::integer(1));
  EXPECT_EQ(var("source.priority", nullptr, 0, scope), ResolvedValue::integer(2));
  EXPECT_EQ(var("source.truncated", nullptr, 0, scope), ResolvedValue::boolean(true));
  // This count comes from the source's own grains, of which it has none, while
  // assembly.grain_count reports the 5 stored in the assembly.
  EXPECT_EQ(var("source.grain_count", nullptr, 0, scope), ResolvedValue::integer(0));
  EXPECT_EQ(var("source.tokens_used", nullptr, 0, scope), ResolvedValue::integer(40));
  // The same names turn null once the scope has no assembly or source.
  for (const char* name : {"assembly.name", "budget.used", "source.label"}) EXPECT_EQ(var(name), ResolvedValue::null());

  AssemblyContext over = a;
  // Using 5000 of 4000 would leave -1000; the remainder stops at 0.
  over.used = 5000;
  EXPECT_EQ(var("budget.remaining", nullptr, 0, RenderScope{nullptr, 0, &over}), ResolvedValue::integer(0));
  // With a total of 0 the share is defined as 0.0, which avoids a division by zero.
  over.total = 0;
  EXPECT_EQ(var("budget.utilization", nullptr, 0, RenderScope{nullptr, 0, &over}), ResolvedValue::real(0.0));
}

TEST(TemplateRender, PlainBlocks) {
  // The three grains cover the ways a condition can be false: confidence is 0.5, then 0, then an
  // empty string, and tags is an empty list, then filled, then missing.
  std::vector<CalGrainResult> g = {grain("fact", {{"confidence", 0.5}, {"tags", json::array()}}),
                                   grain("fact", {{"confidence", 0}, {"tags", json::array({"t"})}}),
                                   grain("event", {{"confidence", ""}})};
  const RenderContext ctx = context(g.size(), {{"who", "ana"}, {"blank", ""}});
  EXPECT_EQ(plain("{{#each grains}}{{_index}}/{{_count}}{{#_first}}F{{/_first}}{{#_last}}L{{/_last}};{{/each}}", g, ctx),
            "0/3F;1/3;2/3L;");
  EXPECT_EQ(plain("{{#each}}{{#if confidence}}x{{else}}y{{/if}}{{/each}}", g, ctx), "xyy");
  // An empty list and a missing field both count as false, so the first and third grains print
  // "none" and the second just its dot.
  EXPECT_EQ(plain("{{#each}}{{^tags}}none{{/tags}}.{{/each}}", g, ctx), "none..none.");
  // Outside any block there is no grain: conditions are false.
  EXPECT_EQ(plain("{{_index}}{{#_first}}F{{/_first}}{{#if confidence}}x{{else}}y{{/if}}{{^tags}}none{{/tags}}", g, ctx),
            "0ynone");
  // With no current grain outside an each block, the type test cannot match and its body is
  // dropped.
  EXPECT_EQ(plain("{{#grain_type \"fact\"}}F{{/grain_type}}", g, ctx), "");
  // Type names are compared exactly: the two facts print F, and "Fact" matches nothing.
  EXPECT_EQ(plain("{{#each}}{{#grain_type \"fact\"}}F{{/grain_type}}{{#grain_type \"Fact\"}}X{{/grain_type}}{{/each}}", g, ctx),
            "FF");
  // An unset variable prints nothing, and one set to an empty string is false in a condition.
  EXPECT_EQ(plain("{{$who}}|{{$nobody}}|{{#if $blank}}t{{else}}f{{/if}}", g, ctx), "ana||f");
  EXPECT_EQ(plain("{{$who}}", g, context(3)), "");
  EXPECT_EQ(plain("{{subject}}{{! c }}", g, ctx), "");
  // A field and the projection of the same name differ.
  std::vector<CalGrainResult> c = {grain("fact", {{"content", "field"}, {"relation", "r"}, {"object", "o"}}, "hc")};
  // The bare name reads the stored field, "field", while grain.content gives the projection "r o",
  // built from relation and object. For hash and type, both spellings agree.
  EXPECT_EQ(plain("{{#each}}{{content}}|{{grain.content}}|{{grain.type}}|{{grain.hash}}|{{hash}}|{{grain_type}}{{/each}}",
                  c, context(1)),
            "field|r o|fact|hc|hc|fact");
  // Values go out unescaped and filtered in order.
  std::vector<CalGrainResult> q = {grain("fact", {{"subject", "a<\"b\">&"}, {"confidence", 0.857}})};
  // percent cuts instead of rounding: 0.857 gives 85%, not 86%. truncate 3 keeps three characters
  // and adds the dots on top of them.
  EXPECT_EQ(plain("{{#each}}{{subject}} {{confidence | percent}} {{subject | uppercase | truncate 3}}{{/each}}", q,
                  context(1)),
            "a<\"b\">& 85% A<\"...");
}

TEST(TemplateRender, EachCapAndLimit) {
  // An each block stops after 200 grains, so of these 250 the last one printed is s199.
  const std::vector<CalGrainResult> g = facts(250);
  const std::string out = plain("{{#each grains}}{{subject}};{{/each}}", g, context(250));
  EXPECT_EQ(std::count(out.begin(), out.end(), ';'), 200);
  EXPECT_TRUE(out.ends_with("s199;"));

  // The output is measured after every grain of an each block: 10 bytes a
  // grain pass 95 bytes at the tenth grain.
  const std::vector<CalGrainResult> ten = facts(20);
  EXPECT_EQ(plain("{{#each}}0123456789{{/each}}", ten, context(20), 95),
            "CAL-E050: Rendered output too large (100 bytes, max 95)");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "0123456789";
  // Output of exactly the limit, 200 bytes here, is accepted; the error needs at least one byte
  // more.
  EXPECT_EQ(plain("{{#each}}0123456789{{/each}}", ten, context(20), 200), twenty);
  // Text outside every each block is not measured per grain, but the
  // finished text of a plain template is.
  EXPECT_EQ(plain("0123456789", ten, context(20), 9), "CAL-E050: Rendered output too large (10 bytes, max 9)");
  // The block's 200 bytes pass the limit of 201, and the four bytes of the tail then bring the
  // finished text to 204.
  EXPECT_EQ(plain("{{#each}}0123456789{{/each}}tail", ten, context(20), 201),
            "CAL-E050: Rendered output too large (204 bytes, max 201)");
}

TEST(TemplateRender, SectionsByLevelAndSource) {
  const std::vector<CalGrainResult> g = {grain("fact", {}, "h1"), grain("fact", {}, "h2"), grain("fact", {}, "h3")};
  // Wraps the plain list as one source, the form render_sectioned expects; the source refers to g,
  // which has to stay alive.
  const RenderSource one = whole_result_source(g);
  RenderContext ctx = context(3);
  // Parts are joined by a single line feed. The line breaks just inside the section's braces are
  // not part of its text, otherwise blank lines would appear between the hashes.
  EXPECT_EQ(sectioned("ELEMENT {\n{{grain.hash}}\n}\n", std::span(&one, 1), ctx), "h1\nh2\nh3");
  // At full disclosure a template without ELEMENT falls back to ELEMENT_SUMMARY.
  EXPECT_EQ(sectioned("ELEMENT_SUMMARY {\n<{{grain.hash}}>\n}\n", std::span(&one, 1), ctx), "<h1>\n<h2>\n<h3>");
  // With no element section at all, the grains add neither text nor empty lines.
  EXPECT_EQ(sectioned("HEADER {\nH\n}\nFOOTER {\nF\n}\n", std::span(&one, 1), ctx), "H\nF");
  ctx.disclosure = DisclosureLevel::Summary;
  // Once both sections exist, the disclosure level decides, and Summary picks ELEMENT_SUMMARY.
  EXPECT_EQ(sectioned("ELEMENT {e}\nELEMENT_SUMMARY {s}", std::span(&one, 1), ctx), "s\ns\ns");
  ctx.disclosure = DisclosureLevel::Headlines;
  EXPECT_EQ(sectioned("ELEMENT {e}", std::span(&one, 1), ctx), "e\ne\ne");
  // An element that renders empty still takes its place.
  ctx.disclosure = DisclosureLevel::Full;
  // Three empty parts are still joined by two line feeds. The outermost braces belong to the
  // section and the inner pairs to the variable.
  EXPECT_EQ(sectioned("ELEMENT {{{subject}}}", std::span(&one, 1), ctx), "\n\n");

  // Two sources: the break between them, source.index per source, _index
  // across both and through omitted grains; headers see the assembly but no
  // source, and their each blocks walk the kept grains of every source.
  const std::vector<CalGrainResult> all = {grain("fact", {}, "a1"), grain("fact", {}, "a2"), grain("fact", {}, "b1")};
  const std::vector<CalGrainResult> left_out = {grain("fact", {}, "x1")};
  std::vector<RenderSource> sources(2);
  sources[0].label = "A";
  sources[0].grains = std::span(all).subspan(0, 2);
  sources[0].omitted = left_out;
  sources[1].label = "B";
  sources[1].grains = std::span(all).subspan(2, 1);
  AssemblyContext a{"ctx", "", "tokens", 2, 3, 100, 30};
  const std::string src =
      "HEADER {[{{source.label}}|{{budget.used}}|{{#each}}{{hash}},{{/each}}]}\n"
      "ELEMENT {{{source.index}}:{{_index}}:{{grain.hash}}@{{source.label}}}\n"
      "ELEMENT_OMIT {omit {{_index}}:{{grain.hash}}}\n"
      "SOURCE_BREAK {--{{source.label}}--}\n"
      "FOOTER {end {{assembly.name}}}";
  // The header lists a1, a2 and b1 but not the omitted x1. Numbering runs a1 0, a2 1, x1 2, b1 3,
  // so the omitted grain uses up an index. source.label is empty in the header and also in the
  // break, which is why only the four dashes remain there.
  const std::string want = "[|30|a1,a2,b1,]\n0:0:a1@A\n0:1:a2@A\nomit 2:x1\n----\n1:3:b1@B\nend ctx";
  EXPECT_EQ(sectioned(src, sources, ctx, &a), want);
  // The same sources as copies (not one list) walk the same grains.
  const std::vector<CalGrainResult> first(all.begin(), all.begin() + 2);
  const std::vector<CalGrainResult> second(all.begin() + 2, all.end());
  // Before this, both spans lay side by side in one vector. Now they point into separate ones, so
  // an each block in the header that read on past the first span would no longer reach b1.
  sources[0].grains = first;
  sources[1].grains = second;
  EXPECT_EQ(sectioned(src, sources, ctx, &a), want);
}

TEST(TemplateRender, SectionLimits) {
  // Three parts of 4 bytes pass a running limit of 12; joined with two line
  // feeds they make 14 bytes and fail.
  const std::vector<CalGrainResult> g = facts(3);
  const RenderSource one = whole_result_source(g);
  const RenderContext ctx = context(3);
  EXPECT_EQ(sectioned("ELEMENT {abcd}", std::span(&one, 1), ctx, nullptr, 12),
            "CAL-E050: Rendered output too large (14 bytes, max 12)");
  // The line feeds count towards the limit: 12 bytes of text plus two of them fit exactly into 14.
  EXPECT_EQ(sectioned("ELEMENT {abcd}", std::span(&one, 1), ctx, nullptr, 14), "abcd\nabcd\nabcd");
  // The running total is tested after each element part.
  EXPECT_EQ(sectioned("ELEMENT {abcd}", std::span(&one, 1), ctx, nullptr, 7),
            "CAL-E050: Rendered output too large (8 bytes, max 7)");
  // An each block inside a part measures that part's own text.
  EXPECT_EQ(sectioned("HEADER {{{#each}}abcd{{/each}}}", std::span(&one, 1), ctx, nullptr, 10),
            "CAL-E050: Rendered output too large (12 bytes, max 10)");
}

TEST(TemplateRender, MarkupEscapedVariables) {
  auto t = parse_template("<a x=\"{{$v}}\">{{$v | uppercase}}</a>{{$v}}");
  ASSERT_TRUE(t);
  // Escaping is a flag on the parsed variable nodes, so it has to be set after parsing and before
  // rendering.
  mark_markup_escaped(t->nodes);
  // The last node is the bare variable after the closing tag; clearing its flag shows that the
  // choice is made per variable.
  t->nodes.back().escape_markup = false;  // one variable left as written
  const RenderContext ctx = context(0, {{"v", "\"></a><x a='1'>&"}});
  auto r = render_with_limit(*t, {}, ctx, kMaxRenderedBytes);
  ASSERT_TRUE(r);
  // Escaping runs after the filters: the tag letters are upper case while entities such as &quot;
  // stay lower case. Single quotes pass unchanged, and so does the template's own markup, since
  // only variable values are escaped.
  EXPECT_EQ(*r,
            "<a x=\"&quot;&gt;&lt;/a&gt;&lt;x a='1'&gt;&amp;\">&quot;&gt;&lt;/A&gt;&lt;X A='1'&gt;&amp;</a>"
            "\"></a><x a='1'>&");
}

}  // namespace
}  // namespace orrindb_cal
