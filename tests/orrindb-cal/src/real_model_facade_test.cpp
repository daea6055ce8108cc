// The facade's hybrid recall with a real sentence model (all-MiniLM-L6-v2)
// behind the embedder command. Run through ctest's cal_real_model, which
// starts the model process once and names the thin client command in
// ORRINDB_TEST_EMBED_CMD; skipped without.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orrindb-store/src/command_embed.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace {

using facade_test::fact;
using orrindb_cal::OrrinDbFacade;
using orrindb_cal::RecallParams;

TEST(RealModel, FreeTextRecallRanksTheRelatedFactFirstWithinItsNamespace) {
  const char* cmd = std::getenv("ORRINDB_TEST_EMBED_CMD");
  if (!cmd) GTEST_SKIP() << "ORRINDB_TEST_EMBED_CMD is not set (ctest cal_real_model sets it)";
  store_test::TempDir dir;
  // With the text index off only the vector leg can rank by meaning: the
  // question shares no word with the related fact but "the", which a text
  // leg would also find in the unrelated ones.
  auto options = orrindb_store::OrrinDbOptions::defaults();
  options.text_index = false;
  auto store = store_test::open_store(dir / "m.db", options);
  ASSERT_TRUE(store);
  auto backend = orrindb_store::CommandEmbed::create(cmd, "all-MiniLM-L6-v2");
  ASSERT_TRUE(backend) << backend.error().to_string();
  store->set_embedder(std::move(*backend));
  OrrinDbFacade facade(std::move(store), "team");

  const std::vector<std::pair<std::string, orrindb_cal::Json>> facts = {
      {"related", fact("release", "moved", "The team moved the release to Friday", 1, "team")},
      {"cat", fact("cat", "likes", "My cat enjoys sleeping in the sun", 2, "team")},
      {"flour", fact("recipe", "step", "Add two cups of flour to the bowl", 3, "team")},
      {"mill", fact("river", "event", "The river flooded the old mill last spring", 4, "team")},
      // The nearest text of all, in another namespace: never a hit.
      {"elsewhere", fact("launch", "date", "The launch date is next Monday", 5, "other")},
  };
  for (const auto& [name, fields] : facts) ASSERT_TRUE(facade.cal_add("fact", fields)) << name;

  for (const std::optional<std::string>& ns : {std::optional<std::string>("team"), std::optional<std::string>()}) {
    RecallParams q;
    q.query_text = "When is the launch date?";
    q.namespace_ = ns;  // none: the facade's default, "team"
    q.limit = 3;
    auto hits = facade.recall(q);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].grain.get_str("object"), "The team moved the release to Friday");
    for (const auto& h : *hits) EXPECT_EQ(h.grain.get_str("namespace"), "team");
  }
}

}  // namespace
