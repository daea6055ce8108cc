// Saved queries through the facade: definitions, drops and runs with their
// rows in the meta table, the refusals, the limit, the undo after a failed
// row write, the load of stored rows with its warnings, and one name
// changed from several threads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-cal/src/persisted_records.h"
#include "orrindb-cal/src/wall_clock.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// Success becomes "<ok>", so a call that should have been refused shows up as a plain string
// mismatch, whatever value type the result carries.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// The fixed end of a load warning; the tests match on it where the reason in brackets is not
// pinned down.
const std::string kTail = "; it is not available in this process and will be lost if you overwrite it";

std::string warning(std::string_view kind, std::string_view name, std::string_view error) {
  return fmt::format("{} \"{}\" is in the file but could not be loaded ({}){}", kind, name, error, kTail);
}

// The member order matters: path_ is built from dir_, and facade_ comes last so that it is
// destroyed first, before the directory that holds its file.
class FacadeQueries : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old facade has to go before the new one opens; a plain assignment would open the same
    // file a second time while the first was still in use.
    facade_.reset();
    facade_ = open_facade(path_);
    // A failure here leaves just this helper, not the test that called it, which would then go on
    // with an empty facade_.
    ASSERT_TRUE(facade_);
  }
  // The row as the facade would write it for the entry it holds.
  std::string row_of(std::string_view name) {
    // Writes the held entry through the same function that forms stored rows, so tests can compare
    // a row whose time stamps they cannot know beforehand.
    auto q = facade_->snapshot_query(name);
    EXPECT_TRUE(q) << name;
    return q ? write_persisted_query(*q) : "";
  }

  store_test::TempDir dir_;
  std::string path_ = dir_ / "m.db";
  std::unique_ptr<OrrinDbFacade> facade_;
};

TEST_F(FacadeQueries, DefineRunRedefineDrop) {
  // Taken before the definition so that the stamped time can be bracketed between two readings of
  // the clock, as no exact value can be expected.
  const uint64_t t0 = wall_clock_seconds();
  const std::vector<QueryParam> params = {{"user", std::nullopt}, {"n", Value::of_number(5)}};
  ASSERT_TRUE(facade_->define_query("weekly", "RECALL facts WHERE subject = $user LIMIT 5", std::nullopt, params));
  auto e = facade_->get_query("weekly");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description, "");
  EXPECT_EQ(e->params, params);
  EXPECT_FALSE(e->builtin);
  EXPECT_FALSE(e->last_run_at);
  ASSERT_TRUE(e->updated_at);
  const uint64_t updated = *e->updated_at;
  EXPECT_GE(updated, t0);
  EXPECT_LE(updated, wall_clock_seconds());
  // The number default 5 is stored as 5.0 with its kind beside it, and the parameter without a
  // default has no "default" key at all.
  EXPECT_EQ(meta_row(*facade_, "qry:weekly"),
            fmt::format(R"({{"body":"RECALL facts WHERE subject = $user LIMIT 5","description":"","params":)"
                        R"([{{"name":"user"}},{{"name":"n","default":{{"kind":"number","value":5.0}}}}],)"
                        R"("last_run_at":null,"updated_at":{}}})",
                        updated));

  // Listed first, before the eighteen built-ins.
  auto all = facade_->list_queries();
  ASSERT_EQ(all.size(), 19u);
  // The 2 is the number of parameters and the 42 the length of the body in bytes.
  EXPECT_EQ(all[0], (QueryListEntry{"weekly", "", 2, 42, false, std::nullopt, updated}));

  // A run stamps the time and keeps the update time, in memory and row.
  ASSERT_TRUE(facade_->update_query_last_run("weekly"));
  e = facade_->get_query("weekly");
  ASSERT_TRUE(e && e->last_run_at);
  EXPECT_EQ(e->updated_at, updated);
  EXPECT_EQ(meta_row(*facade_, "qry:weekly"), row_of("weekly"));

  // Unknown names and built-ins: success, nothing stamped or written.
  ASSERT_TRUE(facade_->update_query_last_run("nobody"));
  ASSERT_TRUE(facade_->update_query_last_run("Task Executor"));
  EXPECT_FALSE(facade_->get_query("Task Executor")->last_run_at);
  // Still the one row of weekly: the run of a built-in did not create a row for it.
  EXPECT_EQ(meta_rows(*facade_, "qry:").size(), 1u);

  // A redefinition clears the run time.
  ASSERT_TRUE(facade_->define_query("weekly", "RECALL events", "d", {}));
  e = facade_->get_query("weekly");
  EXPECT_FALSE(e->last_run_at);
  // Not strictly greater, since both definitions can fall within the same second.
  EXPECT_GE(*e->updated_at, updated);
  EXPECT_EQ(meta_row(*facade_, "qry:weekly"),
            fmt::format(R"({{"body":"RECALL events","description":"d","params":[],"last_run_at":null,)"
                        R"("updated_at":{}}})",
                        *e->updated_at));

  // All survives reopening.
  const auto before = facade_->get_query("weekly");
  // Opens the file anew, so the entry compared next comes from the stored row and not from memory.
  reopen();
  EXPECT_EQ(facade_->get_query("weekly"), before);
  EXPECT_TRUE(facade_->meta_warnings().empty());

  ASSERT_TRUE(facade_->drop_query("weekly"));
  EXPECT_FALSE(facade_->get_query("weekly"));
  EXPECT_TRUE(meta_rows(*facade_, "qry:").empty());
  EXPECT_EQ(facade_->list_queries().size(), 18u);
}

