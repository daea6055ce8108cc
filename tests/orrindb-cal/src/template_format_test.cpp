// FORMAT with templates end to end: inline templates, presets and user
// templates found through a store facade backed by a template registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/template_registry.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;
using P = CalResultPayload;

// A store facade whose only working part is a template registry.
class RegistryFacade final : public CalStoreFacade {
 public:
  // Public so that tests can register and remove templates directly; define_template and
  // drop_template below do not touch it.
  TemplateRegistry registry;
  // Mutable because the interface makes record_template_run const. Names are kept in call order
  // with repeats, so a test can check exactly which renders were counted.
  mutable std::vector<std::string> runs;

  Result<std::vector<SearchHit>> recall(const RecallParams&) const override { return {}; }
  Result<bool> exists(const Hash&) const override { return false; }
  Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash&) const override { return std::nullopt; }
  Result<uint64_t> count() const override { return 0; }
  Result<std::vector<VersionEntry>> get_history(std::string_view, std::string_view, std::string_view) const override {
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
  std::vector<TemplateListEntry> list_templates() const override { return registry.list(); }
  std::optional<TemplateListEntry> get_template(std::string_view name) const override {
    return registry.list_entry(name);
  }
  void record_template_run(std::string_view name) const override { runs.emplace_back(name); }
  Result<void> define_query(std::string_view, std::string_view, std::optional<std::string_view>,
                            std::span<const QueryParam>) const override {
    return {};
  }
  Result<void> drop_query(std::string_view) const override { return {}; }
  std::vector<QueryListEntry> list_queries() const override { return {}; }
  std::optional<QueryEntry> get_query(std::string_view) const override { return std::nullopt; }
  Result<void> update_query_last_run(std::string_view) const override { return {}; }
};

// The default hash is the same for every grain, so tests that print or compare hashes must pass
// their own. The relation is stored raw, prefix included; any humanizing seen in the output comes
// from rendering.
CalGrainResult fact(std::string subject, std::string relation, std::string object, double confidence,
                    std::string hash = "h") {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = "fact";
  g.fields = {{"subject", std::move(subject)},
              {"relation", std::move(relation)},
              {"object", std::move(object)},
              {"confidence", confidence}};
  return g;
}

// The store, variables and warnings live across calls. Recorded runs and warnings therefore pile
// up within a test, and a check for no warnings must clear the list first if an earlier call added
// one.
struct Formatter {
  RegistryFacade store;
  UserVars vars;
  std::vector<std::string> warnings;

  CalResult<P> run(std::span<const CalGrainResult> g, const FormatSpec& spec,
                   const AssembledRender* assembled = nullptr) {
    return format_grain_results(g, spec, std::nullopt, vars, store, assembled, warnings);
  }
  // The text, checked to be a complete `formatted` payload of the format.
  std::string text(std::span<const CalGrainResult> g, const FormatSpec& spec,
                   const AssembledRender* assembled = nullptr) {
    auto r = run(g, spec, assembled);
    // An error returns before the payload checks, so callers compare error messages and rendered
    // text in the same way.
    if (!r) return r.error().to_string();
    const auto& f = std::get<payload::Formatted>(r->node);
    EXPECT_EQ(f.format, reported_format_name(spec));
    // The counts are those of the grains passed in, even when an each block stops at 200 of them
    // or an assembly also renders omitted ones.
    EXPECT_EQ(f.grain_count, g.size());
    EXPECT_EQ(f.rendered_grains.size(), g.size());
    return f.text;
  }
};

// These three helpers carry the same string in different roles: a preset name, a template name
// looked up through the store, and the text of a template itself.
FormatSpec preset(std::string name) { return FormatSpec{FormatSpec::Kind::Preset, std::move(name), {}}; }
FormatSpec named(std::string name) { return FormatSpec{FormatSpec::Kind::TemplateRef, std::move(name), {}}; }
FormatSpec inline_text(std::string text) { return FormatSpec{FormatSpec::Kind::Template, std::move(text), {}}; }

