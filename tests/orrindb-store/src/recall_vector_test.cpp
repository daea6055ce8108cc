// Hybrid recall with an embedder: the vector leg in the fusion, a vector
// leg that fails, diversity over the stored vectors, and the expansion leg.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "tests/orrindb-store/src/embed_test_util.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using embed_test::VecEmbed;
using orrindb_core::Hash;
using orrindb_store::RecallTuning;
using read_test::hashes_of;
using read_test::hexes;
using read_test::Memory;

std::vector<std::string> recall(Memory& m, std::optional<std::string_view> query, uint64_t k,
                                RecallTuning tuning = {}) {
  auto r = m->recall_hybrid_tuned("ns", std::nullopt, std::nullopt, query, k, tuning);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? hashes_of(*r) : std::vector<std::string>{};
}

// Installs a backend of dimension `dim` whose table the test fills, and
// hands back a pointer to it.
VecEmbed* install(Memory& m, uint64_t dim) {
  auto e = std::make_unique<VecEmbed>(dim, "test-model");
  VecEmbed* raw = e.get();
  m->set_embedder(std::move(e));
  return raw;
}

TEST(RecallVector, TheVectorLegJoinsTheFusion) {
  Memory m;
  VecEmbed* e = install(m, 2);
  e->table = {{"apple pie recipe", {1, 0}}, {"apple tart", {0, 1}}, {"banana bread", {0.9f, 0.1f}},
              {"apple pie", {1, 0}}};
  Hash pie = m.event("ns", "apple pie recipe", 1000);   // text 0, vector 0: 2/60
  Hash tart = m.event("ns", "apple tart", 2000);        // text 1, vector 2
  Hash bread = m.event("ns", "banana bread", 3000);     // vector 1 only: 1/61
  EXPECT_EQ(recall(m, "apple pie", 10), hexes({pie, tart, bread}));
  EXPECT_EQ(recall(m, "apple pie", 1), hexes({pie}));
  const auto table = e->table;
  // Without the backend only the text leg answers.
  m->set_embedder(nullptr);
  EXPECT_EQ(recall(m, "apple pie", 10), hexes({pie, tart}));

  // With text indexing off the vector leg alone answers.
  auto options = orrindb_store::OrrinDbOptions::defaults();
  options.text_index = false;
  Memory plain(options);
  install(plain, 2)->table = table;
  Hash p2 = plain.event("ns", "apple pie recipe", 1000);
  Hash t2 = plain.event("ns", "apple tart", 2000);
  Hash b2 = plain.event("ns", "banana bread", 3000);
  EXPECT_EQ(recall(plain, "apple pie", 10), hexes({p2, b2, t2}));
}

TEST(RecallVector, AFailingVectorLegLeavesTheOtherLegs) {
  Memory m;
  install(m, 2)->table = {{"apple pie recipe", {1, 0}}, {"banana bread", {0, 1}}};
  Hash pie = m.event("ns", "apple pie recipe", 1000);
  m.event("ns", "banana bread", 2000);
  // The backend refuses the query; then one of another dimension than the
  // stored vectors, which the engine cannot compare with them.
  EXPECT_EQ(recall(m, "fail", 10), std::vector<std::string>{});
  EXPECT_EQ(recall(m, "apple", 10).size(), 2u);  // the text leg and the vector leg
  install(m, 3);
  ASSERT_FALSE(m->search_vector("ns", "apple", 10));
  // The recall answers from the text leg, and says at warn level why the
  // vector leg is missing.
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(log)));
  const auto got = recall(m, "apple", 10);
  spdlog::set_default_logger(previous);
  EXPECT_EQ(got, hexes({pie}));
  EXPECT_NE(log.str().find("[warning] recall in namespace 'ns' answered without its vector leg: STO-E001: storage "
                           "error: Conversion error: Vectors must have the same dimensions"),
            std::string::npos)
      << log.str();
}

// Four grains with vectors, found by the vector leg alone (no text shares a
// word with the query), and one without a vector found by the text leg.
struct DiversityMemory {
  Memory m;
  Hash plain, off, best, twin, half;
  VecEmbed* e = nullptr;
  DiversityMemory() {
    plain = m.event("ns", "zzz without a vector", 500);  // seq 1, before any backend
    e = install(m, 3);
    e->table = {{"zzz", {1, 0, 0}},
                            {"off topic", {0, 0, 1}},
                            {"right on", {1, 0, 0}},
                            {"near twin", {0.99f, 0.1f, 0}},
                            {"halfway", {0.7f, 0.7f, 0}}};
    off = m.event("ns", "off topic", 1000);
    best = m.event("ns", "right on", 2000);
    twin = m.event("ns", "near twin", 3000);
    half = m.event("ns", "halfway", 4000);
  }
};