TEST_F(FacadeQueries, TwoRunsInOneSecondWriteTheRowOnce) {
  ASSERT_TRUE(facade_->define_query("weekly", "RECALL facts", std::nullopt, {}));
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Read before the first run; if the clock still shows this second after the second run, both
    // runs fell into it.
    const uint64_t second = wall_clock_seconds();
    ASSERT_TRUE(facade_->update_query_last_run("weekly"));
    // Changes the row behind the facade's back. A second run with the same time has nothing new to
    // store, so the marker must survive; a write would replace it with proper JSON.
    put_meta_row(*facade_, "qry:weekly", "marker");
    ASSERT_TRUE(facade_->update_query_last_run("weekly"));
    // After a second boundary the second run may rightly write, so the attempt proves nothing and
    // is repeated. The next round begins with a fresh run and a fresh marker.
    if (wall_clock_seconds() != second) continue;  // a second boundary fell between the runs
    EXPECT_EQ(meta_row(*facade_, "qry:weekly"), "marker");
    return;
  }
  FAIL() << "every attempt crossed a second boundary";
}

TEST_F(FacadeQueries, RefusalsAreValidationErrorsAndWriteNothing) {
  // One byte over the limit of 8192, and below it one parameter over the limit of 10, so each
  // input fails at the nearest refused size.
  const std::string long_body(8193, 'x');
  const std::vector<QueryParam> eleven(11, QueryParam{"p", std::nullopt});
  EXPECT_EQ(err(facade_->define_query("9lives", "RECALL facts", std::nullopt, {})),
            "VAL-E001: validation error: invalid query name \"9lives\": must start with a letter, max 64 chars, only "
            "letters/digits/spaces/hyphens/underscores");
  EXPECT_EQ(err(facade_->define_query("weekly", long_body, std::nullopt, {})),
            "VAL-E001: validation error: query body too large (8193 bytes, max 8192)");
  EXPECT_EQ(err(facade_->define_query("weekly", "RECALL facts", std::nullopt, eleven)),
            "VAL-E001: validation error: too many parameters (11, max 10)");
  EXPECT_EQ(err(facade_->define_query("Task Executor", "RECALL facts", std::nullopt, {})),
            "VAL-E001: validation error: saved query \"Task Executor\" already exists");
  EXPECT_EQ(err(facade_->drop_query("Task Executor")),
            "VAL-E001: validation error: cannot delete built-in query \"Task Executor\"");
  EXPECT_EQ(err(facade_->drop_query("nothing")), "VAL-E001: validation error: saved query \"nothing\" not found");
  // One check after all the refusals is enough, because no query was defined successfully in this
  // test.
  EXPECT_TRUE(meta_rows(*facade_, "qry:").empty());
  EXPECT_EQ(facade_->list_queries().size(), 18u);
}

