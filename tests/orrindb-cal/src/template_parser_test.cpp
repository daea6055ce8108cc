/*
 * Checks the template parser by printing each parsed tree in a short notation and comparing it
 * with the expected text, with errors compared as their messages. Plain templates go through one
 * helper; sources that may be sectioned go through another, which also shows which way the source
 * was read. Further tests cover variable names, unquoting, size and nesting limits, the merging of
 * a child template into its parent, and the built-in presets read from the fuzz seed directory.
 * The preset tests need the source tree at run time.
 */
#include "orrindb-cal/src/template_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/orrindb-cal/src/small_stack.h"
#include "tests/test_paths.h"

namespace orrindb_cal {
namespace {

// A node list in a compact form: T"text", V(name|filter|filter("arg")),
// each[...], if(field)[then][else], not(field)[...], gt(type)[...], c"text".
void show(std::string& out, const TemplateNodes& nodes);

// Calls show for child lists and is called by it, which is why show is declared first. Text is
// written without escaping, so a quote inside a text node appears bare in the expected strings.
void show_node(std::string& out, const TemplateNode& n) {
  using K = TemplateNode::Kind;
  switch (n.kind) {
    case K::Text: out += "T\"" + n.text + "\""; return;
    case K::Comment: out += "c\"" + n.text + "\""; return;
    case K::Variable:
      out += "V(" + n.name;
      for (const auto& f : n.filters) {
        out += "|" + f.name;
        // A missing argument and an empty one print differently, as join and join(""), because the
        // filters treat them differently: a bare join uses its default separator.
        if (f.arg) out += "(\"" + *f.arg + "\")";
      }
      out += ")";
      return;
    case K::Each: out += "each"; break;
    case K::If: out += "if(" + n.name + ")"; break;
    case K::Inverted: out += "not(" + n.name + ")"; break;
    case K::GrainType: out += "gt(" + n.name + ")"; break;
  }
  out += "[";
  show(out, n.body);
  out += "]";
  // The else part is printed for every if, even when empty, so an if always shows two bracket
  // pairs and an inverted section only one.
  if (n.kind == K::If) {
    out += "[";
    show(out, n.else_branch);
    out += "]";
  }
}

void show(std::string& out, const TemplateNodes& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += " ";
    show_node(out, nodes[i]);
  }
}

std::string show(const TemplateNodes& nodes) {
  std::string out;
  show(out, nodes);
  return out;
}

// For sources expected to be plain. Besides the tree, it checks that no sections were produced and
// that the template keeps its source unchanged.
std::string parse(std::string_view src) {
  auto t = parse_template(src);
  if (!t) return t.error().to_string();
  EXPECT_FALSE(t->sections);
  EXPECT_EQ(t->source, src);
  return show(t->nodes);
}

std::string syntax(std::string_view detail) { return "CAL-E049: Template syntax error: " + std::string(detail); }

// Opens the given number of if blocks around a single letter and closes them all, so depth is the
// only thing that can make it fail.
std::string nested(int blocks) {
  std::string s;
  for (int i = 0; i < blocks; ++i) s += "{{#if confidence}}";
  s += "x";
  for (int i = 0; i < blocks; ++i) s += "{{/if}}";
  return s;
}

TEST(TemplateParser, TreesAndErrors) {
  const std::string date256(256, 'Y');
  // Each pair holds a source and either its tree or its error. The end of a tag is found without
  // regard to quotes, so the default filter's argument that holds two closing braces ends the tag
  // early: the argument is a lone quote and the rest becomes text. For truncate, 100001 is read
  // and found out of range, while 2^64 does not fit the number type and counts as no number at
  // all. Five nested blocks parse; the sixth is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Hello {{ name }}!", "T\"Hello \" V(name) T\"!\""},
      {"a } b }} c { d", "T\"a } b }} c { d\""},
      {"line\n  {{subject}}\n", "T\"line\n  \" V(subject) T\"\n\""},
      // White space is Unicode's, inside tags and between a filter and its
      // argument.
      {"{{\xC2\xA0subject\xE3\x80\x80}}", "V(subject)"},
      {"{{content | truncate\xC2\xA0" "80\t}}", "V(content|truncate(\"80\"))"},
      {"{{#foo\xE3\x80\x80" "bar}}", syntax("unknown section type \"foo\xE3\x80\x80" "bar\"")},
      {"{{subject\xC2\xA0x}}", "CAL-E042: Unknown template variable \"subject\xC2\xA0x\""},
      // The tag end counts nested "{{": the inner text is "a {{b}", the last
      // brace text.
      {"{{a {{b}}}}", "CAL-E042: Unknown template variable \"a {{b}\""},
      {"{{title | default \"}}\"}}x", "V(title|default(\"\"\")) T\"\"}}x\""},
      // Filters and their arguments.
      {"{{relation | humanize}}", "V(relation|humanize)"},
      {"{{content | truncate 80}}", "V(content|truncate(\"80\"))"},
      {"{{content | truncate(80)}}", "V(content|truncate(\"80\"))"},
      {"{{content | truncate \"80\"}}", "V(content|truncate(\"80\"))"},
      {"{{participants | join \", \"}}", "V(participants|join(\", \"))"},
      {"{{participants | join()}}", "V(participants|join(\"\"))"},
      {"{{participants | join(\"\")}}", "V(participants|join(\"\"))"},
      {"{{participants | join(' | ') trailing}}", "V(participants|join(\" | \"))"},
      {"{{title | default \"a|b\"}}", "V(title|default(\"a|b\"))"},
      {"{{title | default 'it\"s' | uppercase}}", "V(title|default(\"it\"s\")|uppercase)"},
      {"{{created_at|date \"%Y\"|json}}", "V(created_at|date(\"%Y\")|json)"},
      {"{{content | truncate 100000}}", "V(content|truncate(\"100000\"))"},
      {"{{content | truncate +5}}", "V(content|truncate(\"+5\"))"},
      {"{{content | truncate}}", "V(content|truncate)"},
      {"{{title | Upper}}", "CAL-E043: Unknown template filter \"Upper\""},
      {"{{title | (x)}}", "CAL-E043: Unknown template filter \"\""},
      {"{{content | truncate 0}}", syntax("truncate argument 0 out of range [1, 100000]")},
      {"{{content | truncate 100001}}", syntax("truncate argument 100001 out of range [1, 100000]")},
      {"{{content | truncate -5}}", syntax("truncate argument \"-5\" is not a valid number")},
      {"{{content | truncate()}}", syntax("truncate argument \"\" is not a valid number")},
      {"{{content | truncate +}}", syntax("truncate argument \"+\" is not a valid number")},
      {"{{content | truncate 1.5}}", syntax("truncate argument \"1.5\" is not a valid number")},
      {"{{content | truncate 18446744073709551616}}",
       syntax("truncate argument \"18446744073709551616\" is not a valid number")},
      {"{{created_at | date \"" + date256 + "\"}}", "V(created_at|date(\"" + date256 + "\"))"},
      {"{{created_at | date \"" + date256 + "Y\"}}", syntax("date format string too long (257 chars, max 256)")},
      // The first failing filter ends the parse, before the name is checked.
      {"{{foo | Bad | truncate 0}}", "CAL-E043: Unknown template filter \"Bad\""},
      {"{{}}", syntax("empty variable name")},
      {"{{ | json}}", syntax("empty variable name")},
      {"{{subject |}}", syntax("empty filter name")},
      {"{{x", syntax("unclosed template tag (missing `}}`)")},
      {"a {{b {{c}}", syntax("unclosed template tag (missing `}}`)")},
      // Blocks.
      {"{{#each}}x{{/each}}", "each[T\"x\"]"},
      {"{{#each grains}}{{subject}}{{/each}}", "each[V(subject)]"},
      {"{{#each items}}x{{/each}}", syntax("{{#each}} only supports \"grains\", got \"items\"")},
      {"{{#each grains}}{{#if confidence}}{{#each grains}}", "CAL-E041: Nested {{#each}} blocks are not allowed"},
      {"{{#each}}{{/each}}{{#each}}{{/each}}", "each[] each[]"},
      {"{{#grain.confidence}} ({{grain.confidence}}){{/grain.confidence}}",
       "if(grain.confidence)[T\" (\" V(grain.confidence) T\")\"][]"},
      {"{{#if confidence}}x{{else}}y{{/if}}", "if(confidence)[T\"x\"][T\"y\"]"},
      {"{{#if confidence}}x{{/if}}", "if(confidence)[T\"x\"][]"},
      {"{{#if  confidence }}x{{ else }}{{/ if }}", "if(confidence)[T\"x\"][]"},
      {"{{^tags}}none{{/tags}}", "not(tags)[T\"none\"]"},
      {"{{#grain_type \"fact\"}}F{{/grain_type}}", "gt(fact)[T\"F\"]"},
      {"{{#grain_type 'fact'}}F{{/grain_type}}", "gt(fact)[T\"F\"]"},
      {"{{#grain_type fact}}F{{/grain_type}}", "gt(fact)[T\"F\"]"},
      {"{{#grain_type}}x{{/grain_type}}", "if(grain_type)[T\"x\"][]"},
      {"{{! note }}", "c\"note\""},
      {"{{!}}", "c\"\""},
      {"{{#if a_x}}{{/if}}", "CAL-E042: Unknown template variable \"a_x\""},
      // A second else ends the else-branch; an enclosing if then takes the
      // {{/if}}.
      {"{{#if score}}{{#if confidence}}a{{else}}b{{else}}c{{/if}}d",
       "if(score)[if(confidence)[T\"a\"][T\"b\"] T\"c\"][] T\"d\""},
      {"{{#if confidence}}a{{else}}b{{else}}c{{/if}}", syntax("unexpected closing tag \"if\"")},
      {"{{else}}", syntax("{{else}} without matching {{#if}}")},
      {"{{#each}}{{else}}{{/each}}", syntax("{{else}} without matching {{#if}}")},
      {"{{#tags}}{{else}}{{/tags}}", syntax("{{else}} without matching {{#if}}")},
      {"{{#if confidence}}x{{/each}}", syntax("unexpected closing tag \"each\"")},
      {"{{/if}}", syntax("unexpected closing tag \"if\"")},
      {"{{#if confidence}}x", syntax("unclosed {{#if}} block")},
      {"{{#each}}", syntax("unclosed {{#each}} block")},
      {"{{^x}}", syntax("unclosed {{#x}} block")},
      {"{{#grain_type \"fact\"}}", syntax("unclosed {{#grain_type}} block")},
      {"{{^}}", syntax("{{^}} requires a field name")},
      {"{{#if}}", syntax("{{#if}} requires a field name")},
      {"{{#foo bar}}", syntax("unknown section type \"foo bar\"")},
      {"{{#each\tgrains}}", syntax("unknown section type \"each\tgrains\"")},
      // Field sections are checked when read, variables after the parse.
      {"{{#foo}}", "CAL-E042: Unknown template variable \"foo\""},
      {"{{#}}", "CAL-E042: Unknown template variable \"\""},
      {"{{foo}}{{#if confidence}}", syntax("unclosed {{#if}} block")},
      {"{{foo}}", "CAL-E042: Unknown template variable \"foo\""},
      {"{{#if foo}}{{bar}}{{/if}}", "CAL-E042: Unknown template variable \"foo\""},
      {"{{^score}}{{bar}}{{/score}}{{baz}}", "CAL-E042: Unknown template variable \"bar\""},
      {nested(5), "if(confidence)[if(confidence)[if(confidence)[if(confidence)[if(confidence)[T\"x\"][]][]][]][]][]"},
      {nested(6), "CAL-E117: Template nesting too deep (max 5 levels)"},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(parse(src), want) << src;
}

TEST(TemplateParser, VariableNames) {
  // Names come from fixed sets, one for bare names and one for each dotted prefix. User variables
  // after the dollar sign are free-form: a letter or underscore, then letters, digits or
  // underscores.
  for (const char* ok :
       {"hash", "grain_type", "score", "_index", "_count", "_first", "_last", "_now", "subject", "basis",
        "is_withdrawal", "agreement", "timestamp", "disclosure.level", "grain.type", "grain.content",
        "grain.humanized_relation", "grain.relative_time", "grain.is_summary", "assembly.source_count",
        "budget.remaining", "budget.utilization", "source.tokens_used", "source.label", "$my_var", "$_", "$A1"}) {
    EXPECT_TRUE(validate_variable_name(ok)) << ok;
  }
  // The check does no trimming, so a name with a space at either end fails here even though the
  // parser accepts spaces inside a tag; the parser trims before it asks. A prefix alone, or a
  // field under the wrong prefix, fails too.
  for (const char* bad : {"", "foo", "Subject", "grain.", "grain.foo", "grain.grain.subject", "budget.foo",
                          "source.hash", "assembly.used", "disclosure", "$", "$1x", "$a-b", "$ab.c", "type",
                          "grain.subject ", " hash"}) {
    auto r = validate_variable_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "CAL-E042: Unknown template variable \"" + std::string(bad) + "\"");
  }
}