TEST(RecallVector, DiversityReordersByMarginalRelevance) {
  DiversityMemory d;
  Memory& m = d.m;
  // Fused: best (vector 0, 1/60) and plain (text 0, 1/60; older) tie, then
  // twin, half, off by the vector leg.
  EXPECT_EQ(recall(m, "zzz", 10), hexes({d.best, d.plain, d.twin, d.half, d.off}));
  // Lambda 1: relevance to the query alone; the grain without a vector tops up.
  EXPECT_EQ(recall(m, "zzz", 10, {.diversity_lambda = 1.0f}), hexes({d.best, d.twin, d.half, d.off, d.plain}));
  // Lambda 0: the earliest candidate, then each the least like those chosen.
  EXPECT_EQ(recall(m, "zzz", 10, {.diversity_lambda = 0.0f}), hexes({d.best, d.off, d.half, d.twin, d.plain}));
  EXPECT_EQ(recall(m, "zzz", 2, {.diversity_lambda = 0.0f}), hexes({d.best, d.off}));
  // The vector leg's embedding of the query serves diversity too.
  const int calls = d.e->calls;
  (void)recall(m, "zzz", 3, {.diversity_lambda = 0.5f});
  EXPECT_EQ(d.e->calls, calls + 1);
  // Weights outside [0, 1] are clamped.
  EXPECT_EQ(recall(m, "zzz", 10, {.diversity_lambda = 7.0f}), recall(m, "zzz", 10, {.diversity_lambda = 1.0f}));
  EXPECT_EQ(recall(m, "zzz", 10, {.diversity_lambda = -2.0f}), recall(m, "zzz", 10, {.diversity_lambda = 0.0f}));
  // No embedder: the fused order cut to k, no error.
  m->set_embedder(nullptr);
  EXPECT_EQ(recall(m, "zzz", 1, {.diversity_lambda = 0.0f}), hexes({d.plain}));
}

TEST(RecallVector, DiversityNeedsTwoStoredVectors) {
  Memory m;
  m.event("ns", "zzz plain fail", 500);
  m.event("ns", "zzz plain again fail", 600);
  install(m, 2)->table = {{"zzz", {1, 0}}, {"one vector", {0, 1}}};
  m.event("ns", "one vector", 1000);
  const auto fused = recall(m, "zzz", 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(recall(m, "zzz", 10, {.diversity_lambda = 0.0f}), fused);
  EXPECT_EQ(recall(m, "zzz", 2, {.diversity_lambda = 0.0f}), std::vector<std::string>(fused.begin(), fused.begin() + 2));
  // A backend that refuses the query costs only its leg in a plain recall;
  // diversity needs the query's vector, and its failure ends the recall.
  EXPECT_EQ(recall(m, "fail", 10).size(), 2u);
  auto failed = m->recall_hybrid_tuned("ns", std::nullopt, std::nullopt, "fail", 10, {.diversity_lambda = 0.5f});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "VAL-E001: validation error: backend refused");
}

TEST(RecallVector, ExpansionSearchesTheAlternativesToo) {
  Memory m;
  Hash doctor = m.event("ns", "doctor appointment", 1000);
  Hash physician = m.event("ns", "physician appointment", 2000);
  Hash visit = m.event("ns", "physician visit", 3000);
  // The query's list [doctor, physician]; with the alternative "physician
  // appointment" also [physician, doctor, visit]: the first two tie and
  // the newer comes first; visit is found through the alternative alone.
  EXPECT_EQ(recall(m, "Doctor appointment!", 10), hexes({doctor, physician}));
  EXPECT_EQ(recall(m, "Doctor appointment!", 10, {.expand = true}), hexes({physician, doctor, visit}));
  // A query without alternatives is unchanged; one whose alternative finds
  // nothing adds no list.
  EXPECT_EQ(recall(m, "visit", 10, {.expand = true}), hexes({visit}));
  EXPECT_EQ(recall(m, "my spouse", 10, {.expand = true}), std::vector<std::string>{});
}

}  // namespace