TEST_F(FacadeQueries, EightyTwoUserQueriesFillTheRegistry) {
  // The limit of 100 includes the eighteen built-ins, which leaves room for 82.
  for (int i = 0; i < 82; ++i)
    ASSERT_TRUE(facade_->define_query(fmt::format("q{}", i), "RECALL facts", std::nullopt, {})) << i;
  const std::string full = "VAL-E001: validation error: too many saved queries (100, max 100)";
  EXPECT_EQ(err(facade_->define_query("q82", "RECALL facts", std::nullopt, {})), full);
  // The limit also stops a redefinition, although replacing q3 would not raise the count. A full
  // registry therefore needs a drop before any entry can change.
  EXPECT_EQ(err(facade_->define_query("q3", "RECALL events", std::nullopt, {})), full);
  // A run cannot replace the entry either: success, nothing changes.
  ASSERT_TRUE(facade_->update_query_last_run("q3"));
  EXPECT_FALSE(facade_->get_query("q3")->last_run_at);
  EXPECT_EQ(meta_rows(*facade_, "qry:").size(), 82u);
  // The drop brings the count to 99, so the name refused above now fits.
  ASSERT_TRUE(facade_->drop_query("q0"));
  ASSERT_TRUE(facade_->define_query("q82", "RECALL facts", std::nullopt, {}));
}

TEST_F(FacadeQueries, AFailedRowWriteRestoresMemory) {
  const std::vector<QueryParam> user = {{"user", std::nullopt}};
  ASSERT_TRUE(facade_->define_query("weekly", "RECALL facts", "old", user));
  // Gives the entry a run time, so that the undo is shown to bring back the whole entry and not
  // just its body; a redefinition would have cleared it.
  ASSERT_TRUE(facade_->update_query_last_run("weekly"));
  const auto old_entry = facade_->get_query("weekly");
  const auto old_row = meta_row(*facade_, "qry:weekly");
  ASSERT_TRUE(old_entry && old_entry->last_run_at);

  // From here on writes to the meta table fail, while the changes in memory are still attempted.
  refuse_meta_writes(*facade_, true);
  // Looks for the refusal's own text as well as the storage prefix, so that some other storage
  // error does not pass for the intended one.
  const auto refused = [](const Result<void>& r) {
    return !r && r.error().to_string().starts_with("STO-E001: storage error: ") &&
           r.error().to_string().find("meta writes refused") != std::string::npos;
  };
  // Covers the three changes in turn: a new entry has to vanish again, a replaced one has to
  // return, and a dropped one has to come back.
  EXPECT_PRED1(refused, facade_->define_query("fresh", "RECALL facts", std::nullopt, {}));
  EXPECT_FALSE(facade_->get_query("fresh"));
  EXPECT_PRED1(refused, facade_->define_query("weekly", "RECALL events", "new", {}));
  EXPECT_EQ(facade_->get_query("weekly"), old_entry);
  EXPECT_PRED1(refused, facade_->drop_query("weekly"));
  EXPECT_EQ(facade_->get_query("weekly"), old_entry);
  // Eighteen built-ins and weekly: the failed definition left no extra entry and the failed drop
  // removed none.
  EXPECT_EQ(facade_->list_queries().size(), 19u);
  refuse_meta_writes(*facade_, false);

  EXPECT_EQ(meta_row(*facade_, "qry:weekly"), old_row);
  // Memory was checked above; loading afresh shows that the file agrees with it.
  reopen();
  EXPECT_EQ(facade_->get_query("weekly"), old_entry);
  EXPECT_FALSE(facade_->get_query("fresh"));
}

