// The embedder command with a real sentence model (all-MiniLM-L6-v2). Run
// through ctest's store_real_model, which starts the model process once and
// names the thin client command in ORRINDB_TEST_EMBED_CMD; skipped without.
#include <gtest/gtest.h>

#include <cstdlib>

#include "orrindb-store/src/command_embed.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using orrindb_core::Hash;
using read_test::hexes;
using read_test::Memory;

constexpr std::string_view kStored = "The team moved the release to Friday";
constexpr std::string_view kAsked = "When is the launch date?";

TEST(RealModel, FindsASentenceOfTheSameMeaningThroughTheVectorLeg) {
  const char* cmd = std::getenv("ORRINDB_TEST_EMBED_CMD");
  if (!cmd) GTEST_SKIP() << "ORRINDB_TEST_EMBED_CMD is not set (ctest store_real_model sets it)";
  // With the text index off the text leg can find nothing, so whatever
  // recall returns came through the vector leg. (The two sentences share
  // the word "the", which the text leg would match.)
  auto options = orrindb_store::OrrinDbOptions::defaults();
  options.text_index = false;
  Memory m(options);
  auto backend = orrindb_store::CommandEmbed::create(cmd, "all-MiniLM-L6-v2");
  ASSERT_TRUE(backend) << backend.error().to_string();
  EXPECT_EQ((*backend)->dim(), 384u);
  m->set_embedder(std::move(*backend));
  EXPECT_EQ(store_test::meta_value(*m, "embedding_dim"), "384");
  EXPECT_EQ(store_test::meta_value(*m, "embedding_model"), "all-MiniLM-L6-v2");

  m.event("ns", "My cat enjoys sleeping in the sun", 1000);
  const Hash release = m.event("ns", std::string(kStored), 2000);
  m.event("ns", "Add two cups of flour to the bowl", 3000);
  m.event("ns", "The river flooded the old mill last spring", 4000);

  auto near = m->nearest_semantic("ns", std::nullopt, std::nullopt, kAsked, 4);
  ASSERT_TRUE(near) << near.error().to_string();
  ASSERT_EQ(near->size(), 4u);
  EXPECT_EQ((*near)[0].first, release);
  EXPECT_GT((*near)[0].second, 0.4f);  // about 0.45 with this model
  for (size_t i = 1; i < near->size(); ++i) EXPECT_LT((*near)[i].second, 0.23f);
  // The model's vectors are normalised: a text against itself is 1.
  auto self = m->nearest_semantic("ns", std::nullopt, std::nullopt, kStored, 1);
  ASSERT_TRUE(self && self->size() == 1);
  EXPECT_NEAR((*self)[0].second, 1.0f, 1e-4);

  auto got = m->recall_hybrid_tuned("ns", std::nullopt, std::nullopt, kAsked, 1, {});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(read_test::hashes_of(*got), hexes({release}));
}

}  // namespace