TEST(TemplateFormat, ReadablePresetOverFacts) {
  Formatter f;
  const std::vector<CalGrainResult> g = {fact("ana", "mg:works_at", "Acme", 0.9),
                                         fact("bob", "knows", "ana", 0.456)};
  // The relation loses its prefix and underscore, and percent cuts off the fraction, so 0.456
  // shows as 45%.
  EXPECT_EQ(f.text(g, preset("readable")), "- **ana** works at Acme _(90%)_\n- **bob** knows ana _(45%)_");
  // One format call records one run, not one per grain.
  EXPECT_EQ(f.store.runs, (std::vector<std::string>{"readable"}));
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_EQ(f.text(g, preset("compact")), "ana works at Acme\nbob knows ana");
  // Triples is a plain template whose each body carries its own line feed, so the text ends with
  // one. Readable and compact render one element per grain and join them, which leaves no line
  // feed at the end.
  EXPECT_EQ(f.text(g, preset("triples")), "ana works at Acme (90%)\nbob knows ana (45%)\n");
  // A named-template spec reaches the presets too and reports "template".
  EXPECT_EQ(f.text(g, named("compact")), "ana works at Acme\nbob knows ana");
  EXPECT_EQ(f.text({}, preset("readable")), "");
  // With no grains a sectioned preset gives nothing, but a plain one still renders the text
  // outside its each block, here a heading that counts 0 results.
  EXPECT_EQ(f.text({}, preset("llm_chat")), "**Relevant memories** (0 results):\n\n");
}

TEST(TemplateFormat, MissingTemplateAndErrors) {
  Formatter f;
  const std::vector<CalGrainResult> g = {fact("a", "r", "o", 1)};
  EXPECT_EQ(f.text(g, preset("nope")), "CAL-E045: Template \"nope\" not found");
  // Template names are case-sensitive; only the lowercase name is a preset.
  EXPECT_EQ(f.text(g, named("Readable")), "CAL-E045: Template \"Readable\" not found");
  EXPECT_EQ(f.text(g, inline_text("{{#each}}")), "CAL-E049: Template syntax error: unclosed {{#each}} block");
  EXPECT_TRUE(f.store.runs.empty());
  // Over the limit: the error, no text, no run recorded.
  std::vector<CalGrainResult> big;
  // 200 grains of 6000 bytes make 1200000 bytes, past the limit of 1048576 without going over the
  // 200-grain cap of an each block.
  for (int i = 0; i < 200; ++i) big.push_back(fact(std::string(6000, 'x'), "r", "o", 1));
  ASSERT_TRUE(f.store.registry.register_template("wide", "{{#each}}{{subject}}{{/each}}", "", std::nullopt));
  // The size reported is the one at which rendering stopped, not the full size. 174 subjects of
  // 6000 bytes come to 1044000, still under the limit, and the 175th brings it to 1050000. In the
  // compact case below each element has 6004 bytes, and 175 of them make 1050700; the joining line
  // feeds are not in that figure.
  EXPECT_EQ(f.text(big, named("wide")), "CAL-E050: Rendered output too large (1050000 bytes, max 1048576)");
  EXPECT_EQ(f.text(big, preset("compact")), "CAL-E050: Rendered output too large (1050700 bytes, max 1048576)");
  EXPECT_TRUE(f.store.runs.empty());
}

TEST(TemplateFormat, EachCapWarning) {
  Formatter f;
  std::vector<CalGrainResult> g;
  for (int i = 0; i < 250; ++i) g.push_back(fact("s" + std::to_string(i), "r", "o", 0));
  ASSERT_TRUE(f.store.registry.register_template("list", "{{#each grains}}{{subject}};{{/each}}", "", std::nullopt));
  const std::string out = f.text(g, named("list"));
  // Each rendered grain leaves exactly one semicolon, so counting them counts the iterations.
  EXPECT_EQ(std::count(out.begin(), out.end(), ';'), 200);
  EXPECT_EQ(f.warnings, (std::vector<std::string>{
                            "CAL-W011: {{#each}} rendered 200 of 250 grains (§10.8 caps iteration at 200) — the result "
                            "set is complete, this rendering is not"}));
  // 200 grains, a sectioned template or an inline template: no warning.
  f.warnings.clear();
  (void)f.text(std::span(g).first(200), named("list"));
  (void)f.text(g, preset("readable"));
  (void)f.text(g, inline_text("{{#each}}x{{/each}}"));
  EXPECT_TRUE(f.warnings.empty());
  // A plain template without an each block adds none either.
  ASSERT_TRUE(f.store.registry.register_template("flat", "{{_count}}", "", std::nullopt));
  // _count is the size of the whole result set, not the number of grains an each block would
  // render.
  EXPECT_EQ(f.text(g, named("flat")), "250");
  EXPECT_TRUE(f.warnings.empty());
}

