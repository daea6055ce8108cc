// EXISTS, HISTORY, DIFF, LET and BATCH on a real memory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/executor.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;
using nlohmann::json;

// Runs EXISTS, HISTORY, DIFF, LET and BATCH on a real memory that SetUp fills anew for each test.
// Ann's fact is superseded twice, from tea to coffee to cocoa, so it forms a chain of three; bob,
// carol and an event stand alone. The writes must keep their order, since each supersede needs the
// hash made before it. The hashes are kept as text to be pasted into queries, and run returns the
// payload as parsed JSON.
class ReadStatementsOnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    facade_ = open_facade(dir_ / "m.db", "shared");
    ASSERT_TRUE(facade_);
    v1_ = add(fact("ann", "likes", "tea", 1));
    bob_ = add(fact("bob", "likes", "jam", 2));
    add(fact("carol", "owns", "cup", 3));
    auto v2 = facade_->cal_supersede(*Hash::from_hex(v1_), "fact", fact("ann", "likes", "coffee", 4));
    ASSERT_TRUE(v2) << v2.error().to_string();
    v2_ = v2->to_string();
    auto v3 = facade_->cal_supersede(*v2, "fact", fact("ann", "likes", "cocoa", 5));
    ASSERT_TRUE(v3) << v3.error().to_string();
    v3_ = v3->to_string();
    auto ev = facade_->cal_add("event", Json{{"content", "tea with bob"}, {"created_at", kT0 + 6}});
    ASSERT_TRUE(ev) << ev.error().to_string();
    event_ = ev->to_string();
  }

  std::string add(const Json& fields) {
    auto h = facade_->cal_add("fact", fields);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->to_string() : "";
  }

  json run(std::string_view query) const {
    auto r = ex_.execute(query, *facade_);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
    return r ? json::parse(to_json_text(r->payload)) : json();
  }

  // Declared first so that it is destroyed last, after the facade has closed the file inside it.
  store_test::TempDir dir_;
  std::unique_ptr<OrrinDbFacade> facade_;
  CalExecutor ex_;
  std::string v1_, v2_, v3_, bob_, event_;
};

TEST_F(ReadStatementsOnMemory, ExistsHistoryAndDiff) {
  // The hash belongs to an event although the query says facts: looking up by hash ignores the
  // type.
  EXPECT_EQ(run("EXISTS facts WHERE hash = sha256:" + event_),
            json({{"type", "exists"}, {"exists", true}, {"hash", event_}}));
  EXPECT_EQ(run("EXISTS facts WHERE subject = \"bob\"")["hash"], bob_);

  // Asked from the oldest version, the answer still holds the whole chain, newest first.
  const json h = run("HISTORY sha256:" + v1_);
  ASSERT_EQ(h["versions"].size(), 3u) << h.dump();
  EXPECT_EQ(h["versions"][0]["hash"], v3_);
  EXPECT_EQ(h["versions"][0]["object"], "cocoa");
  EXPECT_EQ(h["versions"][1]["superseded_by"], v3_);
  EXPECT_EQ(h["versions"][2]["hash"], v1_);

  const json d = run(fmt::format("HISTORY sha256:{} DIFF sha256:{}", v1_, v3_));
  // Added, then removed, then changed, each pass in name order.
  std::vector<std::pair<int, std::string>> order;
  std::vector<std::string> changed;
  for (const auto& c : d["changes"]) {
    const std::string kind = c["kind"];
    // Numbering the kinds 0, 1 and 2 lets one sort check cover both the order of the passes and
    // the names inside each.
    order.emplace_back(kind == "added" ? 0 : kind == "removed" ? 1 : 2, c["field"]);
    if (kind == "changed") changed.push_back(c["field"]);
  }
  EXPECT_TRUE(std::ranges::is_sorted(order)) << d.dump();
  EXPECT_TRUE(std::ranges::find(changed, "object") != changed.end()) << d.dump();
  EXPECT_TRUE(std::ranges::find(changed, "created_at") != changed.end()) << d.dump();
}

TEST_F(ReadStatementsOnMemory, LetBindingFiltersTheMainStatement) {
  // Carol owns rather than likes, so she is not bound. Ann comes back once although three versions
  // of her fact were written.
  const json r =
      run("LET $s = SUBJECTS OF (RECALL facts WHERE relation = \"likes\"); RECALL facts WHERE subject IN $s");
  std::vector<std::string> got;
  for (const auto& g : r["grains"]) got.push_back(g["fields"]["subject"]);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"ann", "bob"})) << r.dump();
}

TEST_F(ReadStatementsOnMemory, BatchKeepsEarlierWrites) {
  // Cutting one digit leaves 63 and makes the second entry fail. The failure stays in its own
  // slot, and the ADD before it is not undone.
  const json r = run(
      "BATCH { ADD fact SET subject = \"dan\" SET relation = \"likes\" SET object = \"figs\" REASON \"test\"; "
      "HISTORY sha256:" + v1_.substr(1) + " }");
  EXPECT_EQ(r["results"]["0"]["type"], "added") << r.dump();
  EXPECT_EQ(r["results"]["1"]["type"], "unsupported");
  EXPECT_EQ(r["results"]["1"]["message"], "CAL-E015: Invalid hash \"" + v1_.substr(1) + "\"");
  EXPECT_EQ(run("EXISTS facts WHERE subject = \"dan\"")["exists"], true);
}

}  // namespace
}  // namespace orrindb_cal
