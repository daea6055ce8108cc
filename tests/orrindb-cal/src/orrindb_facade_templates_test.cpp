// User templates through the facade: definitions, drops and runs with their
// rows in the meta table, the refusals with their CAL texts, the undo after
// a failed row write, the load of stored rows (parents first, children of a
// dropped parent kept) with its warnings, one name changed from several
// threads, and FORMAT naming a template in a real query.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-cal/src/persisted_records.h"
#include "orrindb-cal/src/wall_clock.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// Success becomes "<ok>", which no expected refusal text equals, so a call that wrongly succeeds
// fails the comparison and shows as such.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

const std::string kTail = "; it is not available in this process and will be lost if you overwrite it";

// The tests compare whole sentences built here. For instance kind "template", name "readable" and
// error E give: template "readable" is in the file but could not be loaded (E), followed by kTail.
std::string warning(std::string_view kind, std::string_view name, std::string_view error) {
  return fmt::format("{} \"{}\" is in the file but could not be loaded ({}){}", kind, name, error, kTail);
}

// Gives each test its own temporary directory and database file. The helpers set what the facade
// holds in memory against what the meta table holds, which is the comparison most of these tests
// rest on.
class FacadeTemplates : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The old facade is destroyed before the same path is opened again, so what the new one knows
  // about user templates has to come from the file. It also serves as SetUp, where a fatal failure
  // makes gtest skip the test body.
  void reopen() {
    facade_.reset();
    facade_ = open_facade(path_);
    ASSERT_TRUE(facade_);
  }
  // The row text that the in-memory entry would be written as. Comparing it with meta_row() shows
  // that memory and file agree without knowing the timestamps in advance. An absent template fails
  // the test and yields "" instead of dereferencing an empty result.
  std::string row_of(std::string_view name) {
    auto t = facade_->snapshot_template(name);
    EXPECT_TRUE(t) << name;
    return t ? write_persisted_template(*t) : "";
  }
  // Presets are left out and the names sorted, so expectations depend neither on the number of
  // presets nor on the listing order.
  std::vector<std::string> user_names() {
    std::vector<std::string> out;
    for (const auto& e : facade_->list_templates())
      if (!e.builtin) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so facade_ goes before dir_. Keep the directory
  // declared first: path_ is built from it, and the database must be closed before its directory
  // goes away.
  store_test::TempDir dir_;
  std::string path_ = dir_ / "m.db";
  std::unique_ptr<OrrinDbFacade> facade_;
};