TEST(TemplateFormat, InlineTemplates) {
  Formatter f;
  f.vars = {{"who", "ana"}};
  const std::vector<CalGrainResult> g = {fact("a", "r", "o", 1, "h1"), fact("b", "r", "o", 1, "h2")};
  // The inline text is the element: once per grain, joined by line feeds.
  EXPECT_EQ(f.text(g, inline_text("{{grain.hash}} {{$who}} {{_index}}/{{_count}}")), "h1 ana 0/2\nh2 ana 1/2");
  // Sections given by slot: the header and footer render once and see the full count, the element
  // renders once per grain, and the pieces are joined by line feeds.
  TemplateSectionSources s;
  s.header = "# {{_count}}";
  s.element = "* {{subject}}";
  s.footer = "--";
  EXPECT_EQ(f.text(g, FormatSpec{FormatSpec::Kind::TemplateInline, {}, s}), "# 2\n* a\n* b\n--");
  // The sources are still plain text at this point, so an unknown name shows up only when the
  // clause is formatted.
  s.element = "{{nope}}";
  EXPECT_EQ(f.text(g, FormatSpec{FormatSpec::Kind::TemplateInline, {}, s}),
            "CAL-E042: Unknown template variable \"nope\"");
}

TEST(TemplateFormat, UserTemplatesMergeWithTheirParents) {
  Formatter f;
  auto& r = f.store.registry;
  // This grain has no subject, relation or hash, which shows how templates written for facts treat
  // a grain that lacks those fields.
  CalGrainResult ev;
  ev.grain_type = "event";
  ev.fields = {{"actor", "ana"}, {"action", "left"}, {"content", "bye"}};
  const std::vector<CalGrainResult> g = {fact("ana", "mg:works_at", "Acme", 0.5), ev};

  // A plain child replaces the parent's fact block inside its each body and
  // keeps the others; its text outside grain-type blocks is dropped.
  ASSERT_TRUE(r.register_template("short facts", "ignored{{#grain_type \"fact\"}}F:{{subject}}{{/grain_type}}", "",
                                  "progressive"));
  // The first line feed is the one that follows the comment at the top of the progressive preset.
  // The event line still comes from the parent's own block.
  EXPECT_EQ(f.text(g, named("short facts")), "\nF:ana\nana left\n");
  // A sectioned child without a parent extends readable: its own element,
  // readable's summary.
  ASSERT_TRUE(r.register_template("own element", "ELEMENT {\n> {{grain.content}}\n}\n", "", std::nullopt));
  EXPECT_EQ(f.text(g, named("own element")), "> works at Acme\n> bye");
  // With an explicit sectioned parent it takes the parent's missing slots.
  ASSERT_TRUE(r.register_template("framed", "HEADER {\n[{{_count}}]\n}\n", "", "compact"));
  // The second line starts with a space because the event has no subject, while the space after it
  // in compact's element is still written.
  EXPECT_EQ(f.text(g, named("framed")), "[2]\nana works at Acme\n bye");
  // A parent that is gone leaves the child to render alone.
  ASSERT_TRUE(r.register_template("base", "{{#each}}<{{subject}}>{{/each}}", "", std::nullopt));
  ASSERT_TRUE(r.register_template("kid", "{{#grain_type \"fact\"}}K{{/grain_type}}", "", "base"));
  // The parent has no fact block to replace, so the child's block is appended at top level, where
  // there is no current grain and it prints nothing.
  EXPECT_EQ(f.text(g, named("kid")), "<ana><>");  // the child's block lands after the each
  ASSERT_TRUE(r.remove("base"));
  EXPECT_EQ(f.text(g, named("kid")), "");  // its grain-type block has no grain outside an each
  // Only the template asked for is recorded, never its parent, and a render that gives empty text
  // counts as well.
  EXPECT_EQ(f.store.runs, (std::vector<std::string>{"short facts", "own element", "framed", "kid", "kid"}));
}