TEST(TemplateParser, Unquote) {
  // Blank input means no argument at all, which is distinct from a quoted empty string.
  EXPECT_EQ(unquote("  "), std::nullopt);
  EXPECT_EQ(unquote(" \"a b\" "), "a b");
  EXPECT_EQ(unquote("'x'"), "x");
  EXPECT_EQ(unquote("\"\""), "");
  // Quotes are removed only as a matching pair, so a single quote character or two different ones
  // stay as written. A backslash has no special meaning and is kept.
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("\"a'"), "\"a'");
  EXPECT_EQ(unquote("\"a\\\"\""), "a\\\"");
}

TEST(TemplateParser, SizeLimit) {
  // A source of exactly 4096 bytes is still accepted; the limit is passed only by the next byte.
  std::string src(4096, 'x');
  EXPECT_TRUE(parse_template(src));
  src.push_back('x');
  EXPECT_EQ(parse(src), "CAL-E040: Template too large (4097 bytes, max 4096)");
  // Multi-byte characters count by their bytes.
  std::string wide;
  for (int i = 0; i < 1366; ++i) wide += "\xE2\x82\xAC";  // 4098 bytes of euro signs
  EXPECT_EQ(parse(wide), "CAL-E040: Template too large (4098 bytes, max 4096)");
}

