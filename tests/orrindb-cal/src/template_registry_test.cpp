/*
 * Exercises the template registry through its public calls, starting from the nine presets a new
 * registry holds and then adding, replacing, restoring and removing user templates. Most tests
 * build their own TemplateRegistry, so entries and the user template count never carry over
 * between them. Results are compared as text, which pins both the error code and the exact
 * wording. Within a test the order of calls matters, because later expectations rest on the
 * entries that earlier calls stored or refused. Small integers stand in for update times, so
 * replacement and list order can be checked without a clock.
 */
#include "orrindb-cal/src/template_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orrindb-cal/src/template_parser.h"
#include "orrindb-cal/src/template_presets.h"

namespace orrindb_cal {
namespace {

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the real error text.
std::string error_of(const CalResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(TemplatePresets, SourcesParseWithTheirSizes) {
  // Name and source size in bytes, in the order preset_templates() must return them. Any edit to a
  // preset that changes its length has to be matched here.
  const std::vector<std::pair<std::string_view, size_t>> want = {
      {"structured", 266},  {"readable", 189},       {"compact", 86},        {"triples", 124}, {"progressive", 1239},
      {"llm_system_prompt", 1146}, {"llm_chat", 1170}, {"weekly_standup", 595}, {"toon", 1575}};
  const auto presets = preset_templates();
  ASSERT_EQ(presets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(presets[i].name, want[i].first);
    EXPECT_EQ(presets[i].source.size(), want[i].second) << want[i].first;
    // The preset's own flag picks the parser, and the is_sectioned() check below then confirms
    // that the parsed form agrees with that flag.
    auto t = presets[i].sectioned ? parse_template_any(presets[i].source) : parse_template(presets[i].source);
    ASSERT_TRUE(t) << want[i].first << ": " << t.error().to_string();
    EXPECT_EQ(t->is_sectioned(), presets[i].sectioned) << want[i].first;
  }
  EXPECT_EQ(presets[1].description, "VXM §10.1 readable/markdown preset — the default parent");
}

TEST(TemplateRegistry, StartsWithThePresets) {
  const TemplateRegistry r;
  const std::vector<TemplateListEntry> all = r.list();
  ASSERT_EQ(all.size(), 9u);
  for (const TemplateListEntry& e : all) {
    EXPECT_TRUE(e.builtin) << e.name;
    EXPECT_FALSE(e.updated_at);
    EXPECT_FALSE(e.last_run_at);
    EXPECT_TRUE(e.grain_types.empty());
    EXPECT_FALSE(e.parent);
  }
  const TemplateEntry* readable = r.get("readable");
  ASSERT_TRUE(readable);
  const auto& s = readable->template_.sections;
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->element && s->element_summary);
  // One false result for the whole OR proves that all four sections are absent, leaving readable
  // with just its two element sections.
  EXPECT_FALSE(s->header || s->element_omit || s->source_break || s->footer);
  EXPECT_EQ(r.get("Readable"), nullptr);
  // Index 8 is the last of the nine presets, so this also ties the listed source to the preset
  // table.
  EXPECT_EQ(r.list_entry("toon")->source, preset_templates()[8].source);
}

TEST(TemplateRegistry, Names) {
  for (const char* ok : {"a", "My template-2", "x_y"}) EXPECT_TRUE(TemplateRegistry::is_valid_name(ok)) << ok;
  // Together with the 65-character case below, this fixes the longest accepted name at exactly 64.
  EXPECT_TRUE(TemplateRegistry::is_valid_name(std::string(64, 'a')));
  // Refused here are the empty name, outer or doubled spaces, a first character that is a digit or
  // underscore, and a dot, a tab or non-ASCII bytes inside the name.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string(" a"), std::string("a "),
                                std::string("a  b"), std::string("1abc"), std::string("_abc"), std::string("ab.c"),
                                std::string("a\tb"), std::string("caf\xC3\xA9")})
    EXPECT_FALSE(TemplateRegistry::is_valid_name(bad)) << bad;
}

