#pragma once
// BM25 arithmetic of the text index, kept apart from its SQL so that the
// operation order, on which exact scores and so tie-breaking depend, is
// pinned by tests. Parameters k1 = 1.2 and b = 0.75.
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orrindb_store {

struct Bm25Stats {
  double avgdl = 1.0;  // average document length, at least 1
  double docs = 1.0;   // the document count N, at least 1
};

// From the corpus counters kept in memory; drifted or empty counters still
// give usable (at least 1) values.
Bm25Stats bm25_stats(int64_t doc_count, int64_t total_len);

// ln((N - df + 0.5) / (df + 0.5) + 1). Negative when df exceeds N, which
// only happens when the counters have drifted.
double bm25_idf(double docs, uint64_t df);

// One posting's share of a grain's score, in this exact order and grouping:
// (idf * (tf * 2.2)) / ((((len / avgdl) * 0.75) + 0.25) * 1.2 + tf).
// Inline: a search scores every posting of its terms.
inline double bm25_contribution(double idf, int64_t tf, int64_t len, double avgdl) {
  const double t = static_cast<double>(tf);
  return (idf * (t * 2.2)) / ((((static_cast<double>(len) / avgdl) * 0.75) + 0.25) * 1.2 + t);
}

// The ranking order of (seq, score): higher score, then higher seq (newer
// grains win ties). A NaN score, which the formula cannot produce from sane
// counters, sinks below every number so that the order stays total.
inline bool ranks_before(const std::pair<int64_t, double>& a, const std::pair<int64_t, double>& b) {
  const bool an = std::isnan(a.second), bn = std::isnan(b.second);
  if (an != bn) return bn;
  if (!an && a.second != b.second) return a.second > b.second;
  return a.first > b.first;
}
// The same order as a function object, which sorts inline where a function
// pointer would be called per comparison.
struct RanksBefore {
  bool operator()(const std::pair<int64_t, double>& a, const std::pair<int64_t, double>& b) const {
    return ranks_before(a, b);
  }
};

// Every (seq, score), best first.
std::vector<std::pair<int64_t, double>> rank_by_score(const std::unordered_map<int64_t, double>& scores);

}  // namespace orrindb_store