// For sources that may take either form. The prefix "plain: " marks a source that was not read as
// sections, so a wrong choice shows up even when the text is the same.
std::string sections(std::string_view src) {
  auto t = parse_template_any(src);
  if (!t) return t.error().to_string();
  if (!t->sections) return "plain: " + show(t->nodes);
  EXPECT_TRUE(t->nodes.empty());
  EXPECT_EQ(t->source, src);
  std::string out;
  // The slots are printed in this fixed order whatever their order in the source. Each entry
  // points to an optional, so the single dereference below tests whether the slot is present and
  // the double one reads its nodes.
  const std::pair<const char*, const std::optional<TemplateNodes>*> slots[] = {
      {"header", &t->sections->header},         {"element", &t->sections->element},
      {"element_summary", &t->sections->element_summary}, {"element_omit", &t->sections->element_omit},
      {"source_break", &t->sections->source_break}, {"footer", &t->sections->footer}};
  for (const auto& [name, slot] : slots) {
    // A slot that is absent prints nothing, while one that is present but empty prints its name
    // with no nodes after it.
    if (!*slot) continue;
    if (!out.empty()) out += "; ";
    out += std::string(name) + ": " + show(**slot);
  }
  return out;
}

TEST(TemplateParser, Sectioned) {
  const std::string big(5000, 'x');
  // One line feed after the opening brace and one before the closing brace belong to the frame and
  // are dropped; spaces are kept. Keywords ignore case, and of two sections with the same name the
  // last one wins. Anything left over beside the sections makes the whole source plain. The size
  // limit applies to each body: two bodies of 4000 bytes pass together, one of 5000 does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ELEMENT {\n{{grain.content}}\n}\n", "element: V(grain.content)"},
      {"element { x }", "element: T\" x \""},
      {"ELEMENT {}", "element: "},
      {"  -- a comment\nHEADER {\n# Title\n}\nELEMENT {\n- {{grain.subject}}\n}\nFOOTER {bye}",
       "header: T\"# Title\"; element: T\"- \" V(grain.subject); footer: T\"bye\""},
      {"ELEMENT {a}\nELEMENT {b}", "element: T\"b\""},
      {"ELEMENT { {{#if confidence}}{x}{{/if}} }", "element: T\" \" if(confidence)[T\"{x}\"][] T\" \""},
      {"SOURCE_BREAK {--}\nELEMENT_OMIT {{{hash}}}\nELEMENT_SUMMARY {s}",
       "element_summary: T\"s\"; element_omit: V(hash); source_break: T\"--\""},
      // Not sectioned: the source is then read as a plain template.
      {"ELEMENT", "plain: T\"ELEMENT\""},
      {"ELEMENT { x } hello", "plain: T\"ELEMENT { x } hello\""},
      {"ELEMENT { x", "plain: T\"ELEMENT { x\""},
      {"hello ELEMENT { x }", "plain: T\"hello ELEMENT { x }\""},
      {"ELEMENT { x } \xE2\x80\xAE", "plain: T\"ELEMENT { x } \xE2\x80\xAE\""},
      {"   ", "plain: T\"   \""},
      // A sectioned source is never retried as a plain one.
      {"ELEMENT { {{foo}} }", "CAL-E042: Unknown template variable \"foo\""},
      {"ELEMENT {" + big + "}", "CAL-E040: Template too large (5000 bytes, max 4096)"},
      {"HEADER {" + big.substr(0, 4000) + "}\nFOOTER {" + big.substr(0, 4000) + "}",
       "header: T\"" + big.substr(0, 4000) + "\"; footer: T\"" + big.substr(0, 4000) + "\""},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(sections(src), want) << src;

  // The bodies come from the NFC-normalised text.
  auto s = parse_sectioned_source("ELEMENT {e\xCC\x81}");
  ASSERT_TRUE(s);
  // The letter e followed by a combining accent comes back as the single two-byte letter.
  EXPECT_EQ(s->element, "\xC3\xA9");

  // The canonical form of the front end reads back to the same texts.
  TemplateSectionSources src;
  src.header = "# {{assembly.name}}";
  src.element = "  - {{grain.subject}}\n  second line";
  // An empty footer is present, unlike the slots never set here, and the comparison below fails if
  // the round trip loses that difference.
  src.footer = "";
  // The element's leading spaces and its inner line feed must also survive the trip through the
  // written form.
  EXPECT_EQ(parse_sectioned_source(src.to_source()), src);
}

