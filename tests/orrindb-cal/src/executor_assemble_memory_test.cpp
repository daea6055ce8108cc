// ASSEMBLE on a real memory with telemetry on: the sources are real
// recalls, and every multi-source assembly leaves one budget sample (and
// one overflow when it cut grains) in the telemetry file, as the sqlite3
// command reads it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/executor.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;
using nlohmann::json;

std::unique_ptr<OrrinDbFacade> open_with_telemetry(const std::string& path) {
  auto store = orrindb_store::OrrinDB::open_internal(path, std::nullopt,
                                                     orrindb_store::telemetry::TelemetryMode::Aggregate, {});
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return nullptr;
  return std::make_unique<OrrinDbFacade>(std::move(*store), "shared");
}

std::vector<std::string> objects(const json& grains) {
  std::vector<std::string> out;
  for (const auto& g : grains) out.push_back(g["fields"]["object"]);
  return out;
}

TEST(AssembleOnMemory, SourcesRecallAndTheBudgetNoteReachesTheTelemetryFile) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  // The store holds its telemetry file while open: sqlite3 reads it closed.
  auto budget_stat = [&] {
    return db_test::sqlite(path + ".telemetry.db", "SELECT sample_count, overflow_count FROM budget_stat WHERE id = 1;");
  };
  const std::string sources =
      "ASSEMBLE \"ctx\" FROM a: RECALL facts WHERE subject = \"ann\", b: RECALL facts WHERE subject = \"bob\"";
  const CalExecutor ex;
  std::string tea;
  {
    auto f = open_with_telemetry(path);
    ASSERT_TRUE(f);
    for (auto [s, o, at] : {std::tuple{"ann", "tea", 1}, {"ann", "jam", 2}, {"bob", "rum", 3}, {"bob", "gin", 4}}) {
      auto h = f->cal_add("fact", fact(s, "likes", o, at));
      ASSERT_TRUE(h) << h.error().to_string();
      if (std::string_view(o) == "tea") tea = h->to_string();
    }
    // Everything fits: one sample, no overflow.
    auto r = ex.execute(sources, *f);
    ASSERT_TRUE(r) << r.error().to_string();
    const json p = json::parse(to_json_text(r->payload));
    EXPECT_EQ(p["type"], "assembled");
    EXPECT_EQ(p["sources"].size(), 2u);
    EXPECT_EQ(p["total_available"], 4);
    std::vector<std::string> got = objects(p["grains"]);
    ASSERT_EQ(got.size(), 4u);
    std::sort(got.begin(), got.begin() + 2);
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"jam", "tea", "gin", "rum"}));
  }
  EXPECT_EQ(budget_stat(), "1|0");
  {
    // A budget of one token keeps one grain per source: an overflow.
    auto f = open_with_telemetry(path);
    ASSERT_TRUE(f);
    auto r = ex.execute(sources + " BUDGET 1", *f);
    ASSERT_TRUE(r) << r.error().to_string();
    const json p = json::parse(to_json_text(r->payload));
    EXPECT_EQ(p["grains"].size(), 2u);
    EXPECT_EQ(p["budget_limit"], 1);
    // The single-source road sends no note.
    r = ex.execute(fmt::format("ASSEMBLE FROM sha256:{} BUDGET 1", tea), *f);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(objects(json::parse(to_json_text(r->payload))["grains"]), std::vector<std::string>{"tea"});
  }
  EXPECT_EQ(budget_stat(), "2|1");
  EXPECT_EQ(db_test::sqlite(path + ".telemetry.db", "PRAGMA integrity_check;"), "ok");
}

TEST(AssembleOnMemory, WithoutTelemetryTheNoteIsDropped) {
  store_test::TempDir dir;
  auto f = open_facade(dir / "m.db");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->cal_add("fact", fact("ann", "likes", "tea", 1)));
  CalExecutor ex;
  auto r = ex.execute("ASSEMBLE FROM a: RECALL facts WHERE subject = \"ann\" BUDGET 1", *f);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(result_count(r->payload), 1u);
}

// Every built-in saved query is an ASSEMBLE: each body, its parameters
// written in as texts, runs to a rendered context (but two, below).
TEST(AssembleOnMemory, BuiltinQueryBodiesRun) {
  store_test::TempDir dir;
  auto f = open_facade(dir / "m.db");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->cal_add("fact", fact("ann", "prefers", "green tea", 1)));
  ASSERT_TRUE(f->cal_add("fact", fact("ann", "knows", "bob", 2)));
  ASSERT_TRUE(f->cal_add("event", Json{{"content", "ann asked about tea"}, {"created_at", kT0 + 3}}));
  const CalExecutor ex;
  for (const BuiltinQuery& q : builtin_queries()) {
    std::string text(q.body);
    // Longer names first, so $user_id is not taken for $user.
    std::vector<std::string_view> params = q.params;
    std::ranges::sort(params, [](auto a, auto b) { return a.size() > b.size(); });
    for (std::string_view name : params) {
      std::string word(1, '$');
      word += name;
      const std::string value = name == "user_id" || name == "user" ? "\"ann\"" : "\"tea\"";
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
    }
    auto r = ex.execute(text, *f);
    // Two bodies ask facts and consensuses for session_id, a field those
    // types do not have, which RECALL refuses before asking the store.
    if (q.name == "Conversation Resume" || q.name == "Meeting Debrief") {
      if (r) {
        ADD_FAILURE() << q.name << " runs now";
      } else {
        EXPECT_TRUE(r.error().to_string().starts_with("CAL-E060: Field \"session_id\"")) << r.error().to_string();
      }
      continue;
    }
    ASSERT_TRUE(r) << q.name << ": " << r.error().to_string();
    const std::string_view type = r->payload.type_name();
    EXPECT_TRUE(type == "formatted" || type == "multi_formatted" || type == "assembled" || type == "grains")
        << q.name << ": " << type;
  }
}

}  // namespace
}  // namespace orrindb_cal