// Rows written by others: each loads, warns or is passed over, and a row
// that did not load stays in the file.
TEST_F(FacadeQueries, StoredRowsLoadOrWarn) {
  // Of the nine rows two load, five give warnings and the two with upper-case letters in the
  // prefix are passed over. The first holds its parameter as a pair of name and default, a form
  // that is read but not written.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"qry:full", R"({"body":"RECALL facts","description":"d","params":[["who",{"kind":"string","value":"ada"}]],)"
                   R"("last_run_at":7,"updated_at":9,"extra":true})"},
      {"qry:bare", R"({"updated_at":null,"body":"RECALL events"})"},
      {"qry:no body", R"({"description":"d"})"},
      {"qry:broken", R"({"body":)"},
      {"qry:Task Executor", R"({"body":"RECALL facts"})"},
      {"qry:", R"({"body":"RECALL facts"})"},
      {"qry:twice", R"({"body":"a","body":"b"})"},
      {"QRY:upper", R"({"body":"RECALL facts"})"},
      {"Qry:mixed", R"({"body":"RECALL facts"})"},
  };
  for (const auto& [k, v] : rows) put_meta_row(*facade_, k, v);
  reopen();
  const uint64_t t0 = wall_clock_seconds();

  const auto full = facade_->get_query("full");
  ASSERT_TRUE(full);
  // Stored times are taken as they are, 7 for the last run and 9 for the update, and the unknown
  // key does not prevent the load.
  EXPECT_EQ(*full, (QueryEntry{"RECALL facts", "d", {{"who", Value::string("ada")}}, 7, 9, false}));
  const auto bare = facade_->get_query("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, "");
  EXPECT_TRUE(bare->params.empty());
  EXPECT_FALSE(bare->last_run_at);
  // A null update time is filled in at loading. The second of slack covers a clock that ticks over
  // between the load and the reading of t0.
  EXPECT_GE(*bare->updated_at, t0 - 1);  // the load time
  for (const char* gone : {"no body", "broken", "", "twice", "upper", "mixed"}) EXPECT_FALSE(facade_->get_query(gone));

  auto warnings = facade_->meta_warnings();
  std::sort(warnings.begin(), warnings.end());
  std::vector<std::string> want = {
      warning("saved query", "Task Executor", "saved query \"Task Executor\" already exists"),
      warning("saved query", "",
              "invalid query name \"\": must start with a letter, max 64 chars, only "
              "letters/digits/spaces/hyphens/underscores"),
  };
  // The reader's own wording for bad JSON is its business; the row's name and
  // kind are fixed.
  ASSERT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
  for (const std::string& w : want) EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
  // For these three just the start and the end of the message are compared, leaving the reason in
  // brackets open.
  for (const char* name : {"broken", "twice", "no body"}) {
    const std::string head = fmt::format("saved query \"{}\" is in the file but could not be loaded (", name);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.starts_with(head) && w.ends_with(kTail);
    })) << name;
  }
  for (const char* head : {"saved query \"twice\" is in the file but could not be loaded (duplicate field `body`",
                           "saved query \"no body\" is in the file but could not be loaded (missing field `body`"})
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](auto& w) { return w.starts_with(head); })) << head;

  // A row that did not load cannot be dropped and stays as it is.
  EXPECT_EQ(err(facade_->drop_query("broken")), "VAL-E001: validation error: saved query \"broken\" not found");
  EXPECT_EQ(meta_row(*facade_, "qry:broken"), R"({"body":)");
  // The next write of a loaded row drops the keys it does not know and
  // writes the default back in its tagged form.
  ASSERT_TRUE(facade_->update_query_last_run("full"));
  // The run time moves on from 7, but the update time stays at 9, since a run does not count as a
  // change of the definition.
  EXPECT_EQ(meta_row(*facade_, "qry:full"),
            fmt::format(R"({{"body":"RECALL facts","description":"d","params":[{{"name":"who","default":)"
                        R"({{"kind":"string","value":"ada"}}}}],"last_run_at":{},"updated_at":9}})",
                        *facade_->get_query("full")->last_run_at));
  // A definition replaces a row that did not load.
  ASSERT_TRUE(facade_->define_query("broken", "RECALL facts", std::nullopt, {}));
  EXPECT_EQ(meta_row(*facade_, "qry:broken"), row_of("broken"));
}