// The checks run in their order: each case fails at one step although
// later ones would fail too.
TEST(TemplateRegistry, RegisterChecksInOrder) {
  TemplateRegistry r;
  // Since child already extends readable, it can serve below as a parent that would make a second
  // level.
  ASSERT_EQ(error_of(r.register_template("child", "{{#each}}{{subject}}{{/each}}", "", "readable", 10)), "ok");
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::string_view> parent;
    const char* want;
  };
  // The first row shows the method: its name, source and parent are all bad, yet the name error is
  // the one reported. Going down the table, one more check is satisfied at a time, ending with the
  // parser's errors. Data and dATA show that this preset name is matched without regard to letter
  // case.
  const Case cases[] = {
      {"1bad", "{{", "Data", "CAL-E115: Invalid template name \"1bad\""},
      {"readable", "{{", "missing", "CAL-E046: Built-in template \"readable\" cannot be modified"},
      {"t", "{{", "Data", "CAL-E119: Template \"t\" cannot extend the 'data' preset"},
      {"t", "{{", "dATA", "CAL-E119: Template \"t\" cannot extend the 'data' preset"},
      {"t", "{{", "missing", "CAL-E047: Template \"t\" extends unknown parent \"missing\""},
      {"t", "{{", "child", "CAL-E048: Template \"t\" exceeds maximum inheritance depth (1 level)"},
      {"t", "{{x", std::nullopt, "CAL-E049: Template syntax error: unclosed template tag (missing `}}`)"},
      {"t", "{{foo}}", "readable", "CAL-E042: Unknown template variable \"foo\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(r.register_template(c.name, c.source, "", c.parent)), c.want) << c.name;
  // Nine presets plus child make 10, so none of the eight refused calls left an entry behind.
  EXPECT_EQ(r.list().size(), 10u);
  // Letter case counts: Readable is a new name. A preset is a valid parent.
  EXPECT_EQ(error_of(r.register_template("Readable", "ELEMENT {\n{{grain.hash}}\n}\n", "mine", "structured")), "ok");
  const TemplateEntry* e = r.get("Readable");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->builtin);
  EXPECT_EQ(e->parent, "structured");
  EXPECT_EQ(e->description, "mine");
  EXPECT_TRUE(e->template_.is_sectioned());
}

TEST(TemplateRegistry, FiftyUserTemplates) {
  TemplateRegistry r;
  // Presets do not count towards the limit: all 50 user templates fit beside the nine built-in
  // ones.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(error_of(r.register_template("t" + std::to_string(i), "x", "", std::nullopt)), "ok");
  EXPECT_EQ(error_of(r.register_template("t50", "x", "", std::nullopt)), "CAL-E118: Too many templates (50, max 50)");
  // Replacing an existing name is allowed at the limit because the count stays at 50.
  EXPECT_EQ(error_of(r.register_template("t7", "y", "", std::nullopt)), "ok");
  EXPECT_EQ(r.get("t7")->template_.source, "y");
  // Removal frees a slot, so the t50 that was refused above is now accepted.
  ASSERT_EQ(error_of(r.remove("t7")), "ok");
  EXPECT_EQ(error_of(r.register_template("t50", "x", "", std::nullopt)), "ok");
}