// On failure it records the error and returns an empty template, so the calling test goes on and
// may report further mismatches that follow from the first.
Template must_parse(std::string_view src) {
  auto t = parse_template_any(src);
  EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
  return t ? *t : Template{};
}

TEST(TemplateMerge, PlainChild) {
  // The fact block sits directly in the each body, the goal block one level deeper inside an if,
  // and the tool block at top level, which gives the merge three different depths to search.
  const Template parent = must_parse(
      "head{{#each grains}}{{#grain_type \"fact\"}}P{{/grain_type}}{{#if score}}{{#grain_type \"goal\"}}G{{/grain_type}}"
      "{{/if}}{{/each}}{{#grain_type \"tool\"}}T{{/grain_type}}");
  // The goal type appears twice, so the order in which the child's blocks are applied matters. The
  // leading text and variable lie outside any grain-type block and must vanish.
  const Template child = must_parse(
      "dropped {{subject}}{{#grain_type \"fact\"}}F{{/grain_type}}{{#grain_type \"goal\"}}G2{{/grain_type}}"
      "{{#grain_type \"tool\"}}T2{{/grain_type}}{{#grain_type \"goal\"}}G3{{/grain_type}}");
  const Template merged = merge_templates(parent, child);
  // The merged template reports the child's source, although most of its nodes may come from the
  // parent.
  EXPECT_EQ(merged.source, child.source);
  EXPECT_FALSE(merged.sections);
  // fact is replaced inside the each body, tool at top level; goal, nested
  // deeper in the parent, is appended and then replaced by the later block.
  EXPECT_EQ(show(merged.nodes),
            "T\"head\" each[gt(fact)[T\"F\"] if(score)[gt(goal)[T\"G\"]][]] gt(tool)[T\"T2\"] gt(goal)[T\"G3\"]");

  // A plain child of a sectioned parent keeps only its grain-type blocks.
  const Template sectioned = must_parse("ELEMENT {\n{{grain.subject}}\n}\n");
  const Template plain = merge_templates(sectioned, child);
  EXPECT_FALSE(plain.sections);
  // With no parent nodes to start from, the child's blocks are added one by one. The second goal
  // block replaces the first in place, so goal stays ahead of tool but holds G3.
  EXPECT_EQ(show(plain.nodes), "gt(fact)[T\"F\"] gt(goal)[T\"G3\"] gt(tool)[T\"T2\"]");
}

