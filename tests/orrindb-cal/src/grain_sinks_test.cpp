// The sinks a built grain goes to: the batch collector keeps grains of any
// type in build order and writes nothing; the add sink stores exactly the
// grain the builder made.
#include "orrindb-cal/src/grain_sinks.h"

#include <gtest/gtest.h>

#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

TEST(CollectSink, KeepsGrainsOfEveryTypeInBuildOrder) {
  std::vector<AnyGrain> batch;
  const std::vector<std::pair<std::string, Json>> items = {
      {"event", Json{{"content", "hello"}}},
      {"fact", fact("ada", "likes", "tea")},
      {"goal", Json{{"description", "ship it"}}},
  };
  for (const auto& [type, fields] : items) ASSERT_TRUE(build_grain_from_json(type, fields, CollectSink(batch)));
  // A refusal leaves the batch as it was.
  EXPECT_FALSE(build_grain_from_json("fact", Json::object(), CollectSink(batch)));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<orrindb_core::Event>(batch[0]));
  EXPECT_TRUE(std::holds_alternative<orrindb_core::Fact>(batch[1]));
  EXPECT_TRUE(std::holds_alternative<orrindb_core::Goal>(batch[2]));
  EXPECT_EQ(std::get<orrindb_core::Fact>(batch[1]).subject, "ada");
  EXPECT_EQ(&as_addable(batch[1]), static_cast<const orrindb_core::AddableDyn*>(&std::get<orrindb_core::Fact>(batch[1])));
}

TEST(AddSink, StoresTheBuiltGrainAsOneBatch) {
  store_test::TempDir dir;
  auto store = store_test::open_store(dir / "m.db");
  ASSERT_TRUE(store);
  const Json fields = fact("ada", "likes", "tea", 5);
  auto built = build_grain("fact", fields);
  ASSERT_TRUE(built);
  auto encoded = as_addable(*built).serialize_dyn();
  ASSERT_TRUE(encoded);
  auto h = build_grain_from_json("fact", fields, AddSink(*store));
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, encoded->hash);
  EXPECT_EQ(store->count(), 1u);
  // A store failure comes back unchanged: the oplog is gone, so the insert fails.
  ASSERT_TRUE(store->execute("DROP TABLE oplog"));
  auto failed = build_grain_from_json("fact", fact("bob", "likes", "rum"), AddSink(*store));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: storage error: ")) << failed.error().to_string();
  EXPECT_EQ(store->count(), 1u);
}

}  // namespace
}  // namespace orrindb_cal