TEST_F(FacadeQueries, AFailedScanLeavesTheBuiltInsForTheFacadesLife) {
  ASSERT_TRUE(facade_->define_query("weekly", "RECALL facts", std::nullopt, {}));
  // Gives a facade that has not loaded its queries yet: loading waits for the first use, which is
  // why the table can still be renamed in time.
  reopen();
  auto hide = [&](const char* sql) {
    ASSERT_TRUE(facade_->with_store("test", [&](orrindb_store::OrrinDB& s) -> Result<void> {
      auto r = s.execute(sql);
      // The store's error is passed on as the callback's own, so a failed statement reaches the
      // ASSERT around with_store.
      if (!r) return std::unexpected(r.error());
      return {};
    }));
  };
  // With the table gone under another name, the scan that the next call starts fails, and the list
  // holds the built-ins alone.
  hide("ALTER TABLE meta RENAME TO meta_away");
  EXPECT_EQ(facade_->list_queries().size(), 18u);
  hide("ALTER TABLE meta_away RENAME TO meta");
  // The table is back but the scan is not tried again, so weekly stays unknown to this facade
  // although its row is in the file.
  EXPECT_EQ(facade_->list_queries().size(), 18u);
  EXPECT_FALSE(facade_->get_query("weekly"));
  const auto warnings = facade_->meta_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The failure concerns the whole set and not one row, so "*" takes the place of a name and the
  // kind is in the plural.
  EXPECT_TRUE(warnings[0].starts_with("saved queries \"*\" is in the file but could not be loaded (STO-E001: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(kTail));
}

// Definitions, drops and runs of the same few names from several threads:
// afterwards the file holds exactly what the registry holds.
TEST_F(FacadeQueries, ConcurrentChangesLeaveMemoryAndFileAlike) {
  // Three names for four threads make collisions on the same name frequent.
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string& name = names[(t + i) % names.size()];
        // Half the calls define, a quarter drop and a quarter run, and the factor 7 shifts the
        // threads against each other: at i = 0 they start with define, run, drop and define. The
        // limit t * 100 + i differs for each definition, so a row left by another call than the
        // entry would be noticed. Results are ignored, since a drop of a name that is not there is
        // an expected refusal.
        switch ((t * 7 + i) % 4) {
          case 0:
          case 1:
            (void)facade_->define_query(name, fmt::format("RECALL facts LIMIT {}", t * 100 + i), std::nullopt, {});
            break;
          case 2: (void)facade_->drop_query(name); break;
          case 3: (void)facade_->update_query_last_run(name); break;
        }
      }
    });
  // The comparisons need all changes finished, as a row and its entry are read by separate calls.
  for (auto& t : threads) t.join();
  std::vector<std::optional<QueryEntry>> in_memory;
  for (const auto& n : names) in_memory.push_back(facade_->get_query(n));
  for (const auto& n : names) {
    const auto row = meta_row(*facade_, "qry:" + n);
    // Either both exist or neither does; which names survive depends on the timing and is not
    // fixed.
    EXPECT_EQ(row.has_value(), facade_->get_query(n).has_value()) << n;
    if (row) {
      EXPECT_EQ(*row, row_of(n)) << n;
    }
  }
  reopen();
  // The entries were copied before reopening, so this compares the last state in memory with what
  // a fresh load makes of the file.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(facade_->get_query(names[i]), in_memory[i]) << names[i];
  EXPECT_TRUE(facade_->meta_warnings().empty());
}

}  // namespace
}  // namespace orrindb_cal