TEST(TemplateRegistry, ReplaceDeleteAndGrainTypes) {
  TemplateRegistry r;
  ASSERT_EQ(error_of(r.register_template("brief", "one", "d1", std::nullopt, 100)), "ok");
  // Grain types are stored as given, without being checked against known type names.
  r.set_grain_types("brief", {"fact", "Not A Type"});
  // find() gives write access to the stored entry, and the value set here is what the later checks
  // see kept or cleared.
  r.find("brief")->last_run_at = 150;
  EXPECT_EQ(r.get("brief")->grain_types, (std::vector<std::string>{"fact", "Not A Type"}));
  // An unknown name is ignored and does not create an entry.
  r.set_grain_types("nobody", {"fact"});
  EXPECT_EQ(r.get("nobody"), nullptr);

  // A failed parse leaves the old template as it was.
  EXPECT_NE(error_of(r.register_template("brief", "{{#each}}", "d2", std::nullopt, 200)), "ok");
  EXPECT_EQ(r.get("brief")->template_.source, "one");
  EXPECT_EQ(r.get("brief")->last_run_at, 150u);
  // A redefinition replaces the whole entry: times and grain types too.
  ASSERT_EQ(error_of(r.register_template("brief", "two", "d2", std::nullopt, 300)), "ok");
  const TemplateEntry* e = r.get("brief");
  EXPECT_EQ(e->template_.source, "two");
  EXPECT_EQ(e->description, "d2");
  EXPECT_EQ(e->updated_at, 300u);
  EXPECT_FALSE(e->last_run_at);
  EXPECT_TRUE(e->grain_types.empty());

  ASSERT_EQ(error_of(r.register_template("kid", "{{#grain_type \"fact\"}}F{{/grain_type}}", "", "brief", 300)), "ok");
  EXPECT_EQ(error_of(r.remove("toon")), "CAL-E046: Built-in template \"toon\" cannot be modified");
  EXPECT_EQ(error_of(r.remove("ghost")), "CAL-E045: Template \"ghost\" not found");
  // A template can be removed while another still extends it. The child stays and keeps the
  // parent's name as plain text, which is why restore must accept a missing parent.
  ASSERT_EQ(error_of(r.remove("brief")), "ok");
  EXPECT_EQ(r.get("brief"), nullptr);
  EXPECT_EQ(r.get("kid")->parent, "brief");
}

// Restoring a stored template skips only the parent's presence and depth:
// the parent may have been dropped or redefined since the child was made.
TEST(TemplateRegistry, RestoreKeepsAParentThatIsGoneOrNested) {
  TemplateRegistry r;
  // nested has a parent of its own, so register_template would refuse it as a parent for deep.
  ASSERT_EQ(error_of(r.register_template("nested", "x", "", "readable", 10)), "ok");
  EXPECT_EQ(error_of(r.restore("orphan", "{{content}}", "d", "gone", 20)), "ok");
  EXPECT_EQ(r.get("orphan")->parent, "gone");
  EXPECT_EQ(r.get("orphan")->updated_at, 20u);
  EXPECT_EQ(error_of(r.restore("deep", "x", "", "nested", 20)), "ok");
  EXPECT_EQ(r.get("deep")->parent, "nested");
  // Every other check stands.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "CAL-E115: Invalid template name \"\""},
      {"toon", "CAL-E046: Built-in template \"toon\" cannot be modified"},
  };
  for (const auto& [name, want] : refused) EXPECT_EQ(error_of(r.restore(name, "x", "", "gone")), want);
  // The data preset stays barred as a parent on restore, again whatever the letter case.
  EXPECT_EQ(error_of(r.restore("t", "x", "", "DATA")), "CAL-E119: Template \"t\" cannot extend the 'data' preset");
  EXPECT_EQ(error_of(r.restore("t", "{{x", "", std::nullopt)),
            "CAL-E049: Template syntax error: unclosed template tag (missing `}}`)");
  // nested, orphan and deep already take three slots, so 47 more reach exactly 50 and u47 is one
  // too many. The refused restores above used none.
  for (int i = 0; i < 47; ++i) ASSERT_EQ(error_of(r.restore("u" + std::to_string(i), "x", "", std::nullopt)), "ok");
  EXPECT_EQ(error_of(r.restore("u47", "x", "", std::nullopt)), "CAL-E118: Too many templates (50, max 50)");
}

TEST(TemplateRegistry, ListNewestFirst) {
  TemplateRegistry r;
  ASSERT_EQ(error_of(r.register_template("a", "x", "", std::nullopt, 1000)), "ok");
  ASSERT_EQ(error_of(r.register_template("b", "x", "", std::nullopt, 1001)), "ok");
  // The later time, 1001, puts b ahead of a although a was added first, and the presets, which
  // have no update time, follow the user templates.
  const std::vector<TemplateListEntry> all = r.list();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].name, "b");
  EXPECT_EQ(all[1].name, "a");
  for (size_t i = 2; i < all.size(); ++i) EXPECT_TRUE(all[i].builtin);
  EXPECT_EQ(all[0].updated_at, 1001u);
  EXPECT_EQ(all[0].source, "x");
}

}  // namespace
}  // namespace orrindb_cal
