// The saved-query registry: the built-ins, the checks of register_full in
// their order with their texts, the limit of 100 entries that also stops
// replacements, removal, and the listing order.
#include "orrindb-cal/src/query_registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/wall_clock.h"

namespace orrindb_cal {
namespace {

// register_full and remove return nothing on success and the refusal's text otherwise. That is why
// ASSERT_FALSE on such a call elsewhere in these tests means that it succeeded.
std::string refusal(const std::optional<std::string>& r) { return r ? *r : "ok"; }

std::vector<QueryParam> params(size_t n) {
  std::vector<QueryParam> out;
  for (size_t i = 0; i < n; ++i) out.push_back(QueryParam{fmt::format("p{}", i), std::nullopt});
  return out;
}

TEST(QueryRegistry, StartsWithTheBuiltIns) {
  const QueryRegistry r;
  const std::vector<QueryListEntry> all = r.list();
  // Other tests build on this count: 82 more entries reach the limit of 100, and the expected list
  // sizes of 20 and 21 include these 18. A new built-in changes all of them.
  ASSERT_EQ(all.size(), 18u);
  for (const QueryListEntry& e : all) {
    EXPECT_TRUE(e.builtin) << e.name;
    EXPECT_FALSE(e.updated_at);
    EXPECT_FALSE(e.last_run_at);
  }
  const QueryEntry* t = r.get("Task Executor");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->body.size(), 624u);
  EXPECT_EQ(t->params, (std::vector<QueryParam>{{"user_id", std::nullopt}}));
  EXPECT_EQ(t->description, builtin_queries()[4].description);
  // Names are matched with their case, so a lower-case spelling is another name, which the next
  // test registers beside the built-in.
  EXPECT_EQ(r.get("task executor"), nullptr);
}

TEST(QueryRegistry, RegisterChecksInOrder) {
  // The two bodies sit on either side of the limit: 8192 bytes pass, 8193 do not.
  const std::string ok_body(8192, 'x');
  const std::string long_body(8193, 'x');
  struct Case {
    std::string name;
    std::string body;
    size_t param_count;
    std::string want;
  };
  // The rows break several rules at once to pin which check answers first. " bad" also has a body
  // and a parameter count over the limits, yet the name is reported; the "Task Executor" rows then
  // mend one fault at a time, through body size and parameter count to the clash with the
  // built-in.
  const std::vector<Case> cases = {
      {" bad", long_body, 11,
       "invalid query name \" bad\": must start with a letter, max 64 chars, only "
       "letters/digits/spaces/hyphens/underscores"},
      {"", "b", 0,
       "invalid query name \"\": must start with a letter, max 64 chars, only "
       "letters/digits/spaces/hyphens/underscores"},
      {"Task Executor", long_body, 11, "query body too large (8193 bytes, max 8192)"},
      {"Task Executor", ok_body, 11, "too many parameters (11, max 10)"},
      {"Task Executor", ok_body, 10, "saved query \"Task Executor\" already exists"},
      {"task executor", ok_body, 10, "ok"},
      {"agent/ab/notes", "RECALL facts", 0, "ok"},
  };
  // One registry serves all rows, so the two accepted ones add up: 18 + 2 = 20 entries at the end.
  QueryRegistry r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(r.register_full(c.name, c.body, "", params(c.param_count), std::nullopt, std::nullopt)),
              c.want);
  }
  EXPECT_EQ(r.list().size(), 20u);
  // The refused registrations must leave the built-in's body as it was.
  EXPECT_EQ(r.get("Task Executor")->body.size(), 624u);
}