TEST_F(FacadeTemplates, DefineRunRedefineDrop) {
  const uint64_t t0 = wall_clock_seconds();
  // "Not A Type" is deliberate: grain types are kept as given, with no check against the known
  // ones and no change of case.
  const std::vector<std::string> types = {"fact", "Not A Type"};
  ASSERT_TRUE(facade_->define_template("brief", "ELEMENT {\n* {{grain.subject}}\n}", std::nullopt, "readable", types));
  auto e = facade_->get_template("brief");
  ASSERT_TRUE(e);
  // A missing description is kept as an empty string, while a missing parent stays null, as the
  // redefinition further down shows.
  EXPECT_EQ(e->description, "");
  EXPECT_EQ(e->parent, "readable");
  EXPECT_EQ(e->grain_types, types);
  EXPECT_FALSE(e->builtin);
  EXPECT_FALSE(e->last_run_at);
  ASSERT_TRUE(e->updated_at);
  const uint64_t updated = *e->updated_at;
  EXPECT_GE(updated, t0);
  // fmt halves doubled braces, so four in the pattern stand for two in the row. The \n inside the
  // raw string is a backslash and an n, which is the JSON escape of the newline in the source. The
  // comparison also fixes the order of the keys.
  EXPECT_EQ(meta_row(*facade_, "tpl:brief"),
            fmt::format(R"({{"source":"ELEMENT {{\n* {{{{grain.subject}}}}\n}}","description":"","parent":"readable",)"
                        R"("grain_types":["fact","Not A Type"],"last_run_at":null,"updated_at":{}}})",
                        updated));
  auto all = facade_->list_templates();
  // Nine presets and the one user template; the next check expects the user template at the front.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0], *e);

  // A run stamps the time in memory and row; presets in memory only.
  facade_->record_template_run("brief");
  facade_->record_template_run("readable");
  // A run of an unknown name must neither fail nor create anything: the row count below stays at
  // 1.
  facade_->record_template_run("nobody");
  e = facade_->get_template("brief");
  ASSERT_TRUE(e->last_run_at);
  // A run moves last_run_at only; updated_at belongs to the definition.
  EXPECT_EQ(e->updated_at, updated);
  EXPECT_EQ(e->grain_types, types);
  EXPECT_EQ(meta_row(*facade_, "tpl:brief"), row_of("brief"));
  EXPECT_TRUE(facade_->get_template("readable")->last_run_at);
  EXPECT_EQ(meta_rows(*facade_, "tpl:").size(), 1u);
  // A preset has no snapshot to write, even after a run has stamped it, so it can't end up as a
  // row.
  EXPECT_FALSE(facade_->snapshot_template("readable"));

  const auto before = facade_->get_template("brief");
  reopen();
  // Whole entries are compared, so the run time must have survived in the file too. The preset's
  // run time has not, because no row was written for it.
  EXPECT_EQ(facade_->get_template("brief"), before);
  EXPECT_FALSE(facade_->get_template("readable")->last_run_at);

  // A redefinition is a fresh entry.
  ASSERT_TRUE(facade_->define_template("brief", "{{#each grains}}{{subject}}{{/each}}", "d", std::nullopt, {}));
  e = facade_->get_template("brief");
  // The earlier run time, parent and grain types must not leak into the new definition, although
  // the name is the same.
  EXPECT_FALSE(e->last_run_at);
  EXPECT_FALSE(e->parent);
  EXPECT_TRUE(e->grain_types.empty());
  EXPECT_EQ(meta_row(*facade_, "tpl:brief"),
            fmt::format(R"({{"source":"{{{{#each grains}}}}{{{{subject}}}}{{{{/each}}}}","description":"d",)"
                        R"("parent":null,"grain_types":[],"last_run_at":null,"updated_at":{}}})",
                        *e->updated_at));

  ASSERT_TRUE(facade_->drop_template("brief"));
  EXPECT_FALSE(facade_->get_template("brief"));
  EXPECT_TRUE(meta_rows(*facade_, "tpl:").empty());
  EXPECT_TRUE(facade_->meta_warnings().empty());
}

// The row is overwritten with "marker" behind the facade's back between two runs. If the second
// run wrote again, the marker would be gone; if it survives, the second write was skipped.
TEST_F(FacadeTemplates, TwoRunsInOneSecondWriteTheRowOnce) {
  ASSERT_TRUE(facade_->define_template("brief", "x", std::nullopt, std::nullopt, {}));
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Read before the first run and compared after the second. Equal values prove that both runs
    // fell into one second; otherwise the attempt says nothing and is repeated, up to five times.
    const uint64_t second = wall_clock_seconds();
    facade_->record_template_run("brief");
    put_meta_row(*facade_, "tpl:brief", "marker");
    facade_->record_template_run("brief");
    if (wall_clock_seconds() != second) continue;  // a second boundary fell between the runs
    EXPECT_EQ(meta_row(*facade_, "tpl:brief"), "marker");
    return;
  }
  FAIL() << "every attempt crossed a second boundary";
}

TEST_F(FacadeTemplates, RefusalsCarryTheirCalText) {
  // "base" already extends a preset, so a template extending "base" would be a second level. The
  // last case below needs that.
  ASSERT_TRUE(facade_->define_template("base", "x", std::nullopt, "readable", {}));
  const std::string v = "VAL-E001: validation error: ";
  struct Case {
    const char* name;
    std::optional<std::string_view> parent;
    std::string want;
  };
  // The want column holds the CAL text inside the VAL-E001 wrapper. "DATA" is refused although the
  // preset is spelled 'data', so the parent's case does not matter there and the message shows the
  // lower-case form.
  const Case cases[] = {
      {"readable", std::nullopt, v + "CAL-E046: Built-in template \"readable\" cannot be modified"},
      {"1bad", std::nullopt, v + "CAL-E115: Invalid template name \"1bad\""},
      {"t", "DATA", v + "CAL-E119: Template \"t\" cannot extend the 'data' preset"},
      {"t", "missing", v + "CAL-E047: Template \"t\" extends unknown parent \"missing\""},
      {"t", "base", v + "CAL-E048: Template \"t\" exceeds maximum inheritance depth (1 level)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(facade_->define_template(c.name, "x", std::nullopt, c.parent, {})), c.want) << c.name;
  EXPECT_EQ(err(facade_->drop_template("ghost")), v + "CAL-E045: Template \"ghost\" not found");
  EXPECT_EQ(err(facade_->drop_template("toon")), v + "CAL-E046: Built-in template \"toon\" cannot be modified");
  // None of the refused definitions or drops left a trace, neither in memory nor as a row.
  EXPECT_EQ(user_names(), std::vector<std::string>{"base"});
  EXPECT_EQ(meta_rows(*facade_, "tpl:").size(), 1u);
}

TEST_F(FacadeTemplates, AFailedRowWriteRestoresMemory) {
  ASSERT_TRUE(facade_->define_template("brief", "one", "old", std::nullopt, std::vector<std::string>{"fact"}));
  // The run gives the entry a last_run_at, so a correct undo has to bring back the whole entry and
  // not just the fields a definition sets.
  facade_->record_template_run("brief");
  const auto old_entry = facade_->get_template("brief");
  const auto old_row = meta_row(*facade_, "tpl:brief");
  ASSERT_TRUE(old_entry && old_entry->last_run_at);

  refuse_meta_writes(*facade_, true);
  // Checks the storage prefix and the injected message, so a refusal for some other reason, such
  // as a bad name, does not count.
  const auto refused = [](const Result<void>& r) {
    return !r && r.error().to_string().starts_with("STO-E001: storage error: ") &&
           r.error().to_string().find("meta writes refused") != std::string::npos;
  };
  // Three kinds of undo follow: a new name must vanish again, a redefined one must return to its
  // old entry, and a dropped one must reappear.
  EXPECT_PRED1(refused, facade_->define_template("fresh", "x", std::nullopt, std::nullopt, {}));
  EXPECT_FALSE(facade_->get_template("fresh"));
  EXPECT_PRED1(refused, facade_->define_template("brief", "two", "new", "compact", {}));
  EXPECT_EQ(facade_->get_template("brief"), old_entry);
  EXPECT_PRED1(refused, facade_->drop_template("brief"));
  EXPECT_EQ(facade_->get_template("brief"), old_entry);
  // A run's failed write is dropped; the time stays in memory.
  facade_->record_template_run("brief");
  refuse_meta_writes(*facade_, false);

  EXPECT_EQ(user_names(), std::vector<std::string>{"brief"});
  // The row is still the one written by the first run, since each later write was refused.
  EXPECT_EQ(meta_row(*facade_, "tpl:brief"), old_row);
  reopen();
  // After reopening, the entry is the one from before the refusals, read from the row. A later
  // time that the refused run left in memory has no place in the file.
  EXPECT_EQ(facade_->get_template("brief"), old_entry);
}

// A child whose parent was dropped keeps the parent's name, comes back after
// reopening, and renders alone; the same for a child whose parent's row the
// scan returns after its own.
TEST_F(FacadeTemplates, ChildrenLoadWhateverBecameOfTheirParent) {
  // The parent and the child use different sections and different markers, "+ " and "- ", so the
  // rendered text at the end tells which of them produced a line.
  ASSERT_TRUE(facade_->define_template("base", "ELEMENT {\n+ {{grain.content}}\n}", std::nullopt, std::nullopt, {}));
  ASSERT_TRUE(facade_->define_template("kid", "ELEMENT_SUMMARY {\n- {{grain.content}}\n}", std::nullopt, "base", {}));
  ASSERT_TRUE(facade_->drop_template("base"));
  EXPECT_EQ(facade_->get_template("kid")->parent, "base");
  // Stored before its parent, so the scan meets the child first.
  put_meta_row(*facade_, "tpl:early", R"({"source":"x","description":"","parent":"zlate","grain_types":[]})");
  // Neither row has last_run_at or updated_at; both must still load without a warning.
  put_meta_row(*facade_, "tpl:zlate", R"({"source":"y","description":"","parent":"readable","grain_types":[]})");
  // A parent redefined with a parent of its own, after its child was made.
  ASSERT_TRUE(facade_->define_template("p2", "x", std::nullopt, std::nullopt, {}));
  ASSERT_TRUE(facade_->define_template("c2", "y", std::nullopt, "p2", {}));
  // This makes c2 extend p2, which extends readable: two levels, which define_template refuses
  // when asked for directly. The load must accept the pair all the same, or c2 would be lost on
  // reopening.
  ASSERT_TRUE(facade_->define_template("p2", "x", std::nullopt, "readable", {}));
  const auto before = facade_->list_templates();

  reopen();
  EXPECT_TRUE(facade_->meta_warnings().empty()) << ::testing::PrintToString(facade_->meta_warnings());
  EXPECT_EQ(user_names(), (std::vector<std::string>{"c2", "early", "kid", "p2", "zlate"}));
  EXPECT_EQ(facade_->get_template("kid")->parent, "base");
  EXPECT_EQ(facade_->get_template("early")->parent, "zlate");
  EXPECT_EQ(facade_->get_template("c2")->parent, "p2");
  for (const auto& e : before) {
    // The two rows put in by hand carry no updated_at, so there is no fixed entry to compare them
    // with; their parents are checked above.
    if (e.builtin || e.name == "early" || e.name == "zlate") continue;
    EXPECT_EQ(facade_->get_template(e.name), e) << e.name;
  }

  // The query needs a grain to render; the kid template turns its content into "- likes tea".
  ASSERT_TRUE(facade_->cal_add("fact", fact("ada", "likes", "tea")));
  CalExecutor ex;
  auto r = ex.execute("RECALL facts LIMIT 5 FORMAT template kid", *facade_);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string text = to_json_text(r->payload);
  // Its own section only: the dropped parent's "+ " lines are gone with it.
  EXPECT_NE(text.find(R"("text":"- likes tea")"), std::string::npos) << text;
}

TEST_F(FacadeTemplates, StoredRowsLoadOrWarn) {
  // Ten rows: full, bare and arrayed load, six are refused with a warning, and "TPL:upper" is
  // passed over silently because the key prefix is case-sensitive. "bare" has its keys in another
  // order and leaves out the optional ones; "arrayed" gives the fields by position, in the order
  // source, description, parent, grain_types, last_run_at, updated_at.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"tpl:full", R"({"source":"{{content}}","description":"d","parent":null,"grain_types":["fact"],)"
                   R"("last_run_at":7,"updated_at":9,"extra":1})"},
      {"tpl:bare", R"({"grain_types":[],"description":"","source":"x"})"},
      {"tpl:arrayed", R"(["x","d","full",["event"],null,5])"},
      {"tpl:no types", R"({"source":"x","description":""})"},
      {"tpl:broken", R"({"source")"},
      {"tpl:readable", R"({"source":"x","description":"","grain_types":[]})"},
      {"tpl:", R"({"source":"x","description":"","grain_types":[]})"},
      {"tpl:bad source", R"({"source":"{{#each}}","description":"","grain_types":[]})"},
      {"tpl:to data", R"({"source":"x","description":"","parent":"Data","grain_types":[]})"},
      {"TPL:upper", R"({"source":"x","description":"","grain_types":[]})"},
  };
  // Writing the rows directly goes round the checks of define_template, so the load has to apply
  // them itself.
  for (const auto& [k, v] : rows) put_meta_row(*facade_, k, v);
  reopen();
  const uint64_t t0 = wall_clock_seconds();
  EXPECT_EQ(user_names(), (std::vector<std::string>{"arrayed", "bare", "full"}));
  // The first two values are last_run_at and updated_at, 7 and 9 as in the row. The unknown key
  // "extra" does not stop the row from loading.
  EXPECT_EQ(facade_->get_template("full"),
            (TemplateListEntry{7, 9, "full", "d", {"fact"}, "{{content}}", std::nullopt, false}));
  EXPECT_EQ(facade_->get_template("arrayed"),
            (TemplateListEntry{std::nullopt, 5, "arrayed", "d", {"event"}, "x", "full", false}));
  // One second of slack covers a load stamped just before t0 was read.
  EXPECT_GE(*facade_->get_template("bare")->updated_at, t0 - 1);  // the load time

  auto warnings = facade_->meta_warnings();
  ASSERT_EQ(warnings.size(), 6u) << ::testing::PrintToString(warnings);
  const std::vector<std::string> exact = {
      warning("template", "readable", "CAL-E046: Built-in template \"readable\" cannot be modified"),
      warning("template", "", "CAL-E115: Invalid template name \"\""),
      warning("template", "to data", "CAL-E119: Template \"to data\" cannot extend the 'data' preset"),
  };
  // Looked up by value, so the order of the warnings is left open.
  for (const std::string& w : exact) EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
  // Only the start and the end are fixed for these three; the detail in between is not spelled out
  // by the test.
  for (const char* head : {"template \"no types\" is in the file but could not be loaded (missing field `grain_types`",
                           "template \"broken\" is in the file but could not be loaded (",
                           "template \"bad source\" is in the file but could not be loaded (CAL-E"}) {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&](const std::string& w) { return w.starts_with(head) && w.ends_with(kTail); }))
        << head;
  }
  // Rows that did not load stay; the next write of a loaded row drops keys
  // it does not know.
  EXPECT_EQ(meta_row(*facade_, "tpl:broken"), R"({"source")");
  // A run is enough to have the row written anew from memory, which is where "extra" disappears.
  facade_->record_template_run("full");
  EXPECT_EQ(meta_row(*facade_, "tpl:full"), row_of("full"));
  EXPECT_EQ(meta_row(*facade_, "tpl:full")->find("extra"), std::string::npos);
}

// The stored templates are read on first use, not on opening: the table is renamed after reopen()
// and the scan still fails. Any template call placed between the two would load "brief" and defeat
// the test.
TEST_F(FacadeTemplates, AFailedScanLeavesThePresetsForTheFacadesLife) {
  ASSERT_TRUE(facade_->define_template("brief", "x", std::nullopt, std::nullopt, {}));
  reopen();
  // ASSERT_TRUE needs a function returning void, so the lambda returns nothing and a failure
  // inside it leaves only the lambda.
  auto run = [&](const char* sql) {
    ASSERT_TRUE(facade_->with_store("test", [&](orrindb_store::OrrinDB& s) -> Result<void> {
      auto r = s.execute(sql);
      if (!r) return std::unexpected(r.error());
      return {};
    }));
  };
  run("ALTER TABLE meta RENAME TO meta_away");
  EXPECT_EQ(facade_->list_templates().size(), 9u);
  run("ALTER TABLE meta_away RENAME TO meta");
  // The table is back, yet "brief" stays unknown: the failed scan is not tried again by this
  // facade.
  EXPECT_FALSE(facade_->get_template("brief"));
  const auto warnings = facade_->meta_warnings();
  // One warning for the whole scan, under the name "*", even though templates were asked for
  // twice.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("templates \"*\" is in the file but could not be loaded (STO-E001: "))
      << warnings[0];
}

// Four threads define, drop and run the same three names. The final state is not predictable, so
// the test asks only that memory, rows and a reopened facade agree on it.
TEST_F(FacadeTemplates, ConcurrentChangesLeaveMemoryAndFileAlike) {
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads start on different names and walk through them in step, so they keep meeting on
        // the same ones. With t = 1 and i = 5 the name is alpha (6 % 3 = 0) and the action a
        // definition (12 % 4 = 0) whose source ends in 105, a number no other step uses.
        const std::string& name = names[(t + i) % names.size()];
        switch ((t * 7 + i) % 4) {
          case 0:
          case 1:
            (void)facade_->define_template(name, fmt::format("{{{{content}}}} {}", t * 100 + i), std::nullopt,
                                           std::nullopt, std::vector<std::string>{std::to_string(t)});
            break;
          // Results are ignored because a refusal is normal here: another thread may have dropped
          // the name first.
          case 2: (void)facade_->drop_template(name); break;
          case 3: facade_->record_template_run(name); break;
        }
      }
    });
  for (auto& t : threads) t.join();
  // Taken after the join, when nothing changes any more, and kept for the comparison after
  // reopening.
  std::vector<std::optional<TemplateListEntry>> in_memory;
  for (const auto& n : names) in_memory.push_back(facade_->get_template(n));
  for (const auto& n : names) {
    const auto row = meta_row(*facade_, "tpl:" + n);
    // A name is either in both places or in neither; a drop that reached only one of them would
    // show here.
    EXPECT_EQ(row.has_value(), facade_->get_template(n).has_value()) << n;
    if (row) {
      EXPECT_EQ(*row, row_of(n)) << n;
    }
  }
  reopen();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(facade_->get_template(names[i]), in_memory[i]) << names[i];
  EXPECT_TRUE(facade_->meta_warnings().empty());
}

// FORMAT preset("readable") reaches the presets through the facade.
TEST_F(FacadeTemplates, FormatPresetInARealQuery) {
  ASSERT_TRUE(facade_->cal_add("fact", fact("ada", "likes", "tea")));
  CalExecutor ex;
  auto r = ex.execute("RECALL facts LIMIT 5 FORMAT preset(\"readable\")", *facade_);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string text = to_json_text(r->payload);
  EXPECT_NE(text.find("- **ada** "), std::string::npos) << text;
  // The query itself counts as a run of the preset, with no call to record_template_run in the
  // test.
  EXPECT_TRUE(facade_->get_template("readable")->last_run_at);
  auto missing = ex.execute("RECALL facts LIMIT 5 FORMAT preset(\"nope\")", *facade_);
  ASSERT_FALSE(missing);
  // Here the CAL error arrives bare, whereas drop_template on an unknown name wraps the same code
  // in VAL-E001.
  EXPECT_EQ(missing.error().to_string(), "CAL-E045: Template \"nope\" not found");
}

}  // namespace
}  // namespace orrindb_cal
