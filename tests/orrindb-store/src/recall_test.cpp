#include <gtest/gtest.h>

#include "orrindb-store/src/telemetry.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using orrindb_core::Hash;
using orrindb_store::RecallTuning;
using read_test::hashes_of;
using read_test::hexes;
using read_test::Memory;

std::vector<std::string> recall(Memory& m, std::optional<std::string_view> subject,
                                std::optional<std::string_view> relation, std::optional<std::string_view> query,
                                uint64_t k, RecallTuning tuning = {}) {
  auto r = m->recall_hybrid_tuned("ns", subject, relation, query, k, tuning);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? hashes_of(*r) : std::vector<std::string>{};
}

TEST(Recall, StructuralLegIsTheSubjectsCurrentTriplesNewestFirst) {
  Memory m;
  Hash a = m.fact("ns", "alice", "knows", "bob", 1000);
  Hash b = m.fact("ns", "alice", "likes", "tea", 2000);
  Hash c = m.fact("ns", "alice", "knows", "carol", 3000);
  m.fact("ns", "bob", "knows", "alice", 4000);
  m.fact("other", "alice", "knows", "zed", 5000);

  EXPECT_EQ(recall(m, "alice", std::nullopt, std::nullopt, 10), hexes({c, b, a}));
  EXPECT_EQ(recall(m, "alice", std::nullopt, std::nullopt, 2), hexes({c, b}));
  EXPECT_EQ(recall(m, "alice", "knows", std::nullopt, 10), hexes({c, a}));
  // Texts without a term id, a relation without a subject, no leg at all, k 0.
  EXPECT_TRUE(recall(m, "alice", "hates", std::nullopt, 10).empty());
  EXPECT_TRUE(recall(m, "nobody", std::nullopt, std::nullopt, 10).empty());
  EXPECT_TRUE(recall(m, std::nullopt, "knows", std::nullopt, 10).empty());
  EXPECT_TRUE(recall(m, std::nullopt, std::nullopt, std::nullopt, 10).empty());
  EXPECT_TRUE(recall(m, "alice", std::nullopt, std::nullopt, 0).empty());
  auto other = m->recall_hybrid_tuned("missing", "alice", std::nullopt, std::nullopt, 10, {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // A superseded triple leaves the leg.
  m.doctor("UPDATE triples SET cur = 0 WHERE seq = 3;");
  EXPECT_EQ(recall(m, "alice", "knows", std::nullopt, 10), hexes({a}));
}

TEST(Recall, FusesStructuralAndTextLegsByReciprocalRank) {
  Memory m;
  Hash a = m.fact("ns", "alice", "knows", "bob", 1000);                               // seq 1
  Hash c = m.fact("ns", "alice", "knows", "carol", 2000);                             // seq 2
  Hash e = m.event("ns", "carol went to the market with some friends today", 3000);  // seq 3
  // Structural list [2, 1], text list for "carol" [2, 3]: seq 2 is first in
  // both (2/60), then 3 and 1 tie at 1/61 and the newer comes first.
  EXPECT_EQ(recall(m, "alice", std::nullopt, "carol", 10), hexes({c, e, a}));
  EXPECT_EQ(recall(m, std::nullopt, std::nullopt, "carol", 10), hexes({c, e}));
  EXPECT_EQ(recall(m, "alice", std::nullopt, "carol", 1), hexes({c}));
  // Deeper pools change nothing here but must not break the cut to k.
  EXPECT_EQ(recall(m, "alice", std::nullopt, "carol", 2, RecallTuning{.rerank = true}), hexes({c, e}));
  EXPECT_EQ(recall(m, "alice", std::nullopt, "carol", 2, RecallTuning{.diversity_lambda = 0.5f}), hexes({c, e}));

  // A seq whose grain row is gone is skipped in the read-back.
  m.doctor("DELETE FROM grains WHERE seq = 2;");
  EXPECT_EQ(recall(m, "alice", std::nullopt, "carol", 10), hexes({e, a}));
}

TEST(Recall, AnswersWithoutABrokenTextLeg) {
  Memory m;
  Hash a = m.fact("ns", "alice", "knows", "bob", 1000);
  m.event("ns", "bob is here", 2000);
  // Postings table without the columns the per-term query reads; the index
  // names the open expects are there, so the file still opens.
  m.doctor(
      "DROP TABLE fts_post; CREATE TABLE fts_post(term, ns, other);"
      "CREATE INDEX idx_fts_post ON fts_post(term, ns); CREATE INDEX idx_fts_post_seq ON fts_post(other);");
  EXPECT_FALSE(m->search_text("ns", "bob", 10));
  EXPECT_EQ(recall(m, "alice", std::nullopt, "bob", 10), hexes({a}));
  EXPECT_TRUE(recall(m, std::nullopt, std::nullopt, "bob", 10).empty());
}

}  // namespace

namespace {

TEST(Recall, OneEventPerRecallOnlyWithTelemetry) {
  Memory off;
  off.fact("ns", "alice", "knows", "bob", 1000);
  ASSERT_TRUE(off->recall_hybrid_tuned("ns", "alice", std::nullopt, std::nullopt, 10, {}));
  EXPECT_EQ(off->telemetry(), nullptr);

  Memory on({}, orrindb_store::telemetry::TelemetryMode::Aggregate);
  Hash h = on.fact("ns", "alice", "knows", "bob", 1000);
  auto& s = *on;
  ASSERT_TRUE(s.recall_hybrid_tuned("ns", "alice", "knows", "bob", 10, {}));
  ASSERT_TRUE(s.recall_hybrid_tuned("ns", std::nullopt, std::nullopt, std::nullopt, 10, {}));
  ASSERT_NE(s.telemetry(), nullptr);
  const auto& buffer = s.telemetry()->event_buffer();
  ASSERT_EQ(buffer.size(), 2u);
  const auto& e = buffer.front();
  EXPECT_EQ(e.ns, "ns");
  EXPECT_EQ(e.subject, "alice");
  EXPECT_EQ(e.relation, "knows");
  EXPECT_EQ(e.query, "bob");
  EXPECT_EQ(e.n_results, 1u);
  EXPECT_EQ(e.top_hashes, std::vector<Hash>{h});
  EXPECT_GT(e.ts_ms, 0);
  EXPECT_EQ(buffer.back().n_results, 0u);
  EXPECT_EQ(buffer.back().query, std::nullopt);

  // The buffer keeps the newest 8192 events.
  for (size_t i = 0; i < orrindb_store::telemetry::Telemetry::kEventCap; ++i)
    ASSERT_TRUE(s.recall_hybrid_tuned("ns" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, 1, {}));
  EXPECT_EQ(buffer.size(), orrindb_store::telemetry::Telemetry::kEventCap);
  EXPECT_EQ(buffer.front().ns, "ns0");
  EXPECT_EQ(buffer.back().ns, "ns8191");
}

}  // namespace