TEST(QueryRegistry, ReplaceKeepsTheGivenTimesAndStampsAnAbsentUpdate) {
  QueryRegistry r;
  ASSERT_FALSE(r.register_full("weekly", "RECALL facts", "d", params(1), 5, 7));
  EXPECT_EQ(*r.get("weekly"), (QueryEntry{"RECALL facts", "d", params(1), 5, 7, false}));
  // The clock is read before and after the call, because the second may change between them; the
  // stamp has to lie within the two readings.
  const uint64_t before = wall_clock_seconds();
  ASSERT_FALSE(r.register_full("weekly", "RECALL events", "", {}, std::nullopt, std::nullopt));
  const QueryEntry* e = r.get("weekly");
  EXPECT_EQ(e->body, "RECALL events");
  // The first registration gave both times. The replacement gives neither, so the last run is
  // cleared, not carried over.
  EXPECT_EQ(e->last_run_at, std::nullopt);
  ASSERT_TRUE(e->updated_at);
  EXPECT_GE(*e->updated_at, before);
  EXPECT_LE(*e->updated_at, wall_clock_seconds());
}

TEST(QueryRegistry, AHundredEntriesStopNewNamesAndReplacements) {
  QueryRegistry r;
  // 18 built-ins and 82 new entries make exactly 100, and the last of them must still be accepted.
  for (int i = 0; i < 82; ++i)
    ASSERT_EQ(refusal(r.register_full(fmt::format("q{}", i), "RECALL facts", "", {}, std::nullopt, 1)), "ok");
  EXPECT_EQ(refusal(r.register_full("q82", "RECALL facts", "", {}, std::nullopt, 1)),
            "too many saved queries (100, max 100)");
  // Replacing q5 would not add an entry, but it is refused at the limit all the same, and its old
  // body stays.
  EXPECT_EQ(refusal(r.register_full("q5", "RECALL events", "", {}, 9, 1)), "too many saved queries (100, max 100)");
  EXPECT_EQ(r.get("q5")->body, "RECALL facts");
  ASSERT_FALSE(r.remove("q0"));
  EXPECT_EQ(refusal(r.register_full("q82", "RECALL facts", "", {}, std::nullopt, 1)), "ok");
}

TEST(QueryRegistry, Remove) {
  QueryRegistry r;
  ASSERT_FALSE(r.register_full("weekly", "RECALL facts", "", {}, std::nullopt, std::nullopt));
  EXPECT_EQ(refusal(r.remove("Task Executor")), "cannot delete built-in query \"Task Executor\"");
  EXPECT_EQ(refusal(r.remove("nothing")), "saved query \"nothing\" not found");
  EXPECT_EQ(refusal(r.remove("weekly")), "ok");
  EXPECT_EQ(r.get("weekly"), nullptr);
  EXPECT_EQ(refusal(r.remove("weekly")), "saved query \"weekly\" not found");
}

TEST(QueryRegistry, ListNewestFirstThenTheBuiltIns) {
  QueryRegistry r;
  // "é" counts two bytes of body.
  ASSERT_FALSE(r.register_full("older", "RECALL facts ABOUT \"\xC3\xA9\"", "first", params(2), 50, 100));
  ASSERT_FALSE(r.register_full("newer", "RECALL facts", "", {}, std::nullopt, 200));
  ASSERT_FALSE(r.register_full("also newer", "RECALL facts", "", {}, std::nullopt, 200));
  const std::vector<QueryListEntry> all = r.list();
  ASSERT_EQ(all.size(), 21u);
  // Both entries have the time 200, so the name decides: "also newer" precedes "newer" although it
  // was registered later.
  EXPECT_EQ(all[0].name, "also newer");
  EXPECT_EQ(all[1].name, "newer");
  // The body size is 23: 12 bytes for RECALL facts, 7 for ABOUT with its two spaces, 2 quotes and
  // 2 bytes for the accented letter.
  EXPECT_EQ(all[2], (QueryListEntry{"older", "first", 2, 23, false, 50, 100}));
  for (size_t i = 3; i < all.size(); ++i) EXPECT_TRUE(all[i].builtin) << all[i].name;
}

}  // namespace
}  // namespace orrindb_cal
