/*
 * Turns the corpus counters into safe averages, weighs a term by how many documents hold it, and
 * sorts a map of scores into a ranking.
 */
#include "orrindb-store/src/bm25.h"

#include <algorithm>
#include <cmath>

namespace orrindb_store {

Bm25Stats bm25_stats(int64_t doc_count, int64_t total_len) {
  Bm25Stats s;
  if (doc_count >= 1) {
    s.avgdl = std::max(static_cast<double>(total_len) / static_cast<double>(doc_count), 1.0);
    s.docs = static_cast<double>(doc_count);
  }
  return s;
}

double bm25_idf(double docs, uint64_t df) {
  const double d = static_cast<double>(df);
  // The + 1.0 keeps a term found in every document above zero: docs 10 and df 10 give ln(0.5 /
  // 10.5 + 1), about 0.047.
  return std::log((docs - d + 0.5) / (d + 0.5) + 1.0);
}

std::vector<std::pair<int64_t, double>> rank_by_score(const std::unordered_map<int64_t, double>& scores) {
  std::vector<std::pair<int64_t, double>> out(scores.begin(), scores.end());
  std::sort(out.begin(), out.end(), RanksBefore{});
  return out;
}

}  // namespace orrindb_store