TEST(TemplateFormat, AssembledResultsRenderWithTheirContext) {
  Formatter f;
  payload::Assembled a;
  a.grains = {fact("a", "r", "o", 1, "h1"), fact("b", "r", "o", 1, "h2"), fact("c", "r", "o", 1, "h3")};
  // The flat grain list is divided by the sources' counts in order: the first two grains belong to
  // notes and the third to facts. The extra grain held by notes is one that was left out, so it is
  // not in the flat list. The token figures 40 and 10 add up to the total of 50.
  a.sources = {SourceMeta{"notes", 60, 40, 2, {fact("x", "r", "o", 1, "hx")}}, SourceMeta{"facts", 40, 10, 1, {}}};
  a.total_tokens = 50;
  a.budget_limit = 200;
  const AssembledRender render = assembled_render(a, AssemblyTexts{"ctx", "for bob"});
  TemplateSectionSources s;
  s.header = "{{assembly.name}} {{assembly.intent}} {{budget.used}}/{{budget.total}} {{budget.utilization | percent}}";
  s.element = "{{source.label}}#{{source.priority}}: {{subject}}";
  s.element_omit = "omitted {{subject}} from {{source.label}} ({{source.truncated}})";
  s.source_break = "--";
  // 50 of 200 tokens is 0.25, shown as 25%. Source priority counts from 1 in list order. An
  // omitted grain renders after the kept grains of its own source and before the break, and the
  // break appears only between sources.
  EXPECT_EQ(f.text(a.grains, FormatSpec{FormatSpec::Kind::TemplateInline, {}, s}, &render),
            "ctx for bob 50/200 25%\nnotes#1: a\nnotes#1: b\nomitted x from notes (true)\n--\nfacts#2: c");
  // Through apply_format_clause, with the clause's preset.
  auto p = apply_format_clause(P{a}, FormatClause{FormatClause::Kind::Single, preset("compact"), {}}, std::nullopt,
                               f.vars, f.store, AssemblyTexts{"ctx", ""}, f.warnings);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<payload::Formatted>(p->node).text, "a r o\nb r o\nc r o");
  // A plain template has no assembly: its budget names are empty.
  ASSERT_TRUE(f.store.registry.register_template("plain", "[{{budget.used}}]{{#each}}{{subject}}{{/each}}", "",
                                                 std::nullopt));
  EXPECT_EQ(f.text(a.grains, named("plain"), &render), "[]abc");
}

// The markup presets escape the values they place in their own markup, so a
// value cannot close an element or an attribute; what a user wrote in a
// merged template, and every other template, renders values as they are.
TEST(TemplateFormat, MarkupPresetsEscapeTheirValues) {
  Formatter f;
  // The subject holds a quote, a closing tag and an ampersand, and the hash a quote, so each place
  // where a preset puts a value into an attribute or element body is exercised.
  const std::vector<CalGrainResult> g = {fact("a\"b</fact><x>&", "knows", "<script>", 0.5, "h\"1")};
  EXPECT_EQ(f.text(g, preset("structured")),
            "<fact subject=\"a&quot;b&lt;/fact&gt;&lt;x&gt;&amp;\" confidence=\"0.50\">knows &lt;script&gt;</fact>");
  EXPECT_EQ(f.text(g, preset("llm_system_prompt")),
            "<context>\n<memories count=\"1\">\n<memory type=\"fact\" hash=\"h&quot;1\" confidence=\"0.50\">\n"
            "a&quot;b&lt;/fact&gt;&lt;x&gt;&amp; knows &lt;script&gt;\n</memory>\n</memories>\n</context>");
  EXPECT_EQ(f.text(g, preset("readable")), "- **a\"b</fact><x>&** knows <script> _(50%)_");
  EXPECT_EQ(f.text(g, inline_text("<{{subject}}>")), "<a\"b</fact><x>&>");

  auto& r = f.store.registry;
  ASSERT_TRUE(r.register_template("my prompt", "{{#grain_type \"fact\"}}[{{subject}}]{{/grain_type}}", "",
                                  "llm_system_prompt"));
  // Escaping is decided for each piece of the merged template: the preset's own hash attribute is
  // still escaped, while the subject inside the user's block is written raw.
  EXPECT_EQ(f.text(g, named("my prompt")),
            "<context>\n<memories count=\"1\">\n<memory type=\"fact\" hash=\"h&quot;1\" confidence=\"0.50\">\n"
            "[a\"b</fact><x>&]\n</memory>\n</memories>\n</context>");
  ASSERT_TRUE(r.register_template("my sml", "ELEMENT {\n<{{grain.subject}}>\n}\n", "", "structured"));
  // The child replaces the whole element, so nothing of the preset's markup is left in use and the
  // value is written as it is.
  EXPECT_EQ(f.text(g, named("my sml")), "<a\"b</fact><x>&>");
}

}  // namespace
}  // namespace orrindb_cal