TEST(TemplateMerge, SectionedChild) {
  // The element is set in both templates, the summary and the empty footer only here, and the
  // header only in the child, so each way of filling a slot occurs once.
  const Template parent = must_parse("ELEMENT {\nP\n}\nELEMENT_SUMMARY {\nPS\n}\nFOOTER {}");
  const Template child = must_parse("ELEMENT {\nC\n}\nHEADER {h}");
  const Template merged = merge_templates(parent, child);
  EXPECT_EQ(merged.source, child.source);
  EXPECT_TRUE(merged.nodes.empty());
  ASSERT_TRUE(merged.sections);
  EXPECT_EQ(show(*merged.sections->element), "T\"C\"");
  EXPECT_EQ(show(*merged.sections->header), "T\"h\"");
  EXPECT_EQ(show(*merged.sections->element_summary), "T\"PS\"");
  // The parent's footer is present but empty, and it is inherited as an empty list, not treated as
  // missing.
  EXPECT_EQ(merged.sections->footer, TemplateNodes{});
  EXPECT_FALSE(merged.sections->element_omit);
  EXPECT_FALSE(merged.sections->source_break);
  // A plain parent gives nothing to a sectioned child.
  const Template alone = merge_templates(must_parse("{{subject}}"), child);
  // Slots the child does not set stay absent, since a plain parent has no sections to fill them
  // from.
  EXPECT_EQ(alone.sections, child.sections);
}

