#include "orrindb-store/src/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orrindb_store {
namespace {

TEST(Bm25, StatsFloorAvgdlAndDocsAtOne) {
  struct Case {
    int64_t docs, total;
    double avgdl, n;
  };
  const Case cases[] = {
      {0, 0, 1.0, 1.0}, {-2, 7, 1.0, 1.0}, {4, 2, 1.0, 4.0}, {4, 42, 10.5, 4.0}, {1, 0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    Bm25Stats s = bm25_stats(c.docs, c.total);
    EXPECT_EQ(s.avgdl, c.avgdl) << c.docs << " " << c.total;
    EXPECT_EQ(s.docs, c.n) << c.docs << " " << c.total;
  }
}

TEST(Bm25, IdfSignFollowsDocumentFrequency) {
  EXPECT_EQ(bm25_idf(1.0, 1), std::log(0.5 / 1.5 + 1.0));
  EXPECT_GT(bm25_idf(10.0, 10), 0.0);  // in every document: still positive
  EXPECT_LT(bm25_idf(2.0, 5), 0.0);    // drifted counters: the term sinks
  EXPECT_GT(bm25_idf(100.0, 1), bm25_idf(100.0, 50));
}

// The bit patterns were computed with IEEE doubles in the documented order;
// the algebraically equal idf*tf*2.2/(tf+1.2*(0.25+0.75*len/avgdl)) and
// ln((N+1)/(df+0.5)) differ from them in the last bit.
TEST(Bm25, ScoreFollowsTheFixedOperationOrder) {
  Bm25Stats s = bm25_stats(138, 4196);
  double idf = bm25_idf(s.docs, 17);
  EXPECT_EQ(idf, 0x1.09403e4dcb0dbp+1);
  EXPECT_EQ(bm25_contribution(idf, 5, 31, s.avgdl), 0x1.d54679002a5eap+1);
  Bm25Stats t = bm25_stats(27, 807);
  EXPECT_EQ(bm25_contribution(bm25_idf(t.docs, 21), 9, 3, t.avgdl), 0x1.1d2c19c12261fp-1);
  EXPECT_EQ(bm25_idf(541.0, 228), 0x1.ba3aca8ac1d10p-1);
  // tf 1, len = avgdl, idf 1: 2.2 / 2.2.
  EXPECT_EQ(bm25_contribution(1.0, 1, 8, 8.0), 1.0);
  // Shorter than average beats longer with the same tf.
  EXPECT_GT(bm25_contribution(1.0, 1, 4, 8.0), bm25_contribution(1.0, 1, 16, 8.0));
}

TEST(Bm25, RankingBreaksTiesToTheNewerSeqAndSinksNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::unordered_map<int64_t, double> scores = {{1, 0.5}, {7, 2.0}, {3, 0.5}, {9, nan}, {2, nan}, {5, -1.0}};
  std::vector<std::pair<int64_t, double>> ranked = rank_by_score(scores);
  std::vector<int64_t> seqs;
  for (auto& [seq, score] : ranked) seqs.push_back(seq);
  EXPECT_EQ(seqs, (std::vector<int64_t>{7, 3, 1, 5, 9, 2}));
}

}  // namespace
}  // namespace orrindb_store