// The nine built-in presets, kept byte for byte as fuzz seeds.
std::string preset(const std::string& name) {
  // Opened in binary mode so that line ends arrive unchanged. A file that cannot be read gives an
  // empty string instead of an error, so the tests below check for that themselves.
  std::ifstream in(std::filesystem::path(QUARN_SOURCE_DIR) / "fuzz/seeds/fuzz_template" / ("preset_" + name),
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TemplateParser, Presets) {
  for (const char* name : {"structured", "readable", "compact"}) {
    // An unreadable file would be parsed as an empty plain template, and the check for sections on
    // the next line catches it.
    const Template t = must_parse(preset(name));
    ASSERT_TRUE(t.sections) << name;
    // These presets set the element and its summary form and leave the other slots open.
    EXPECT_TRUE(t.sections->element && t.sections->element_summary) << name;
    EXPECT_FALSE(t.sections->header || t.sections->element_omit || t.sections->source_break || t.sections->footer);
  }
  EXPECT_EQ(show(*must_parse(preset("readable")).sections->element),
            "T\"- **\" V(grain.subject) T\"** \" V(grain.content) if(grain.confidence)[T\" _(\" "
            "V(grain.confidence|percent) T\")_\"][]");
  for (const char* name : {"triples", "progressive", "llm_system_prompt", "llm_chat", "weekly_standup", "toon"}) {
    const std::string src = preset(name);
    // Needed because an empty source is a valid plain template, so a missing file would otherwise
    // get past the parse.
    ASSERT_FALSE(src.empty()) << name;
    auto t = parse_template(src);
    ASSERT_TRUE(t) << name << ": " << t.error().to_string();
    EXPECT_TRUE(nodes_contain_each(t->nodes)) << name;
  }

  // A user template refining one grain type of the progressive preset.
  const Template merged =
      merge_templates(must_parse(preset("progressive")),
                      must_parse("{{#grain_type \"fact\"}}F{{/grain_type}}{{#grain_type \"skill\"}}S{{/grain_type}}"));
  // The fact block replaces the preset's own inside the each body and adds no node at top level.
  // The preset has no skill block, so that one is appended at the end, which makes four.
  ASSERT_EQ(merged.nodes.size(), 4u);  // comment, line break, each, the appended skill block
  const TemplateNode& each = merged.nodes[2];
  ASSERT_EQ(each.kind, TemplateNode::Kind::Each);
  // The fact block comes first in the each body, so the first child there must now hold the user's
  // text.
  EXPECT_EQ(show(each.body.front().body), "T\"F\"");
  EXPECT_EQ(show({merged.nodes[3]}), "gt(skill)[T\"S\"]");
}

TEST(TemplateNodes, ContainEach) {
  // The word inside a comment does not count; only an actual each node does.
  EXPECT_FALSE(nodes_contain_each(must_parse("{{subject}} {{! each }} text").nodes));
  EXPECT_TRUE(nodes_contain_each(must_parse("a{{#each}}{{/each}}").nodes));
  // The search has to enter else branches as well as bodies, and, in the next case, several levels
  // of blocks.
  EXPECT_TRUE(nodes_contain_each(must_parse("{{#if score}}x{{else}}{{#each}}{{/each}}{{/if}}").nodes));
  EXPECT_TRUE(nodes_contain_each(must_parse("{{^score}}{{#grain_type x}}{{#each}}{{/each}}{{/grain_type}}{{/score}}").nodes));
}

// The recursion stays within the nesting limit whatever the input, so a
// hostile template cannot exhaust a small stack.
TEST(TemplateParser, DeepInputOnSmallStack) {
  // Only the first 4096 bytes are used below, since a longer source would be refused for its size
  // before any nesting happened. At nine bytes a tag that still opens about 455 blocks.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{{#if a}}";
  // 4000 braces stay under the size limit, so the scan for the end of a tag really runs over all
  // of them.
  std::string braces(4000, '{');
  testing::run_on_small_stack([&] {
    auto a = parse_template(deep.substr(0, 4096));
    // The assertion returns from the lambda only, which works because the lambda returns nothing.
    ASSERT_FALSE(a);
    // The name a is not a known variable, yet the depth error is the one reported: the field of an
    // if block is checked after the whole tree has been parsed.
    EXPECT_EQ(a.error().to_string(), "CAL-E117: Template nesting too deep (max 5 levels)");
    auto b = parse_template(braces);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), syntax("unclosed template tag (missing `}}`)"));
  });
}

}  // namespace
}  // namespace orrindb_cal
